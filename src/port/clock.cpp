#include "port/clock.h"

#include <ctime>

#include "port/serial_port.h"
#include "port/time_release.h"
#include "session/program.h"

namespace qtrak {

namespace {

// The local wall clock, because every time value is a local time of the
// week. A short sleep stands in for the busy pass of an idle wait.
class HostTimeSource final : public TimeSource {
public:
    LocalTime now() override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        std::tm tm{};
        localtime_r(&ts.tv_sec, &tm);
        return LocalTime{tm.tm_wday == 0 ? 7 : tm.tm_wday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec > 59 ? 59 : tm.tm_sec,
                         static_cast<int>(ts.tv_nsec / 10'000'000)};
    }
    void idle() override { host_sleep(); }
};

HostTimeSource host_clock;
TimeSource* active_source = &host_clock;

// The deadline the running wait tests, kept for host_sleep_limit.
std::int32_t watched_deadline = 0;
bool watching = false;

// A difference of time values folded into one week around 0, so that the
// fall-back of 60,480,000 on Monday morning does not look like a long way
// to go. Every wait is far shorter than half a week.
std::int32_t fold_week(std::int64_t diff) {
    diff %= HSEC_PER_WEEK;
    if (diff >= HSEC_PER_WEEK / 2) diff -= HSEC_PER_WEEK;
    if (diff < -HSEC_PER_WEEK / 2) diff += HSEC_PER_WEEK;
    return static_cast<std::int32_t>(diff);
}

bool release_wanted() {
    const Session& s = session();
    return s.release_int2f || s.release_desqview;
}

}  // namespace

TimeSource& host_time_source() { return host_clock; }

namespace {
constexpr long NSEC_PER_HSEC = 10'000'000;
// Wake a little after the boundary, so the reading taken then shows the
// new hundredth.
constexpr long TICK_MARGIN_NSEC = 200'000;
}  // namespace

timespec host_sleep_limit() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long nsec = NSEC_PER_HSEC - now.tv_nsec % NSEC_PER_HSEC + TICK_MARGIN_NSEC;
    // Only the host clock's deadlines say anything about host time; with
    // another clock, wake at every hundredth.
    if (active_source != &host_clock) return timespec{0, nsec};
    std::int32_t hsec = MAX_SLEEP_HSEC;
    if (watching) {
        const std::int32_t left = fold_week(std::int64_t{watched_deadline} - now_hsec(0));
        if (left < hsec) hsec = left;
        // A deadline that has fallen due since it was last tested: wake at
        // the next hundredth, once, for the loop that tests it; a loop that
        // went on without it will not ask again.
        if (left <= 0) watching = false;
    }
    if (hsec > 1) nsec += (hsec - 1) * NSEC_PER_HSEC;
    return timespec{nsec / 1'000'000'000, nsec % 1'000'000'000};
}

void host_sleep() {
    timespec pause = host_sleep_limit();
    nanosleep(&pause, nullptr);
}
TimeSource& time_source() { return *active_source; }
void set_time_source(TimeSource* source) { active_source = source ? source : &host_clock; }

std::int32_t hsec_of(const LocalTime& t) {
    return (((24 * t.weekday + t.hour) * 60 + t.minute) * 60 + t.second) * 100 + t.hundredths;
}

std::int32_t now_hsec(std::int32_t n) { return hsec_of(time_source().now()) + n; }

bool deadline_passed(std::int32_t deadline) {
    const bool passed = fold_week(std::int64_t{now_hsec(0)} - deadline) >= 0;
    watched_deadline = deadline;
    watching = !passed;
    return passed;
}

std::int32_t elapsed_hsec(std::int32_t start, std::int32_t end) {
    return fold_week(std::int64_t{end} - start);
}

int get_char_timed(int seconds) {
    SerialPort* port = current_port();
    int ch = port->read_char();
    if (ch != PORT_RX_EMPTY) return ch;
    const std::int32_t deadline = now_hsec(seconds * 100);
    for (;;) {
        ch = port->read_char();
        if (ch != PORT_RX_EMPTY) return ch;
        if (deadline_passed(deadline)) return -1;
        if (!carrier_present()) return -1;
    }
}

void pause_hsec(std::int32_t n) {
    const std::int32_t deadline = now_hsec(n);
    while (!deadline_passed(deadline)) time_source().idle();
}

bool await_input(int seconds) {
    const std::int32_t deadline = now_hsec(100 * seconds);
    bool seen = false;
    for (;;) {
        const bool expired = deadline_passed(deadline);
        if (expired || seen) return !deadline_passed(deadline);
        if (!carrier_present()) return false;
        seen = rx_empty() == 0;
        if (release_wanted()) release_time_slice();
    }
}

}  // namespace qtrak
