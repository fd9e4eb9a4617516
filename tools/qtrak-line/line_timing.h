// Timing and sizing constants of the line simulator, units last, each with its reason.
#pragma once

#include <cstdint>

namespace qline {

constexpr int64_t NSEC_PER_MSEC = 1'000'000;
constexpr int64_t NSEC_PER_SEC = 1'000'000'000;

// Bits per byte on the simulated line: start bit, 8 data bits, stop bit.
constexpr int64_t BITS_PER_BYTE = 10;

// A paced direction wakes at most once per tick, reads what the writer offered and
// writes every byte whose line time has passed in one call, like a UART that hands
// over its FIFO: no byte arrives before its line time, but a busy line delivers in
// pieces up to one tick late. Two hundredths is far below the shortest time-out
// the peers wait on a byte, and keeps a busy line at about 50 wake-ups a second per
// direction whatever the rate (a wake-up costs tens of microseconds on a VM).
constexpr int64_t BATCH_TICK_NSEC = 20 * NSEC_PER_MSEC;

// A direction stops reading from its writer once it holds this much, or one
// second of line time if that is more, so the writer feels back-pressure; it
// reads again when half of that has gone out.
constexpr int64_t QUEUE_MIN_BYTES = 4096;

// Largest single read from a master; keeps one wake-up's work bounded.
constexpr int64_t READ_CHUNK_BYTES = 4096;

// On a hang-up the far ends may first take what the line already delivered (as a
// real program still holds its receive buffer after carrier loss); they get this
// long before the ptys close whether or not they read.
constexpr int64_t HANGUP_GRACE_NSEC = 1000 * NSEC_PER_MSEC;

// While hanging up, the slaves' input queues are checked this often; two empty
// checks in a row (the pty pushes written bytes to the slave asynchronously) end
// the wait.
constexpr int64_t HANGUP_CHECK_NSEC = 10 * NSEC_PER_MSEC;

// After the last command exits, bytes still in flight get this long to leave.
constexpr int64_t END_DRAIN_NSEC = 200 * NSEC_PER_MSEC;

// Meanwhile the masters are looked at this often for bytes a command wrote as
// it exited; two empty looks in a row (the pty hands written bytes to the
// master asynchronously) end the line.
constexpr int64_t END_CHECK_NSEC = 10 * NSEC_PER_MSEC;

// A command asked to stop with SIGTERM gets this long before SIGKILL.
constexpr int64_t KILL_GRACE_NSEC = 2000 * NSEC_PER_MSEC;

// Highest accepted --rate; one second of queue at this rate is 1 MB per direction.
constexpr int64_t MAX_RATE_BPS = 10'000'000;

}  // namespace qline
