/*
 * Bounded waits on a line: for a received byte, for plain time, and for queued output to leave.
 * They turn a time-out into a deadline on the clock, keep a Clock::Watch on it, and loop until the
 * condition, the deadline, a stop or, where the port matters, a lost carrier ends the wait.
 */
#include "port/line.h"

#include "host/signals.h"

namespace qtrak {

int get_char_timed(Line& line, int seconds) { return get_char_within(line, seconds * 100); }

int get_char_within(Line& line, std::int32_t hsec) {
    // A byte already received is returned before a deadline is set, so even hsec 0 can yield one.
    if (const auto ch = line.port.read_char()) return *ch;
    const std::int32_t deadline = line.clock.now_hsec(hsec);
    const Clock::Watch watch(line.clock, deadline);
    for (;;) {
        if (const auto ch = line.port.read_char()) return *ch;
        // Tested after the read, so a byte that is there wins over a passed deadline, a lost
        // carrier or a stop.
        if (line.clock.deadline_passed(deadline)) return -1;
        if (!carrier_present(line.port)) return -1;
        if (stop_pending()) return -1;
    }
}

void pause_hsec(Clock& clock, std::int32_t n) {
    const std::int32_t deadline = clock.now_hsec(n);
    const Clock::Watch watch(clock, deadline);
    while (!clock.deadline_passed(deadline) && !stop_pending()) clock.idle();
}

bool await_input(Line& line, int seconds) {
    const std::int32_t deadline = line.clock.now_hsec(100 * seconds);
    const Clock::Watch watch(line.clock, deadline);
    bool seen = false;
    for (;;) {
        const bool expired = line.clock.deadline_passed(deadline);
        // The clock is read again because release() ran after the bytes were seen: if the deadline
        // passed meanwhile, the answer is false.
        if (expired || seen) return !line.clock.deadline_passed(deadline);
        if (!carrier_present(line.port)) return false;
        if (stop_pending()) return false;
        seen = rx_empty(line.port) == 0;
        line.release.release();
    }
}

Drain drain_output(Line& line, std::int32_t stall_hsec, DrainLimit limit) {
    // The stop that is ending the run does not end the drain that lets its
    // last frames out; one that comes while the drain waits does.
    const bool ending = stop_pending();
    std::int32_t deadline = line.clock.now_hsec(stall_hsec);
    std::int32_t previous = -1;
    for (;;) {
        const Clock::Watch watch(line.clock, deadline);
        const std::int32_t pending = line.port.tx_pending();
        if (pending <= 0) return Drain::done;
        if (!carrier_present(line.port)) return Drain::no_carrier;
        if (!ending && stop_pending()) return Drain::stopped;
        // Only a falling count restarts the limit, and the initial -1 keeps the first pass from
        // counting as progress. With counts 80, 80, 60 the third pass sets a new deadline.
        if (limit == DrainLimit::per_stall && previous >= 0 && pending < previous) {
            deadline = line.clock.now_hsec(stall_hsec);
        }
        previous = pending;
        if (line.clock.deadline_passed(deadline)) return Drain::stalled;
    }
}

}  // namespace qtrak
