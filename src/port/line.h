// The line as the waits see it: the port, the clock its time-outs run on,
// and the run's time release. One per end of a run.
#pragma once

#include <cstdint>

#include "port/clock.h"
#include "port/serial_port.h"
#include "port/time_release.h"

namespace qtrak {

struct Line {
    SerialPort& port;
    Clock& clock;
    TimeRelease& release;
};

// The waits below also end when a stop signal is pending (host/signals.h),
// as they do when the carrier goes, so that a signal ends the run within one
// sleep of the port, whatever the time-out of the wait.

// A received byte (0-255), or -1 on time-out, lost carrier or a stop.
int get_char_timed(Line& line, int seconds);
// The same within `hsec` hundredths.
int get_char_within(Line& line, std::int32_t hsec);

// Waits n hundredths whatever the line does; only a stop cuts it short.
void pause_hsec(Clock& clock, std::int32_t n);

// Idle wait of a block read: true when bytes are waiting before the
// deadline, false on time-out, carrier loss or a stop.
bool await_input(Line& line, int seconds);

// How a wait for queued output to leave the port ended.
enum class Drain {
    done,      // nothing is left, or the port cannot say
    no_carrier,
    stalled,   // no byte left the port for the stall limit
    stopped,   // a stop signal came while it waited
};

// What the stall limit of a drain counts from.
enum class DrainLimit {
    per_stall,  // the last byte that left: a slow line is never cut
    overall,    // the start: for a line that is likely gone
};

// Waits while queued output is still leaving and the carrier holds. A line
// without modem lines reports carrier for good, so a far end that stopped
// reading would hold the run for ever: no byte leaving the port for
// `stall_hsec` ends the wait too. A stop that comes while it waits ends it;
// one already pending when it begins does not, since that drain is the
// ending's own and carries the frames that tell the far end.
Drain drain_output(Line& line, std::int32_t stall_hsec, DrainLimit limit = DrainLimit::per_stall);

}  // namespace qtrak
