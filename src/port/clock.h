// The program's only clock: hundredths of a second from the start of the
// week (Monday 00:00:00.00), read afresh from the local clock on every pass
// of every wait. The source of local time is one seam so that tests can run
// a 90-second time-out on a virtual clock in no real time.
#pragma once

#include <cstdint>
#include <ctime>

namespace qtrak {

constexpr std::int32_t HSEC_PER_DAY = 8'640'000;
constexpr std::int32_t HSEC_PER_WEEK = 7 * HSEC_PER_DAY;

// One reading of the local date and time of day.
struct LocalTime {
    int weekday;     // ISO 8601: 1 = Monday ... 7 = Sunday
    int hour;        // 0-23
    int minute;      // 0-59
    int second;      // 0-59
    int hundredths;  // 0-99
};

// Where the waits get their time from, and how they let a moment pass.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual LocalTime now() = 0;
    // Called by a wait that found nothing to do on this pass. The host clock
    // sleeps for a moment (well under a hundredth) so that no wait burns a
    // core; a virtual clock moves on by one hundredth instead.
    virtual void idle() = 0;
};

// The host's local clock.
TimeSource& host_time_source();

// How long a wait with nothing to do may sleep before it looks again: until
// the deadline last tested with deadline_passed falls due (the next
// hundredth, once, when it has just fallen due), and never longer than
// MAX_SLEEP_HSEC. The clock cannot show a deadline passed any sooner, and
// whatever else a wait watches (bytes, room to write, a hang-up, a key)
// wakes the sleep itself, so nothing is missed while the program sleeps
// instead of polling.
timespec host_sleep_limit();
void host_sleep();

// The longest sleep, so that a carrier polled through the modem lines is
// seen within this long.
constexpr std::int32_t MAX_SLEEP_HSEC = 5;

// The time source all waits use; the host clock unless a test replaced it.
TimeSource& time_source();
void set_time_source(TimeSource* source);  // nullptr restores the host clock

// The time value of a reading, by the week formula in signed 32-bit order.
std::int32_t hsec_of(const LocalTime& t);

// Current time value plus n hundredths.
std::int32_t now_hsec(std::int32_t n);

// True when now - deadline >= 0. The difference is taken modulo one week, so
// a deadline formed on Sunday night is still reached on Monday morning.
bool deadline_passed(std::int32_t deadline);

// end - start in hundredths, right across the Sunday-to-Monday wrap.
std::int32_t elapsed_hsec(std::int32_t start, std::int32_t end);

// A received byte (0-255), a driver error from read_char other than
// PORT_RX_EMPTY, or -1 on time-out or lost carrier.
int get_char_timed(int seconds);

// Waits n hundredths whatever the line does.
void pause_hsec(std::int32_t n);

// Idle wait of a block read: true when bytes are waiting before the
// deadline, false on time-out or carrier loss.
bool await_input(int seconds);

}  // namespace qtrak
