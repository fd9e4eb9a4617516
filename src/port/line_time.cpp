/*
 * Computes how long bytes occupy the line and sleeps for spans given in nanoseconds.
 */
#include "port/line_time.h"

#include <ctime>

namespace qtrak {

std::int64_t line_time_ns(std::int64_t bytes, std::int32_t rate) {
    if (rate <= 0) return -1;
    if (bytes <= 0) return 0;
    const std::int64_t bits = bytes * LINE_BITS_PER_BYTE;
    // Adding rate - 1 rounds up: 1 byte at 57600 is 10 bits, 173611.1 ns, given as 173612.
    return (bits * 1'000'000'000 + rate - 1) / rate;
}

void pause_ns(Clock& clock, std::int64_t ns) {
    clock.before_sleep();
    TimeSource& source = clock.source();
    // The end is fixed once, so a sleep that returns early is followed by one for the remainder
    // only.
    const std::int64_t end = source.monotonic_ns() + ns;
    for (;;) {
        const std::int64_t left = end - source.monotonic_ns();
        if (left <= 0) return;
        if (&source != &host_time_source()) {
            source.idle();
            continue;
        }
        host_sleep(timespec{static_cast<time_t>(left / 1'000'000'000),
                            static_cast<long>(left % 1'000'000'000)});
    }
}

}  // namespace qtrak
