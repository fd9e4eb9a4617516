#include "port/clock.h"

#include <ctime>

namespace qtrak {

namespace {


// A difference of time values folded into one week around 0, so that the
// fall-back of 60,480,000 on Monday morning does not look like a long way
// to go. Every wait is far shorter than half a week.
std::int32_t fold_week(std::int64_t diff) {
    diff %= HSEC_PER_WEEK;
    if (diff >= HSEC_PER_WEEK / 2) diff -= HSEC_PER_WEEK;
    if (diff < -HSEC_PER_WEEK / 2) diff += HSEC_PER_WEEK;
    return static_cast<std::int32_t>(diff);
}

}  // namespace

std::int32_t hsec_of(const LocalTime& t) {
    return (((24 * t.weekday + t.hour) * 60 + t.minute) * 60 + t.second) * 100 + t.hundredths;
}

std::int32_t elapsed_hsec(std::int32_t start, std::int32_t end) {
    return fold_week(std::int64_t{end} - start);
}

std::int64_t Clock::monotonic_hsec_since_anchor(std::int64_t* ns_into_hsec) {
    if (!anchored_) {
        anchor_value_ = hsec_of(source_->local_now());
        anchor_ns_ = source_->monotonic_ns();
        anchored_ = true;
    }
    // Floored, so that a source set back before the anchor (only a test's
    // can be) still counts whole hundredths.
    const std::int64_t since = source_->monotonic_ns() - anchor_ns_;
    std::int64_t hsec = since / NSEC_PER_HSEC;
    std::int64_t into = since % NSEC_PER_HSEC;
    if (into < 0) {
        into += NSEC_PER_HSEC;
        --hsec;
    }
    if (ns_into_hsec) *ns_into_hsec = into;
    return hsec;
}

std::int32_t Clock::now_hsec(std::int32_t n) {
    const std::int64_t since = monotonic_hsec_since_anchor();
    // The values run from Monday 00:00 (one day's worth, as the formula
    // counts weekdays from 1) through Sunday 23:59:59.99, then wrap.
    std::int64_t in_week = (anchor_value_ - HSEC_PER_DAY + since) % HSEC_PER_WEEK;
    if (in_week < 0) in_week += HSEC_PER_WEEK;
    return static_cast<std::int32_t>(HSEC_PER_DAY + in_week) + n;
}

bool Clock::deadline_passed(std::int32_t deadline) {
    return fold_week(std::int64_t{now_hsec(0)} - deadline) >= 0;
}

timespec Clock::sleep_limit(std::int32_t longest_hsec) {
    // Only the host's deadlines say anything about host time; on another
    // source, look again after a real hundredth.
    if (source_ != &host_time_source()) return timespec{0, static_cast<long>(NSEC_PER_HSEC)};
    std::int64_t into = 0;
    monotonic_hsec_since_anchor(&into);
    std::int64_t nsec = NSEC_PER_HSEC - into + TICK_MARGIN_NSEC;
    std::int32_t hsec = longest_hsec;
    if (watching_) {
        const std::int32_t left = fold_week(std::int64_t{watched_} - now_hsec(0));
        if (left < hsec) hsec = left;
    }
    if (hsec > 1) nsec += (hsec - 1) * NSEC_PER_HSEC;
    return timespec{static_cast<time_t>(nsec / 1'000'000'000), static_cast<long>(nsec % 1'000'000'000)};
}

void Clock::idle() {
    before_sleep();
    if (source_ != &host_time_source()) {
        source_->idle();
        return;
    }
    const timespec limit = idle_limit();
    if (idle_sleeper_ != nullptr && idle_sleeper_(idle_sleeper_arg_, limit)) return;
    host_sleep(limit);
}

}  // namespace qtrak
