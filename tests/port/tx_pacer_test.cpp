// The in-flight bound: what a port may hand to a kernel queue that clear_tx
// cannot empty. The pacer on virtual nanoseconds, then the bound on a real
// socket whose far end does not read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "port/fd_port.h"
#include "port/open_port.h"
#include "port/tx_pacer.h"
#include "support/pty.h"

namespace qtrak::test {
namespace {

constexpr std::int64_t MS = 1'000'000;

// A pty paced at `rate` bit/s whose far end takes exactly that: it is
// offered bytes every 20 ms and refuses what would take it past
// `capacity`.
struct PacedPty {
    explicit PacedPty(std::int64_t rate, double drain_factor = 1.0, double holds = 24 * 1024)
        : pacer(TxPacer::Queue::hidden),
          per_step(static_cast<double>(rate) / 10 * 0.020 * drain_factor),
          capacity(holds) {
        pacer.set_line_rate(rate);
    }

    // Hands what the pacer allows, at most `offer`. Returns what was taken.
    std::size_t step(std::size_t offer) {
        held = std::max(0.0, held - per_step);
        now += 20 * MS;
        std::size_t allow = pacer.allowance(now, 0, offer);
        if (allow > offer) allow = offer;
        const double room = capacity - held;
        const auto taken = static_cast<std::size_t>(std::min<double>(static_cast<double>(allow), room));
        held += static_cast<double>(taken);
        pacer.handed(now, taken, taken < allow);
        most = std::max(most, held);
        return taken;
    }

