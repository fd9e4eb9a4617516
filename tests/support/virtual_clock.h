// A clock that only the test harness moves. Time passes when the program
// idles (a wait that found nothing to do), one hundredth per idle pass, and
// every listener runs on every hundredth so simulated peers can act.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "port/clock.h"

namespace qtrak::test {

// Wednesday 10:00:00.00, far from the week wrap.
constexpr std::int64_t DEFAULT_START = 2 * HSEC_PER_DAY + 10 * 360'000;

class VirtualClock final : public TimeSource {
public:
    // `start` counts hundredths from Monday 00:00:00.00 of the first week.
    explicit VirtualClock(std::int64_t start = DEFAULT_START) : t_(start) {}

    LocalTime local_now() override;
    std::int64_t monotonic_ns() override { return t_ * 10'000'000; }
    void idle() override { advance(1); }

    // Moves on n hundredths, running the listeners at each one.
    void advance(std::int64_t n);
    // Time jumps to t: the monotonic and the wall clock alike.
    void set(std::int64_t t) { t_ = t; }
    // The wall clock alone steps by n hundredths (a clock set, the end of
    // summer time); the monotonic clock goes on.
    void step_wall(std::int64_t n) { wall_offset_ += n; }

    std::int64_t ticks() const { return t_; }   // absolute, never wraps
    std::int32_t value() const;                  // the time value now
    long reads() const { return reads_; }        // how often now() was read
    void reset_reads() { reads_ = 0; }

    void on_tick(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

    // The absolute tick of a weekday and time (weekday 1 = Monday).
    static std::int64_t at(int weekday, int hour, int minute, int second, int hundredths);

private:
    std::int64_t t_;
    std::int64_t wall_offset_ = 0;
    long reads_ = 0;
    std::vector<std::function<void()>> listeners_;
};

}  // namespace qtrak::test
