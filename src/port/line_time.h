// Line time at a bit rate, and a pause finer than a hundredth: what the
// quick mode waits instead of the fixed pauses, which are far longer than
// the few bytes they wait for.
#pragma once

#include <cstdint>

#include "port/clock.h"

namespace qtrak {

// Bits on the line for one byte: start bit, 8 data bits, stop bit.
constexpr std::int64_t LINE_BITS_PER_BYTE = 10;

// Nanoseconds that `bytes` take at `rate` bit/s, rounded up; -1 when the
// rate says nothing (0 or less), so the caller keeps its fixed wait.
std::int64_t line_time_ns(std::int64_t bytes, std::int32_t rate);

// Waits `ns` nanoseconds whatever the line does, like pause_hsec. On the
// host it sleeps exactly that long; on another time source it idles until
// the source has moved on that far.
void pause_ns(Clock& clock, std::int64_t ns);

}  // namespace qtrak
