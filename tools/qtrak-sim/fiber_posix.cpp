// The fibers' jumps go from one stack to another, which the checked
// longjmp of a fortified build takes for a corrupted stack.
#undef _FORTIFY_SOURCE

#include "fiber.h"

#include <ucontext.h>

#include <csetjmp>
#include <cstdint>

namespace qtrak::sim {

namespace {

constexpr std::size_t STACK_SIZE = 512 * 1024;

// AddressSanitizer follows swapcontext but not a jump onto another stack.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool FIBER_JUMPS = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool FIBER_JUMPS = false;
#else
constexpr bool FIBER_JUMPS = true;
#endif
#else
constexpr bool FIBER_JUMPS = true;
#endif

}  // namespace

struct Fiber::Switch {
    ucontext_t context{};
    ucontext_t scheduler{};
    // After its first entry a fiber is switched to and from by jumps,
    // which leave the signal mask alone: swapcontext sets it on every
    // switch, a system call each time, most of a campaign's time.
    std::jmp_buf jump{};
    std::jmp_buf scheduler_jump{};
    bool begun = false;
    std::unique_ptr<char[]> stack;

    static void trampoline(unsigned lo, unsigned hi) {
        auto* fiber = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(hi) << 32) | lo);
        fiber->run_body();
        // Back to the scheduler: by the jump it waits at, or by returning to
        // uc_link.
        if (FIBER_JUMPS) std::longjmp(fiber->switch_->scheduler_jump, 1);
    }
};

Fiber::Fiber() : switch_(std::make_unique<Switch>()) {}
Fiber::~Fiber() = default;

void Fiber::prepare(std::function<void()> body) {
    body_ = std::move(body);
    done_ = false;
    Switch& s = *switch_;
    s.begun = false;
    s.stack = std::make_unique<char[]>(STACK_SIZE);
    getcontext(&s.context);
    s.context.uc_stack.ss_sp = s.stack.get();
    s.context.uc_stack.ss_size = STACK_SIZE;
    s.context.uc_link = &s.scheduler;
    const auto ptr = reinterpret_cast<std::uintptr_t>(this);
    makecontext(&s.context, reinterpret_cast<void (*)()>(&Switch::trampoline), 2,
                static_cast<unsigned>(ptr & 0xFFFFFFFFu), static_cast<unsigned>(ptr >> 32));
}

void Fiber::resume() {
    if (done_) return;
    Switch& s = *switch_;
    if (!FIBER_JUMPS) {
        swapcontext(&s.scheduler, &s.context);
    } else if (setjmp(s.scheduler_jump) == 0) {
        if (!s.begun) {
            s.begun = true;
            swapcontext(&s.scheduler, &s.context);  // never returns: the fiber jumps back
        }
        std::longjmp(s.jump, 1);
    }
}

void Fiber::yield() {
    Switch& s = *switch_;
    if (!FIBER_JUMPS) {
        swapcontext(&s.context, &s.scheduler);
    } else if (setjmp(s.jump) == 0) {
        std::longjmp(s.scheduler_jump, 1);
    }
}

}  // namespace qtrak::sim
