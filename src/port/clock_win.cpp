#include "port/clock.h"

#include <windows.h>
#include <timeapi.h>

#include "host/signals_win.h"

namespace qtrak {

namespace {

// The wall clock for the anchor only, because the week value and the file
// stamps are local times; the performance counter for everything after,
// because a step of the wall clock must not move a deadline.
class HostTimeSource final : public TimeSource {
public:
    HostTimeSource() {
        QueryPerformanceFrequency(&frequency_);
        // Sleeps and waits to the millisecond, not the default tick of
        // 15.6 ms: a wait of one hundredth must not last two.
        timeBeginPeriod(1);
    }

    LocalTime local_now() override {
        SYSTEMTIME t{};
        GetLocalTime(&t);
        return LocalTime{t.wDayOfWeek == 0 ? 7 : t.wDayOfWeek, t.wHour, t.wMinute,
                         t.wSecond > 59 ? 59 : t.wSecond, t.wMilliseconds / 10};
    }
    std::int64_t monotonic_ns() override {
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        const std::int64_t f = frequency_.QuadPart;
        // In two steps, so that a counter running for weeks cannot overflow.
        return now.QuadPart / f * 1'000'000'000 + now.QuadPart % f * 1'000'000'000 / f;
    }
    void idle() override {
        const std::int64_t left = NSEC_PER_HSEC - monotonic_ns() % NSEC_PER_HSEC + TICK_MARGIN_NSEC;
        host_sleep(timespec{0, static_cast<long>(left)});
    }

private:
    LARGE_INTEGER frequency_{};
};

}  // namespace

TimeSource& host_time_source() {
    static HostTimeSource host;
    return host;
}

void host_sleep(const timespec& limit) {
    const std::int64_t ns = std::int64_t{limit.tv_sec} * 1'000'000'000 + limit.tv_nsec;
    // Whole milliseconds, rounded up, so that a wait does not wake before
    // its hundredth and sleep again for nothing.
    const DWORD ms = static_cast<DWORD>((ns + 999'999) / 1'000'000);
    if (void* stop = stop_event()) {
        WaitForSingleObject(stop, ms);
    } else {
        Sleep(ms);
    }
}

}  // namespace qtrak
