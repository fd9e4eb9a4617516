// The clock every time-out rests on: hundredths of a second from the start
// of the week (Monday 00:00:00.00). The value is anchored once to the local
// time and then follows a monotonic source, so the week value, file stamps
// and CPS figures read as local time while no deadline or pause stretches
// or shrinks when the wall clock steps or summer time ends.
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

// Where a clock gets its time from, and how a wait lets a moment pass.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    // The wall clock in local time; read once, for the anchor.
    virtual LocalTime local_now() = 0;
    // Nanoseconds on a clock that never steps.
    virtual std::int64_t monotonic_ns() = 0;
    // Called by a wait that found nothing to do on this pass and has no
    // line to sleep on. The host sleeps until the next hundredth; a
    // virtual source moves time on, or hands over to the other end.
    virtual void idle() = 0;
};

// The host's clocks: CLOCK_REALTIME in local time, CLOCK_MONOTONIC (on
// Windows the system time in local time, QueryPerformanceCounter).
TimeSource& host_time_source();

// A sleep of the host's own for `limit`; a stop signal ends it early.
void host_sleep(const timespec& limit);

constexpr std::int64_t NSEC_PER_HSEC = 10'000'000;
// Wake a little after the boundary, so the reading taken then shows the
// new hundredth.
constexpr std::int64_t TICK_MARGIN_NSEC = 200'000;

// The longest sleep of a wait, so that a carrier polled through the modem
// lines is seen within this long.
constexpr std::int32_t MAX_SLEEP_HSEC = 5;
// The longest sleep of a pause, which watches nothing but its deadline and
// a stop signal: a signal ends the sleep itself, and one that lands just
// before the sleep begins is seen within this long.
constexpr std::int32_t IDLE_SLEEP_HSEC = 50;

// The time value of a reading, by the week formula in signed 32-bit order.
std::int32_t hsec_of(const LocalTime& t);

// end - start in hundredths, right across the Sunday-to-Monday wrap.
std::int32_t elapsed_hsec(std::int32_t start, std::int32_t end);

class Clock {
public:
    explicit Clock(TimeSource& source) : source_(&source) {}

    TimeSource& source() { return *source_; }

    // Current time value plus n hundredths.
    std::int32_t now_hsec(std::int32_t n = 0);

    // True when now - deadline >= 0. The difference is taken modulo one
    // week, so a deadline formed on Sunday night is still reached on Monday
    // morning. Reads the clock and nothing else.
    bool deadline_passed(std::int32_t deadline);

    // A wait tells the clock the deadline it tests while it lives, so that a
    // port that sleeps inside one of its operations sleeps no longer than
    // that. Waits nest; the innermost one counts.
    class Watch {
    public:
        Watch(Clock& clock, std::int32_t deadline)
            : clock_(clock), saved_(clock.watched_), saved_on_(clock.watching_) {
            clock.watched_ = deadline;
            clock.watching_ = true;
        }
        ~Watch() {
            clock_.watched_ = saved_;
            clock_.watching_ = saved_on_;
        }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        Clock& clock_;
        std::int32_t saved_;
        bool saved_on_;
    };

    // How long a port with nothing to do may sleep: until the next
    // hundredth begins plus the time left to the watched deadline, at most
    // MAX_SLEEP_HSEC; until the next hundredth when the deadline is due.
    // Whatever else a wait watches (bytes, room to write, a hang-up, a key)
    // ends the sleep itself.
    timespec sleep_limit() { return sleep_limit(MAX_SLEEP_HSEC); }
    // The same with another longest sleep, for a port whose every other
    // event (bytes, room, a hang-up, a key) ends the sleep by itself.
    timespec sleep_limit(std::int32_t longest_hsec);

    // The deadline the innermost wait watches; false when none does.
    bool watched(std::int32_t& deadline) const {
        deadline = watched_;
        return watching_;
    }

    // A wait with nothing to do and no line to sleep on: on the host, a
    // sleep of idle_limit(); elsewhere the source's own idle.
    void idle();
    timespec idle_limit() { return sleep_limit(IDLE_SLEEP_HSEC); }

    // Called by every wait just before it sleeps: work held back until the
    // run has nothing else to do (the console's texts) is done then.
    void set_before_sleep(void (*fn)(void*), void* arg) {
        before_sleep_ = fn;
        before_sleep_arg_ = arg;
    }
    void before_sleep() {
        if (before_sleep_ != nullptr) before_sleep_(before_sleep_arg_);
    }

    // A port that sleeps on its line while the run idles on the host (a
    // pause), taking what arrives meanwhile as a UART's driver does; false
    // when it cannot, and the clock sleeps by itself. Unset only by the
    // `arg` that set it.
    using IdleSleeper = bool (*)(void* arg, const timespec& limit);
    void set_idle_sleeper(IdleSleeper sleeper, void* arg) {
        idle_sleeper_ = sleeper;
        idle_sleeper_arg_ = arg;
    }
    void unset_idle_sleeper(void* arg) {
        if (idle_sleeper_arg_ != arg) return;
        idle_sleeper_ = nullptr;
        idle_sleeper_arg_ = nullptr;
    }

private:
    std::int64_t monotonic_hsec_since_anchor(std::int64_t* ns_into_hsec = nullptr);

    TimeSource* source_;
    bool anchored_ = false;
    std::int64_t anchor_value_ = 0;  // the week value at the anchor
    std::int64_t anchor_ns_ = 0;     // the monotonic reading at the anchor
    std::int32_t watched_ = 0;
    bool watching_ = false;
    void (*before_sleep_)(void*) = nullptr;
    void* before_sleep_arg_ = nullptr;
    IdleSleeper idle_sleeper_ = nullptr;
    void* idle_sleeper_arg_ = nullptr;
};

}  // namespace qtrak
