#include "port/clock.h"

#include <ctime>

namespace qtrak {

namespace {

// The wall clock for the anchor only, because the week value and the file
// stamps are local times; the monotonic clock for everything after, because
// a step of the wall clock must not move a deadline.
class HostTimeSource final : public TimeSource {
public:
    LocalTime local_now() override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        std::tm tm{};
        localtime_r(&ts.tv_sec, &tm);
        return LocalTime{tm.tm_wday == 0 ? 7 : tm.tm_wday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec > 59 ? 59 : tm.tm_sec,
                         static_cast<int>(ts.tv_nsec / NSEC_PER_HSEC)};
    }
    std::int64_t monotonic_ns() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    }
    void idle() override {
        // Until the next hundredth of the monotonic clock: nothing a wait
        // tests can change sooner.
        const std::int64_t left = NSEC_PER_HSEC - monotonic_ns() % NSEC_PER_HSEC + TICK_MARGIN_NSEC;
        timespec pause{0, static_cast<long>(left)};
        nanosleep(&pause, nullptr);
    }
};

}  // namespace

TimeSource& host_time_source() {
    // Stateless: every run of the process may share it.
    static HostTimeSource host;
    return host;
}

void host_sleep(const timespec& limit) { nanosleep(&limit, nullptr); }

}  // namespace qtrak
