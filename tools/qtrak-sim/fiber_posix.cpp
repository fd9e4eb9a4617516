#include "fiber.h"

#include <ucontext.h>

#include <cstdint>

namespace qtrak::sim {

namespace {

constexpr std::size_t STACK_SIZE = 512 * 1024;

}  // namespace

struct Fiber::Switch {
    ucontext_t context{};
    ucontext_t scheduler{};
    std::unique_ptr<char[]> stack;

    static void trampoline(unsigned lo, unsigned hi) {
        auto* fiber = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(hi) << 32) | lo);
        fiber->run_body();
        // Returning resumes uc_link: the scheduler.
    }
};

Fiber::Fiber() : switch_(std::make_unique<Switch>()) {}
Fiber::~Fiber() = default;

void Fiber::prepare(std::function<void()> body) {
    body_ = std::move(body);
    done_ = false;
    Switch& s = *switch_;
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
    swapcontext(&switch_->scheduler, &switch_->context);
}

void Fiber::yield() { swapcontext(&switch_->context, &switch_->scheduler); }

}  // namespace qtrak::sim