    TxPacer pacer;
    double per_step;
    double capacity;
    std::int64_t now = 0;
    double held = 0;  // what the real kernel and reader hold
    double most = 0;
};

TEST(TxPacer, ATtyIsNeverHeldBack) {
    TxPacer pacer(TxPacer::Queue::flushable);
    pacer.handed(0, 100000, true);
    EXPECT_EQ(pacer.allowance(MS, 0, 8192), TxPacer::UNBOUNDED);
}

struct PtyCase {
    const char* name;
    std::int64_t rate;  // bit/s, the line's own
};

void PrintTo(const PtyCase& c, std::ostream* os) { *os << c.name; }

class PacedPtyTest : public ::testing::TestWithParam<PtyCase> {};

// From the first byte, not once the queue has filled; and a sender that
// always has a block waiting keeps the line busy.
TEST_P(PacedPtyTest, APtyIsHeldToTheBoundFromTheFirstByteAndNeverRunsDry) {
    const PtyCase& c = GetParam();
    PacedPty line(c.rate);
    const double byte_rate = static_cast<double>(c.rate) / 10;
    std::size_t handed = line.step(8192);
    const double first = std::max<double>(TxPacer::IN_FLIGHT_FLOOR,
                                          byte_rate * static_cast<double>(TxPacer::HIDDEN_IN_FLIGHT_START_NS) / 1e9);
    EXPECT_LE(line.held, first * 1.05) << "the first write";

    bool dry = false;
    // Up to twenty seconds, below the clean stretch that lets a pty fill.
    const int steps = std::min(1000, static_cast<int>(0.9 * TxPacer::PROBE_CLEAN_BYTES / line.per_step));
    for (int i = 1; i < steps; ++i) {
        handed += line.step(8192);
        if (i > 5 && line.held <= 0) dry = true;
        // The model drains at the line's rate: what is in flight never
        // creeps past the bound, however long the line runs.
        EXPECT_LE(line.held, static_cast<double>(line.pacer.bound(line.now)) * 1.05) << "step " << i;
    }
    EXPECT_TRUE(line.pacer.pacing());
    EXPECT_FALSE(dry) << "the line ran dry";
    EXPECT_GE(static_cast<double>(handed), line.per_step * (steps - 5));
    // A clean line is let hold more, and the port wakes less.
    EXPECT_GT(line.pacer.bound_ns(line.now), 2 * TxPacer::HIDDEN_IN_FLIGHT_MIN_NS);
}

INSTANTIATE_TEST_SUITE_P(Pty, PacedPtyTest,
                         ::testing::Values(PtyCase{"At2400", 2400}, PtyCase{"At9600", 9600},
                                           PtyCase{"At38400", 38400}, PtyCase{"At115200", 115200}),
                         [](const ::testing::TestParamInfo<PtyCase>& p) { return std::string(p.param.name); });

// Topped up at the margin: what a clean start hands at each top-up is
// three quarters of the bound's rule, as if it were topped up at a quarter,
// but only the margin is left in the queue when it is.
TEST(TxPacer, APtyIsToppedUpOnlyWhenDownToTheMarginAndAsMuchAsFromAQuarter) {
    PacedPty line(38400);
    const double byte_rate = 3840;
    const double margin = byte_rate * static_cast<double>(TxPacer::TOP_UP_LEFT_NS) / 1e9;
    double before = 0;
    int top_ups = 0;
    // Clean, below the stretch that lets a pty fill (20 ms a step).
    const int steps = static_cast<int>(0.9 * TxPacer::PROBE_CLEAN_BYTES / line.per_step);
    double carried = 0;
    for (int i = 0; i < steps; ++i) {
        const double held = std::max(0.0, line.held - line.per_step);
        const std::size_t taken = line.step(8192);
        carried += static_cast<double>(taken);
        if (taken > 0 && i > 0) {
            ++top_ups;
            EXPECT_LE(held, margin + line.per_step) << "step " << i;
            before = held;
        }
    }
    EXPECT_GT(top_ups, 0);
    // The rule's bound by then: the start and what the clean bytes add.
    const double rule = byte_rate * (static_cast<double>(TxPacer::HIDDEN_IN_FLIGHT_START_NS) / 1e9 +
                                     carried / TxPacer::HIDDEN_CLEAN_BYTES_A_SECOND);
    const double handed = static_cast<double>(line.pacer.bound(line.now)) - before;
    // Within a step: the queue is looked at every 20 ms, so it is topped
    // up from a little under the margin.
    EXPECT_NEAR(handed, rule * (1 - TxPacer::TOP_UP_SHARE), 0.05 * rule + line.per_step);
}

TEST(TxPacer, ARestartBringsTheBoundBackDownAndItGrowsMoreSlowlyAfter) {
    PacedPty line(38400);
    for (int i = 0; i < 1400; ++i) line.step(8192);  // 28 s, clean
    // Long enough clean, the bound's rule reaches its top; less the share
    // a top-up at the margin does not wait for.
    const auto most = static_cast<std::int64_t>(
        TxPacer::HIDDEN_IN_FLIGHT_MAX_NS -
        (TxPacer::TOP_UP_SHARE * TxPacer::HIDDEN_IN_FLIGHT_MAX_NS - TxPacer::TOP_UP_LEFT_NS));
    EXPECT_LT(line.pacer.bound_ns(line.now), most);
    // It grows with what the line carries clean, not with the time.
    EXPECT_EQ(line.pacer.bound_ns(line.now + 120'000 * MS), line.pacer.bound_ns(line.now));
    for (int i = 0; i < 8000; ++i) line.step(8192);  // 160 s more
    ASSERT_EQ(line.pacer.bound_ns(line.now), most);
    line.pacer.cleared(line.now, 100);
    EXPECT_EQ(line.pacer.restarts(), 1);
    EXPECT_EQ(line.pacer.bound_ns(line.now), TxPacer::HIDDEN_IN_FLIGHT_MIN_NS);
    for (int i = 0; i < 100; ++i) line.step(8192);  // 2 s
    EXPECT_LT(line.pacer.bound_ns(line.now), 2 * TxPacer::HIDDEN_IN_FLIGHT_MIN_NS);
    for (int i = 0; i < 3000; ++i) line.step(8192);
    EXPECT_EQ(line.pacer.bound_ns(line.now), TxPacer::HIDDEN_IN_FLIGHT_MAX_NOISY_NS);
    // A clear with nothing held or in flight (a stream that begins) is no
    // restart.
    PacedPty idle(38400);
    idle.step(100);
    idle.now += 1000 * MS;
    idle.pacer.cleared(idle.now, 0);
    EXPECT_EQ(idle.pacer.restarts(), 0);
}

// The far end answers a header-sized message: a pty that drains far faster
// than its rate answers before the model says it could have the message. A
// byte or two right behind the message is no answer: the second of a pair
// of ready bytes, delivered a moment late, comes there.
TEST(TxPacer, AnEarlyAnswerLetsAPtyFillAndAFastOneIsThenNotHeldBack) {
    struct Case {
        const char* name;
        std::size_t stray;  // bytes heard at once, before the answer
        std::int64_t answer_after_ns;
        bool fast;
    };
    // 40 bytes and a 13-byte answer take 4.6 ms at 115200 bit/s.
    for (const Case& c : {Case{"answered at once", 0, MS / 2, true},
                          Case{"answered within 4 ms", 0, 4 * MS, true},
                          Case{"answered after both line times", 0, 5 * MS, false},
                          Case{"a stray byte at once, answered after both", 1, 5 * MS, false},
                          Case{"answered at once in two pieces", 4, MS / 2, true}}) {
        PacedPty line(115200, 1000.0, 1e12);
        line.pacer.allowance(line.now, 0, 40);
        line.pacer.handed(line.now, 40, false);
        if (c.stray > 0) line.pacer.heard(line.now + MS / 4, c.stray, true);
        line.now += c.answer_after_ns;
        line.pacer.heard(line.now, 13, true);
        // The stream begins: the port's buffer was empty, the message
        // answered. No restart, and the fill goes on.
        line.pacer.cleared(line.now, 0);
        EXPECT_EQ(line.pacer.restarts(), 0) << c.name;
        for (int i = 0; i < 100; ++i) line.step(65536);
        EXPECT_EQ(line.pacer.fast(), c.fast) << c.name;
        EXPECT_EQ(line.pacer.allowance(line.now, 0, 8192) == TxPacer::UNBOUNDED, c.fast) << c.name;
    }
}

// The end of a file: a block and FRAME_EOF, all handed, answered at once by
// a pty that drains far faster than its rate; and a restart request from
// the middle of a stream on a line at its rate, which comes while the
// port still holds the rest.
TEST(TxPacer, AnAnswerToAllThatWasHandedTellsAFastPtyARequestMidStreamDoesNot) {
    PacedPty fast(115200, 1000.0, 1e12);
    fast.step(1500);
    fast.pacer.heard(fast.now + MS, 26, true);
    for (int i = 0; i < 100; ++i) fast.step(65536);
    EXPECT_TRUE(fast.pacer.fast());

    PacedPty paced(38400);
    for (int i = 0; i < 3; ++i) paced.step(8192);
    paced.pacer.heard(paced.now + MS, 13, false);
    EXPECT_TRUE(paced.pacer.pacing());
    for (int i = 0; i < 100; ++i) paced.step(8192);
    EXPECT_LE(paced.most, static_cast<double>(paced.pacer.bound(paced.now)) * 1.1);
}

// The clean stretch is what the line carried: a few seconds at 115200
// bit/s, far longer at 9600.
TEST(TxPacer, AfterALongCleanStretchAPtyFillsOnceAndIsPacedAgainIfItTakesItsRate) {
    for (const std::int64_t rate : {9600, 38400, 115200}) {
        PacedPty line(rate);
        double handed = 0;
        while (handed < 0.95 * TxPacer::PROBE_CLEAN_BYTES) handed += static_cast<double>(line.step(8192));
        const double before = line.most;
        EXPECT_LE(before, static_cast<double>(line.pacer.bound(line.now)) * 1.05) << rate << ": not yet";
        for (int i = 0; i < 600; ++i) line.step(8192);  // 12 s more
        EXPECT_TRUE(line.pacer.pacing()) << rate << ": paced again once the fill showed its rate";
        EXPECT_GT(line.most, before * 2) << rate << ": it was let fill";
        EXPECT_NEAR(line.most, line.capacity, line.capacity * 0.05) << rate;
        // It has shown what it is: no second fill, once what it held has
        // drained.
        const double filled = line.most;
        for (int i = 0; i < static_cast<int>(filled / line.per_step); ++i) line.step(8192);
        line.most = 0;
        for (int i = 0; i < 3000; ++i) line.step(8192);
        EXPECT_LE(line.most, static_cast<double>(line.pacer.bound(line.now)) * 1.05) << rate;
        EXPECT_LT(line.most, filled / 2) << rate;
    }
}

// A header answered at the line's rate: at 38400 bit/s that exchange takes
// longer than a busy machine's round trip, so a fast pty would have
// answered early, and the pty is let fill only after a far longer clean
// stretch; at 115200 bit/s it tells nothing, and the fill comes at the
// usual stretch.
TEST(TxPacer, AnAnswerAtTheRateThatTellsPutsOffTheFill) {
    struct Case {
        std::int64_t rate;
        double stretch;  // clean bytes before the fill
    };
    for (const Case& c : {Case{38400, TxPacer::PROBE_CLEAN_TOLD_BYTES}, Case{115200, TxPacer::PROBE_CLEAN_BYTES}}) {
        PacedPty line(c.rate);
        line.pacer.allowance(line.now, 0, 41);
        line.pacer.handed(line.now, 41, false);
        // Just after the line time of 41 + 14 bytes at the rate.
        line.now += static_cast<std::int64_t>(55 * 10 * 1e9 / static_cast<double>(c.rate)) + MS;
        line.pacer.heard(line.now, 14, true);
        line.pacer.cleared(line.now, 0);
        ASSERT_TRUE(line.pacer.pacing()) << c.rate;
        double handed = 0;
        while (handed < 0.95 * c.stretch) handed += static_cast<double>(line.step(8192));
        EXPECT_LE(line.most, static_cast<double>(line.pacer.bound(line.now)) * 1.05) << c.rate << ": not yet";
        for (int i = 0; i < 600; ++i) line.step(8192);  // 12 s more
        EXPECT_NEAR(line.most, line.capacity, line.capacity * 0.05) << c.rate << ": let fill";
    }
}

// A fast pty whose far end answered too late to tell (a busy machine's
// round trip at 115200 bit/s) is paced at its rate only until the clean
// stretch: it fills, and is then not held back, whether it never refuses
// or refuses now and then and takes far more than its rate. A restart
// before the stretch is over keeps it paced.
TEST(TxPacer, AFastPtyTakenForOneAtItsRateIsFoundFastAfterTheCleanStretch) {
    struct Case {
        const char* name;
        double drain_factor;
        double holds;
        bool restart;
        bool fast;
    };
    for (const Case& c : {Case{"never refuses", 1000.0, 1e12, false, true},
                          Case{"refuses, drains fast", 100.0, 24 * 1024, false, true},
                          Case{"a restart first", 1000.0, 1e12, true, false}}) {
        PacedPty line(115200, c.drain_factor, c.holds);
        line.pacer.allowance(line.now, 0, 41);
        line.pacer.handed(line.now, 41, false);
        line.now += 8 * MS;  // later than 41 + 14 bytes at the rate
        line.pacer.heard(line.now, 14, true);
        line.pacer.cleared(line.now, 0);
        ASSERT_TRUE(line.pacer.pacing()) << c.name;
        double handed = 0;
        int steps = 0;
        while (handed < 0.5 * TxPacer::PROBE_CLEAN_BYTES) {
            handed += static_cast<double>(line.step(65536));
            ++steps;
        }
        if (c.restart) line.pacer.cleared(line.now, 4096);
        for (int i = 0; i < 400; ++i) line.step(65536);  // 8 s more
        EXPECT_EQ(line.pacer.fast(), c.fast) << c.name;
        EXPECT_EQ(line.pacer.allowance(line.now, 0, 8192) == TxPacer::UNBOUNDED, c.fast) << c.name;
    }
}

TEST(TxPacer, APtyThatTakesLessThanItsRateIsMeasuredOnceFullAndPacedAtWhatItTakes) {
    // Told 38400, it drains at 33600: the model gains on it until the
    // kernel refuses.
    PacedPty line(38400, 33600.0 / 38400, 16 * 1024);
    for (int i = 0; i < 1400; ++i) line.step(8192);
    EXPECT_TRUE(line.pacer.pacing());
    EXPECT_FALSE(line.pacer.fast());
}

TEST(TxPacer, APtyWithoutARateIsNotHeldBack) {
    TxPacer pacer(TxPacer::Queue::hidden);
    pacer.set_line_rate(0);
    pacer.handed(0, 30000, true);
    pacer.handed(2'000 * MS, 0, true);
    EXPECT_EQ(pacer.allowance(2'001 * MS, 0, 8192), TxPacer::UNBOUNDED);
}

TEST(TxPacer, AFlushLeavesOnlyWhatAPtyKeepsInTheModel) {
    // Let fill (an early answer), found paced at its rate, then flushed.
    PacedPty line(9600);
    line.pacer.allowance(line.now, 0, 40);
    line.pacer.handed(line.now, 40, false);
    line.held = 40;
    line.pacer.heard(line.now + MS, 13, true);
    for (int i = 0; i < 60; ++i) line.step(8192);
    ASSERT_TRUE(line.pacer.pacing());
    ASSERT_GT(line.pacer.modelled(), TxPacer::PTY_UNFLUSHED_BYTES + 1024);
    const auto bound = static_cast<double>(line.pacer.bound(line.now));
    line.pacer.cleared(line.now, 0);
    EXPECT_LE(line.pacer.modelled(), TxPacer::PTY_UNFLUSHED_BYTES + bound);
}

// After a restart the sender waits for what it can no longer take back; a
// pty never says, so the model does, draining at the line's rate from what
// it held at the clear. Where nothing is modelled there is nothing to say.
TEST(TxPacer, WhatAPtyStillHoldsAfterAClearIsTheModelDrainingAtTheLineRate) {
    PacedPty line(9600);
    for (int i = 0; i < 50; ++i) line.step(8192);
    line.pacer.cleared(line.now, 4096);
    const double left = line.pacer.in_flight(line.now);
    ASSERT_GT(left, 0);
    EXPECT_NEAR(left, line.held, 0.1 * static_cast<double>(line.pacer.bound(line.now)) + 1);
    const double drain_ns = left / 960 * 1e9;
    EXPECT_NEAR(line.pacer.in_flight(line.now + static_cast<std::int64_t>(drain_ns / 2)), left / 2, 1);
    EXPECT_EQ(line.pacer.in_flight(line.now + static_cast<std::int64_t>(drain_ns) + MS), 0);

    // Let fill, it says what it was handed, drained at the rate, as a
    // paced one does: a restart waits for that.
    PacedPty filling(9600);
    filling.pacer.allowance(filling.now, 0, 40);
    filling.pacer.handed(filling.now, 40, false);
    filling.pacer.heard(filling.now + MS, 13, true);
    ASSERT_FALSE(filling.pacer.pacing());
    filling.pacer.handed(filling.now + MS, 4096, false);
    EXPECT_NEAR(filling.pacer.in_flight(filling.now + MS), 4096 + 40, 2);
    EXPECT_NEAR(filling.pacer.in_flight(filling.now + 1001 * MS), 4096 + 40 - 960, 2);

    TxPacer tty(TxPacer::Queue::flushable);
    TxPacer socket(TxPacer::Queue::visible);
    TxPacer no_rate(TxPacer::Queue::hidden);
    for (TxPacer* pacer : {&tty, &socket, &no_rate}) {
        pacer->allowance(0, 0, 8192);
        pacer->handed(0, 1024, false);
        EXPECT_LT(pacer->in_flight(MS), 0);
    }
}

// A socket whose kernel queue drains `rate` bytes a second; the port looks
// at it every 5 ms.
TEST(TxPacer, AVisibleQueueIsHeldToTheBoundAtItsMeasuredRate) {
    for (const double rate : {4'000.0, 400'000.0}) {
        TxPacer pacer(TxPacer::Queue::visible);
        double queued = 0;
        std::int64_t now = 0;
        double most = 0;
        for (int i = 0; i < 2000; ++i) {
            now += 5 * MS;
            queued = std::max(0.0, queued - rate * 0.005);
            std::size_t allow = pacer.allowance(now, static_cast<std::int64_t>(queued), 65536);
            if (allow > 65536) allow = 65536;
            queued += static_cast<double>(allow);
            pacer.handed(now, allow, false);
            if (i > 1000) most = std::max(most, queued);
        }
        EXPECT_NEAR(pacer.rate(), rate, rate * 0.1) << rate;
        EXPECT_LE(most, static_cast<double>(pacer.bound(now)) * 1.1) << rate;
        EXPECT_GT(queued, 0) << "the line ran dry at " << rate;
    }
}

TEST(TxPacer, AVisibleQueueThatRunsDryWhileHeldBackGrowsTheBound) {
    TxPacer pacer(TxPacer::Queue::visible);
    ASSERT_EQ(pacer.allowance(0, 0, 65536), TxPacer::UNKNOWN_RATE_FLOOR);
    pacer.handed(0, TxPacer::UNKNOWN_RATE_FLOOR, false);
    // All of it left within a millisecond: the line is fast.
    const std::size_t next = pacer.allowance(MS, 0, 65536);
    EXPECT_GT(next, 100 * TxPacer::UNKNOWN_RATE_FLOOR);
}

// ---- on a socket ----------------------------------------------------------

TEST(TxPacerOnASocket, AFarEndThatDoesNotReadGetsNoMoreThanTheFloorAfterAClear) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    {
        std::unique_ptr<SerialPort> port = open_host_port("fd:" + std::to_string(fds[0]), 0);
        ASSERT_NE(port, nullptr);
        auto* line = dynamic_cast<FdPort*>(port.get());
        ASSERT_NE(line, nullptr);
        ASSERT_EQ(line->pacer().queue(), TxPacer::Queue::visible);
        // Far more than the port's buffer; it takes what fits and no more.
        std::vector<std::uint8_t> block(8192, 'A');
        std::size_t taken = 0;
        for (int i = 0; i < 8; ++i) {
            taken += port->write_buffer(block.data(), 8192).count;
        }
        EXPECT_GE(taken, static_cast<std::size_t>(TX_BUFFER_SIZE));
        port->clear_tx();
        std::size_t reached = 0;
        std::uint8_t buf[4096];
        for (ssize_t n; (n = read(fds[1], buf, sizeof buf)) > 0;) reached += static_cast<std::size_t>(n);
        EXPECT_GT(reached, 0u);
        EXPECT_LE(reached, TxPacer::UNKNOWN_RATE_FLOOR);
        port->close_port();
    }
    close(fds[0]);
    close(fds[1]);
}

// What the port can no longer take back after a clear: what the kernel
// holds where it counts it (a socket, until its far end reads), else what
// the pacer models (a pty, whose far end read it all at once).
TEST(TxPacerOnASocket, AfterAClearWhatIsInFlightIsTheKernelsCountOrOnAPtyTheModel) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::vector<std::uint8_t> block(8192, 'A');
    {
        std::unique_ptr<SerialPort> port = open_host_port("fd:" + std::to_string(fds[0]), 0);
        ASSERT_NE(port, nullptr);
        port->write_buffer(block.data(), 8192);
        port->clear_tx();
        EXPECT_GT(port->tx_in_flight(), 0);
        std::uint8_t buf[4096];
        while (read(fds[1], buf, sizeof buf) > 0) {
        }
        EXPECT_EQ(port->tx_in_flight(), 0) << "the far end has it all";
        port->close_port();
    }
    close(fds[0]);
    close(fds[1]);

    Pty pty{Pty::Master::nonblocking, Pty::Slave::by_path};
    ASSERT_TRUE(pty.ok());
    // 120 bytes a second: the first write's bound is half a second of line.
    std::unique_ptr<SerialPort> port = open_host_port(pty.slave_path(), 1200);
    ASSERT_NE(port, nullptr);
    port->write_buffer(block.data(), 8192);
    const std::size_t handed = pty.take().size();
    ASSERT_GT(handed, 0u);
    port->clear_tx();
    EXPECT_EQ(port->tx_pending(), 0) << "the far end has read it all";
    const std::int32_t in_flight = port->tx_in_flight();
    EXPECT_GT(in_flight, 0);
    EXPECT_LE(in_flight, static_cast<std::int32_t>(handed));
    port->close_port();
}

// ---- on a pty ---------------------------------------------------------------

// However the pty is reached, the first write of a stream goes out held to
// the bound, not once the pty has filled.
TEST(TxPacerOnAPty, EveryWayOfReachingAPtyIsPacedFromTheFirstByte) {
    for (const bool by_path : {true, false}) {
        Pty pty{Pty::Master::nonblocking, by_path ? Pty::Slave::by_path : Pty::Slave::opened};
        ASSERT_TRUE(pty.ok());
        if (!by_path) {
            ASSERT_TRUE(pty.make_raw());
        }
        std::unique_ptr<SerialPort> port =
            open_host_port(by_path ? pty.slave_path() : "fd:" + std::to_string(pty.slave()), 38400);
        ASSERT_NE(port, nullptr);
        auto* line = dynamic_cast<FdPort*>(port.get());
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->pacer().queue(), TxPacer::Queue::hidden);
        std::vector<std::uint8_t> block(8192, 'A');
        EXPECT_EQ(port->write_buffer(block.data(), 8192).count, 8192) << "the port's own buffer takes the block";
        const std::size_t first = pty.take().size();
        EXPECT_GT(first, 0u);
        // Three tenths of a second at 38400 bit/s.
        EXPECT_LE(first, 1152u) << (by_path ? "by path" : "fd:N");
        port->close_port();
    }
}

}  // namespace
}  // namespace qtrak::test
