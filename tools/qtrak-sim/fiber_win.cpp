#include "fiber.h"

#include <windows.h>

namespace qtrak::sim {

namespace {

constexpr SIZE_T STACK_SIZE = 512 * 1024;

}  // namespace

struct Fiber::Switch {
    void* fiber = nullptr;
    void* scheduler = nullptr;

    static void WINAPI start(void* arg) {
        auto* self = static_cast<Fiber*>(arg);
        self->run_body();
        // A fiber's function must never return: that would end the thread.
        for (;;) SwitchToFiber(self->switch_->scheduler);
    }
};

Fiber::Fiber() : switch_(std::make_unique<Switch>()) {}

Fiber::~Fiber() {
    if (switch_->fiber != nullptr) DeleteFiber(switch_->fiber);
}

void Fiber::prepare(std::function<void()> body) {
    body_ = std::move(body);
    done_ = false;
    if (switch_->fiber != nullptr) DeleteFiber(switch_->fiber);
    switch_->fiber = CreateFiber(STACK_SIZE, &Switch::start, this);
}

namespace {

// The scheduler's thread becomes a fiber the first time it hands over.
void* scheduler_fiber() {
    if (!IsThreadAFiber()) return ConvertThreadToFiber(nullptr);
    // g++ 12 takes the TEB read inside GetCurrentFiber for an access past
    // a zero-length array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    return GetCurrentFiber();
#pragma GCC diagnostic pop
}

}  // namespace

void Fiber::resume() {
    if (done_ || switch_->fiber == nullptr) return;
    switch_->scheduler = scheduler_fiber();
    SwitchToFiber(switch_->fiber);
}

void Fiber::yield() { SwitchToFiber(switch_->scheduler); }

}  // namespace qtrak::sim
