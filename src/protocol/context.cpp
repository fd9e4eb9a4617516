/*
 * Works out a transfer's speed and time left for the screen.
 */
#include "protocol/context.h"

#include <algorithm>

namespace qtrak {

void show_progress(Context& ctx, std::string_view name, bool sending, std::int64_t done,
                   std::int64_t total, std::int64_t start, std::int32_t start_hsec,
                   ProgressStage stage) {
    const std::int32_t elapsed = elapsed_hsec(start_hsec, ctx.clock().now_hsec(0));
    const std::int64_t moved = done > start ? done - start : 0;
    // Elapsed time is in hundredths: 5000 bytes in 250 give 2000 a second.
    std::int64_t cps = elapsed > 0 ? moved * 100 / elapsed : 0;
    const std::int32_t rate = ctx.settings.connect_rate;
    // Ten bits to a byte: 38400 bit/s caps it at 3840.
    if (rate > 0) cps = std::min<std::int64_t>(cps, rate / 10);
    // Uses the capped speed; -1 when that is 0 or done exceeds total.
    const std::int32_t left =
        cps > 0 && total >= done ? static_cast<std::int32_t>((total - done) / cps) : -1;
    ctx.screen.progress(Progress{done, total, static_cast<std::int32_t>(cps), left, name, sending,
                                 stage});
}

}  // namespace qtrak
