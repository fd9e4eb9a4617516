#include "port/clock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>

#include "host/signals.h"
#include "port/line.h"
#include "port/serial_port.h"
#include "protocol/frame.h"
#include "support/program_fixture.h"
#include "support/wire.h"

namespace qtrak::test {
namespace {

class ClockTest : public ProgramTest {};

struct FormulaCase {
    const char* what;
    LocalTime t;
    std::int32_t value;
};

TEST_F(ClockTest, TimeValueFollowsTheWeekFormula) {
    const FormulaCase cases[] = {
        {"Monday midnight", {1, 0, 0, 0, 0}, 8'640'000},
        {"Sunday last hundredth", {7, 23, 59, 59, 99}, 69'119'999},
        {"Monday 23:59:59.95", {1, 23, 59, 59, 95}, 17'279'995},
        {"Tuesday 00:00:09.95", {2, 0, 0, 9, 95}, 17'280'995},
        {"Wednesday 13:45:30.07", {3, 13, 45, 30, 7}, 3 * HSEC_PER_DAY + 4'953'007},
    };
    for (const auto& c : cases) EXPECT_EQ(hsec_of(c.t), c.value) << c.what;
}

TEST_F(ClockTest, DeadlineAcrossMidnightDoesNotStep) {
    clock.set(VirtualClock::at(1, 23, 59, 59, 95));
    const std::int32_t deadline = now_hsec(1000);
    EXPECT_EQ(deadline, 17'280'995);
    clock.set(VirtualClock::at(2, 0, 0, 9, 94));
    EXPECT_FALSE(deadline_passed(deadline));
    clock.set(VirtualClock::at(2, 0, 0, 9, 95));
    EXPECT_TRUE(deadline_passed(deadline)) << "a deadline equal to now counts as reached";
}

TEST_F(ClockTest, DeadlineFormedOnSundayNightIsReachedOnMondayMorning) {
    clock.set(VirtualClock::at(7, 23, 59, 55, 0));
    const std::int32_t deadline = now_hsec(1000);
    EXPECT_GT(deadline, 69'119'999) << "the deadline itself lies past the week's last value";
    clock.set(VirtualClock::at(8, 0, 0, 4, 99));  // Monday of the next week
    EXPECT_LT(now_hsec(0), deadline) << "the raw count fell back";
    EXPECT_FALSE(deadline_passed(deadline));
    clock.set(VirtualClock::at(8, 0, 0, 5, 0));
    EXPECT_TRUE(deadline_passed(deadline));
}

TEST_F(ClockTest, PauseEndsOnTimeAcrossTheWeekWrap) {
    clock.set(VirtualClock::at(7, 23, 59, 59, 0));
    const std::int64_t start = clock.ticks();
    pause_hsec(300);
    EXPECT_EQ(clock.ticks() - start, 300);
}

TEST_F(ClockTest, ElapsedTimeAcrossTheWeekWrapComesOutRight) {
    clock.set(VirtualClock::at(7, 23, 59, 0, 0));
    const std::int32_t start = now_hsec(0);
    clock.set(VirtualClock::at(8, 0, 1, 0, 0));
    EXPECT_EQ(elapsed_hsec(start, now_hsec(0)), 12'000);
    EXPECT_EQ(elapsed_hsec(100, 7'750), 7'650);
}

TEST_F(ClockTest, GetCharTimedZeroReadsThePortTwiceThenGivesUp) {
    EXPECT_EQ(get_char_timed(0), -1);
    EXPECT_EQ(port->count_calls("read_char"), 2);
}

TEST_F(ClockTest, GetCharTimedTakesAWaitingByteWithoutReadingTheClock) {
    port->inject(0x41);
    clock.reset_reads();
    EXPECT_EQ(get_char_timed(30), 0x41);
    EXPECT_EQ(clock.reads(), 0);
}

TEST_F(ClockTest, GetCharTimedBoundaryIsExact) {
    // The first read, before the deadline is formed, waits its own moment
    // (one hundredth here): the deadline lies 101 after the call.
    struct Case {
        std::int64_t arrival;  // hundredths after the call
        int expected;
    };
    const Case cases[] = {{50, 0x55}, {101, 0x55}, {102, -1}};
    for (const auto& c : cases) {
        port->inject_after(c.arrival, {0x55});
        const std::int64_t start = clock.ticks();
        EXPECT_EQ(get_char_timed(1), c.expected) << "byte at +" << c.arrival;
        if (c.expected == -1) {
            EXPECT_EQ(clock.ticks() - start, 101);
        }
        flush_rx();
        clock.advance(200);
        flush_rx();
    }
}

TEST_F(ClockTest, GetCharTimedEndsWhenTheCarrierGoes) {
    port->hang_up_at(clock.ticks() + 40);
    const std::int64_t start = clock.ticks();
    EXPECT_EQ(get_char_timed(30), -1);
    EXPECT_LE(clock.ticks() - start, 42);
}

TEST_F(ClockTest, PauseLastsItsFullLengthWhenTheCarrierDrops) {
    port->hang_up_at(clock.ticks() + 10);
    const std::int64_t start = clock.ticks();
    pause_hsec(150);
    EXPECT_EQ(clock.ticks() - start, 150);
}

TEST_F(ClockTest, AwaitInputSeesBytesOnThePassAfter) {
    struct Case {
        const char* what;
        std::int64_t arrival;  // -1: never
        bool expected;
        std::int64_t ends_after;
    };
    const Case cases[] = {
        {"bytes in the middle of the wait", 500, true, 500},
        {"bytes one hundredth before the deadline", 999, true, 999},
        {"bytes exactly at the deadline fail the wait", 1000, false, 1000},
        {"nothing comes", -1, false, 1000},
    };
    for (const auto& c : cases) {
        flush_rx();
        const std::int64_t start = clock.ticks();
        if (c.arrival >= 0) port->inject_at(start + c.arrival, {0x01});
        EXPECT_EQ(await_input(10), c.expected) << c.what;
        EXPECT_EQ(clock.ticks() - start, c.ends_after) << c.what;
        clock.advance(5);
    }
}

TEST_F(ClockTest, AwaitInputEndsOnCarrierLoss) {
    port->hang_up_at(clock.ticks() + 300);
    const std::int64_t start = clock.ticks();
    EXPECT_FALSE(await_input(10));
    EXPECT_EQ(clock.ticks() - start, 300);
}

// A flush clears what is there, not a stream that keeps coming: reading
// until nothing came would eat the restarted stream it clears the way for.
TEST_F(ClockTest, FlushOnAStreamingLineDiscardsWhatWaitsAndReturns) {
    bool streaming = true;
    clock.on_tick([&] {
        if (streaming) port->inject(Bytes(40, 0x55));
    });
    port->inject(Bytes(300, 0xAA));
    const std::int64_t start = clock.ticks();
    EXPECT_EQ(flush_rx(), 0);
    streaming = false;
    EXPECT_LE(clock.ticks() - start, 2) << "a moment's look, no more";
    EXPECT_LE(port->rx_buffered(), 40u);
}

TEST_F(ClockTest, DriverErrorFromModemStatusCountsAsCarrier) {
    port->set_modem_error(-3);
    EXPECT_NE(carrier_present(), 0);
    const std::int64_t start = clock.ticks();
    EXPECT_EQ(get_char_timed(2), -1);
    EXPECT_EQ(clock.ticks() - start, 201) << "only the deadline ends the wait";
}

// ---- a stop signal ends every wait -----------------------------------------

// The waits of the line, each with the failure it gives on a time-out or a
// lost carrier.
class StopWaits : public ClockTest {
public:
    bool get_char() { return get_char_timed(30) == -1; }
    bool await() { return !await_input(10); }
    bool pause() {
        pause_hsec(3000);
        return true;
    }
    bool drain() {
        // A slow line with far more queued than leaves before the stop.
        port->line_rate = 1;
        const std::vector<std::uint8_t> out(5000, 0x55);
        current_port()->write_buffer(out.data(), static_cast<std::uint16_t>(out.size()));
        Line l = line();
        return drain_output(l, 6000) == Drain::stopped;
    }
    bool head() {
        port->inject({0x03, 0x00, 0x00});  // a head that stops short
        FrameHead h;
        return !frame_read_head(h);
    }
};

struct StopWaitCase {
    const char* what;
    bool (StopWaits::*wait)();
};

void PrintTo(const StopWaitCase& c, std::ostream* os) { *os << c.what; }

class StopWaitTest : public StopWaits, public ::testing::WithParamInterface<StopWaitCase> {};

TEST_P(StopWaitTest, EndsOnTheHundredthTheStopComesAndGivesItsFailure) {
    const std::int64_t start = clock.ticks();
    signal_at(start + 100, SIGTERM);
    EXPECT_TRUE((this->*GetParam().wait)());
    EXPECT_GE(clock.ticks() - start, 100) << "ended before the stop";
    EXPECT_LE(clock.ticks() - start, 101) << "went on waiting after the stop";
}

INSTANTIATE_TEST_SUITE_P(Waits, StopWaitTest,
                         ::testing::Values(StopWaitCase{"GetCharTimedOfThirtySeconds", &StopWaits::get_char},
                                           StopWaitCase{"AwaitInputOfTenSeconds", &StopWaits::await},
                                           StopWaitCase{"PauseOfThirtySeconds", &StopWaits::pause},
                                           StopWaitCase{"DrainOfASlowLine", &StopWaits::drain},
                                           StopWaitCase{"FrameHeadCutShort", &StopWaits::head}),
                         [](const auto& p) { return std::string(p.param.what); });

TEST_F(ClockTest, DrainBegunWhileAStopIsPendingStillLetsTheOutputLeave) {
    // The ending's own drain carries the frames that tell the far end.
    port->line_rate = 40;
    const std::vector<std::uint8_t> out(400, 0x55);
    current_port()->write_buffer(out.data(), static_cast<std::uint16_t>(out.size()));
    set_stop_signal(SIGTERM);
    Line l = line();
    EXPECT_EQ(drain_output(l, 6000), Drain::done);
    EXPECT_EQ(port->wire().size(), out.size());
}

TEST_F(ClockTest, OverallDrainLimitCountsFromTheStartEvenWhileBytesLeave) {
    // One byte a hundredth: never stalled, but slower than the limit.
    port->line_rate = 1;
    const std::vector<std::uint8_t> out(500, 0x55);
    current_port()->write_buffer(out.data(), static_cast<std::uint16_t>(out.size()));
    Line l = line();
    const std::int64_t start = clock.ticks();
    EXPECT_EQ(drain_output(l, 200, DrainLimit::overall), Drain::stalled);
    EXPECT_EQ(clock.ticks() - start, 200);
    EXPECT_EQ(drain_output(l, 200), Drain::done) << "progress extends the per-stall limit";
}

}  // namespace
}  // namespace qtrak::test

namespace qtrak::test {
namespace {

double msec(const timespec& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6; }

// The host sleep limit decides how often an idle wait wakes; these read the
// host clock but assert only on the limits computed, never on elapsed time.
TEST(HostSleepLimit, SleepsUntilTheWatchedDeadlineAndNoLonger) {
    Clock host(host_time_source());
    const double max_ms = MAX_SLEEP_HSEC * 10.0 + 0.5;
    {
        const Clock::Watch watch(host, host.now_hsec(3));
        const double near = msec(host.sleep_limit());
        EXPECT_LE(near, 30.5) << "a deadline three hundredths away";
        EXPECT_GT(near, 0.0);
    }
    {
        const Clock::Watch watch(host, host.now_hsec(1000));
        EXPECT_LE(msec(host.sleep_limit()), max_ms) << "never past the longest sleep";
        EXPECT_GT(msec(host.sleep_limit()), (MAX_SLEEP_HSEC - 1) * 10.0);
    }
    EXPECT_GT(msec(host.sleep_limit()), (MAX_SLEEP_HSEC - 1) * 10.0) << "nothing watched";
}

TEST(HostSleepLimit, ADueDeadlineWakesAtTheNextHundredthAndTheInnermostWatchCounts) {
    Clock host(host_time_source());
    const Clock::Watch outer(host, host.now_hsec(1000));
    {
        const Clock::Watch due(host, host.now_hsec(-1));
        EXPECT_LE(msec(host.sleep_limit()), 10.5) << "the loop that tests it wakes promptly";
    }
    EXPECT_GT(msec(host.sleep_limit()), (MAX_SLEEP_HSEC - 1) * 10.0) << "the outer watch again";
}

// A pause watches only its deadline and a stop signal, which ends a sleep
// by itself: it sleeps in long pieces, never past its deadline.
TEST(HostSleepLimit, APauseSleepsInLongPiecesUpToItsDeadline) {
    Clock host(host_time_source());
    {
        const Clock::Watch watch(host, host.now_hsec(1000));
        EXPECT_LE(msec(host.idle_limit()), IDLE_SLEEP_HSEC * 10.0 + 0.5) << "never past the longest";
        EXPECT_GT(msec(host.idle_limit()), (IDLE_SLEEP_HSEC - 1) * 10.0) << "not the line's short sleep";
    }
    {
        const Clock::Watch watch(host, host.now_hsec(3));
        EXPECT_LE(msec(host.idle_limit()), 30.5) << "a deadline three hundredths away";
        EXPECT_GT(msec(host.idle_limit()), 0.0);
    }
}

// The wall clock steps (summer time ends, an operator or NTP sets it);
// the monotonic clock goes on. No wait may stretch or shrink by it.
class ClockStepTest : public ProgramTest, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(ClockStepTest, WaitsAndDeadlinesIgnoreAStepOfTheWallClock) {
    const std::int64_t step = GetParam();
    const std::int32_t anchored = now_hsec(0);
    const std::int32_t deadline = now_hsec(500);
    clock.step_wall(step);
    clock.advance(200);
    EXPECT_EQ(now_hsec(0), anchored + 200) << "the value follows the monotonic clock";
    EXPECT_FALSE(deadline_passed(deadline));
    const std::int64_t start = clock.ticks();
    pause_hsec(300);
    EXPECT_EQ(clock.ticks() - start, 300);
    EXPECT_TRUE(deadline_passed(deadline));
    EXPECT_EQ(get_char_timed(2), -1);
    EXPECT_EQ(clock.ticks() - start, 300 + 201);
}

INSTANTIATE_TEST_SUITE_P(Steps, ClockStepTest,
                         ::testing::Values(-360'000,  // summer time ends: an hour back
                                           360'000,   // it begins: an hour on
                                           -3'000, 8'640'000),  // set back, a day on
                         [](const auto& p) {
                             return (p.param < 0 ? "Back" : "On") +
                                    std::to_string(p.param < 0 ? -p.param : p.param);
                         });

TEST_F(ClockTest, TheValueIsAnchoredOnceToTheLocalTime) {
    clock.set(VirtualClock::at(5, 9, 30, 0, 0));
    EXPECT_EQ(now_hsec(0), hsec_of(LocalTime{5, 9, 30, 0, 0}));
    clock.step_wall(-360'000);  // an hour back after the anchor
    clock.advance(100);
    EXPECT_EQ(now_hsec(0), hsec_of(LocalTime{5, 9, 30, 1, 0}));
    // A second run on the stepped clock anchors to the local time it finds.
    Clock later(clock);
    EXPECT_EQ(later.now_hsec(0), hsec_of(LocalTime{5, 8, 30, 1, 0}));
}

}  // namespace
}  // namespace qtrak::test
