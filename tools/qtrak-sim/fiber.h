// One end of the simulation on a stack of its own: the scheduler resumes
// it, and it hands back at every wait. ucontext on POSIX, the system's
// fibers on Windows (fiber_posix.cpp, fiber_win.cpp).
#pragma once

#include <functional>
#include <memory>

namespace qtrak::sim {

class Fiber {
public:
    Fiber();
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;
    // Only before prepare: a prepared fiber's stack holds its address.
    Fiber(Fiber&&) noexcept = default;

    // A fresh stack that will run `body` when first resumed.
    void prepare(std::function<void()> body);
    // From the scheduler: runs the body until it yields or ends.
    void resume();
    // From inside the body: back to the scheduler.
    void yield();
    bool done() const { return done_; }

private:
    struct Switch;  // the platform's half
    // Runs on the fiber's own stack.
    void run_body() {
        body_();
        done_ = true;
    }

    std::unique_ptr<Switch> switch_;
    std::function<void()> body_;
    bool done_ = false;
};

}  // namespace qtrak::sim
