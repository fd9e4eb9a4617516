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

namespace qtrak::test {
namespace {

constexpr std::int64_t MS = 1'000'000;

// A pty paced at `rate` bit/s whose far end takes exactly that: it is
// offered bytes every 20 ms and, once full, takes what drained.
struct PacedPty {
    explicit PacedPty(std::int64_t rate) : pacer(TxPacer::Queue::hidden) { pacer.set_line_rate(rate); }

    // Hands what the pacer allows, at most `offer`; the kernel refuses once
    // it holds `capacity`. Returns what was handed.
    std::size_t step(std::size_t offer, double drained_per_step, double capacity) {
        held = std::max(0.0, held - drained_per_step);
        now += 20 * MS;
        std::size_t allow = pacer.allowance(now, 0, offer);
        if (allow > offer) allow = offer;
        const double room = capacity - held;
        const auto taken = static_cast<std::size_t>(std::min<double>(static_cast<double>(allow), room));
        held += static_cast<double>(taken);
        pacer.handed(now, taken, taken < allow);
        return taken;
    }

    TxPacer pacer;
    std::int64_t now = 0;
    double held = 0;  // what the real kernel and reader hold
};

TEST(TxPacer, ATtyIsNeverHeldBack) {
    TxPacer pacer(TxPacer::Queue::flushable);
    pacer.handed(0, 100000, true);
    EXPECT_EQ(pacer.allowance(MS, 0, 8192), TxPacer::UNBOUNDED);
}

struct PtyCase {
    const char* name;
    std::int64_t rate;        // bit/s, the line's own
    double drain_factor;      // how much faster than its rate the far end takes
    bool paced;               // held to the bound once full
};

void PrintTo(const PtyCase& c, std::ostream* os) { *os << c.name; }

class PacedPtyTest : public ::testing::TestWithParam<PtyCase> {};

TEST_P(PacedPtyTest, APtyThatFillsAtItsRateIsHeldToTheBoundAFastOneNever) {
    const PtyCase& c = GetParam();
    PacedPty line(c.rate);
    const double per_step = static_cast<double>(c.rate) / 10 * 0.020 * c.drain_factor;
    const double capacity = 24 * 1024;
    std::size_t handed = 0;
    // A minute of a sender that always has a block waiting.
    for (int i = 0; i < 3000; ++i) handed += line.step(8192, per_step, capacity);
    EXPECT_EQ(line.pacer.pacing(), c.paced);
    const double line_bytes = per_step * 3000;
    if (c.paced) {
        // A quarter of a second at the rate, or the floor, and a little
        // creep of the model's margin; and the line never ran dry.
        const double bound = std::max<double>(static_cast<double>(TxPacer::IN_FLIGHT_FLOOR),
                                              static_cast<double>(c.rate) / 10 / 4);
        EXPECT_LE(line.held, bound * 1.1 + 0.01 * line_bytes) << "in flight at the end";
        EXPECT_GT(line.held, 0) << "the line ran dry";
        EXPECT_GE(static_cast<double>(handed), line_bytes - capacity);
    } else {
        EXPECT_EQ(line.pacer.allowance(line.now, 0, 8192), TxPacer::UNBOUNDED);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pty, PacedPtyTest,
    ::testing::Values(PtyCase{"At9600", 9600, 1.0, true}, PtyCase{"At38400", 38400, 1.0, true},
                      PtyCase{"At115200", 115200, 1.0, true},
                      // An unpaced pty that calls itself 115200.
                      PtyCase{"UnpacedPty", 115200, 500.0, false}),
    [](const ::testing::TestParamInfo<PtyCase>& p) { return std::string(p.param.name); });

TEST(TxPacer, APtyThatNeverRefusesBeyondWhatAnyPtyHoldsIsFast) {
    PacedPty line(38400);
    for (int i = 0; i < 100; ++i) line.step(8192, 1e9, 1e12);
    EXPECT_FALSE(line.pacer.pacing());
    EXPECT_EQ(line.pacer.allowance(line.now, 0, 8192), TxPacer::UNBOUNDED);
}

TEST(TxPacer, APtyWithoutARateIsNotHeldBack) {
    TxPacer pacer(TxPacer::Queue::hidden);
    pacer.set_line_rate(0);
    pacer.handed(0, 30000, true);
    pacer.handed(2'000 * MS, 0, true);
    EXPECT_EQ(pacer.allowance(2'001 * MS, 0, 8192), TxPacer::UNBOUNDED);
}

TEST(TxPacer, AFlushLeavesOnlyWhatAPtyKeepsInTheModel) {
    PacedPty line(9600);
    for (int i = 0; i < 100; ++i) line.step(8192, 19.2, 24 * 1024);
    ASSERT_TRUE(line.pacer.pacing());
    ASSERT_GT(line.pacer.modelled(), TxPacer::PTY_UNFLUSHED_BYTES + 1024);
    line.pacer.cleared(line.now);
    EXPECT_LE(line.pacer.modelled(), TxPacer::PTY_UNFLUSHED_BYTES + 1024);
}

// A socket whose kernel queue drains `rate` bytes a second; the port looks
// at it every 5 ms.
TEST(TxPacer, AVisibleQueueIsHeldToAQuarterSecondAtItsMeasuredRate) {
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
        const double bound = std::max(static_cast<double>(TxPacer::IN_FLIGHT_FLOOR), rate / 4);
        EXPECT_LE(most, bound * 1.1) << rate;
        EXPECT_GT(queued, 0) << "the line ran dry at " << rate;
    }
}

TEST(TxPacer, AVisibleQueueThatRunsDryWhileHeldBackGrowsTheBound) {
    TxPacer pacer(TxPacer::Queue::visible);
    ASSERT_EQ(pacer.allowance(0, 0, 65536), TxPacer::IN_FLIGHT_FLOOR);
    pacer.handed(0, TxPacer::IN_FLIGHT_FLOOR, false);
    // All of it left within a millisecond: the line is fast.
    const std::size_t next = pacer.allowance(MS, 0, 65536);
    EXPECT_GT(next, 100 * TxPacer::IN_FLIGHT_FLOOR);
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
            port->write_buffer(block.data(), 8192);
            taken += port->last_count;
        }
        EXPECT_GE(taken, static_cast<std::size_t>(TX_BUFFER_SIZE));
        port->clear_tx();
        std::size_t reached = 0;
        std::uint8_t buf[4096];
        for (ssize_t n; (n = read(fds[1], buf, sizeof buf)) > 0;) reached += static_cast<std::size_t>(n);
        EXPECT_GT(reached, 0u);
        EXPECT_LE(reached, TxPacer::IN_FLIGHT_FLOOR);
        port->close_port();
    }
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
}  // namespace qtrak::test
