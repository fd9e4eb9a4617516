/*
 * Derives every time from the one counter t_, which advance() steps while running the listeners;
 * wall_offset_ shifts only local_now().
 */
#include "support/virtual_clock.h"

namespace qtrak::test {

LocalTime VirtualClock::local_now() {
    ++reads_;
    std::int64_t in_week = (t_ + wall_offset_) % HSEC_PER_WEEK;
    LocalTime lt{};
    // Two whole days and 3,600,000 hundredths into the week give weekday 3, hour 10.
    lt.weekday = static_cast<int>(in_week / HSEC_PER_DAY) + 1;
    std::int64_t in_day = in_week % HSEC_PER_DAY;
    lt.hour = static_cast<int>(in_day / 360'000);
    lt.minute = static_cast<int>(in_day / 6'000 % 60);
    lt.second = static_cast<int>(in_day / 100 % 60);
    lt.hundredths = static_cast<int>(in_day % 100);
    return lt;
}

std::int32_t VirtualClock::value() const {
    std::int64_t in_week = t_ % HSEC_PER_WEEK;
    // Wraps each week but never falls below HSEC_PER_DAY, matching weekdays that count from 1.
    return static_cast<std::int32_t>(in_week + HSEC_PER_DAY);
}

void VirtualClock::advance(std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        // Time moves first, so listeners see the new tick.
        ++t_;
        // Listeners may add listeners; index rather than iterate.
        for (std::size_t k = 0; k < listeners_.size(); ++k) listeners_[k]();
    }
}

std::int64_t VirtualClock::at(int weekday, int hour, int minute, int second, int hundredths) {
    return std::int64_t{weekday - 1} * HSEC_PER_DAY + hour * 360'000LL + minute * 6'000LL +
           second * 100LL + hundredths;
}

}  // namespace qtrak::test
