#include "protocol/context.h"

namespace qtrak {

void show_progress(Context& ctx, std::int64_t done, std::int64_t total, std::int64_t start,
                   std::int32_t start_hsec) {
    const std::int32_t elapsed = elapsed_hsec(start_hsec, ctx.clock().now_hsec(0));
    const std::int64_t moved = done > start ? done - start : 0;
    const std::int32_t cps =
        elapsed > 0 ? static_cast<std::int32_t>(moved * 100 / elapsed) : 0;
    const std::int32_t left =
        cps > 0 && total >= done ? static_cast<std::int32_t>((total - done) / cps) : -1;
    ctx.screen.progress(done, total, cps, left);
}

}  // namespace qtrak
