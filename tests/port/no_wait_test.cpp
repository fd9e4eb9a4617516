// Looks at the line that must not wait: flush_rx takes only what has
// arrived, and rx_ready answers at once, so that a busy line cannot hold a
// flush for ever and a stream that can move bytes never sleeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "port/open_port.h"
#include "port/serial_port.h"
#include "support/sim_line.h"
#include "support/virtual_clock.h"

namespace qtrak::test {
namespace {

TEST(FlushRx, TakesWhatHasArrivedAndEndsOnALineThatKeepsSending) {
    VirtualClock clock;
    SimLine line(clock);
    vline::VirtualPort port(line);
    line.line_rate = 0;
    // The far end sends a byte every hundredth, for ever.
    clock.on_tick([&] { line.inject(std::vector<std::uint8_t>{0x55}); });
    line.inject(std::vector<std::uint8_t>(500, 0xAA));
    const std::int64_t start = clock.ticks();
    EXPECT_EQ(flush_rx(port), 0);
    EXPECT_EQ(clock.ticks(), start) << "the flush waited for more";
    EXPECT_EQ(line.rx_buffered(), 0u);
    clock.advance(3);
    EXPECT_EQ(line.rx_buffered(), 3u) << "what came after the flush is kept";
}

TEST(RxReady, AnswersWithoutWaitingWhereRxWaitingWaits) {
    VirtualClock clock;
    SimLine line(clock);
    vline::VirtualPort port(line);
    const std::int64_t start = clock.ticks();
    EXPECT_EQ(port.rx_ready(), 0);
    EXPECT_EQ(clock.ticks(), start);
    EXPECT_EQ(port.rx_waiting(), 0);
    EXPECT_EQ(clock.ticks(), start + 1) << "rx_waiting idles a moment, as a host port sleeps";
}

long voluntary_switches() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return use.ru_nvcsw;
}

class SocketLook : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        port = open_host_port("fd:" + std::to_string(fds[0]), 0);
        ASSERT_NE(port, nullptr);
    }
    void TearDown() override {
        if (port) port->close_port();
        port.reset();
        close(fds[0]);
        close(fds[1]);
    }
    std::size_t far_read() {
        std::size_t got = 0;
        std::uint8_t buf[4096];
        for (ssize_t n; (n = read(fds[1], buf, sizeof buf)) > 0;) got += static_cast<std::size_t>(n);
        return got;
    }

    int fds[2] = {-1, -1};
    std::unique_ptr<SerialPort> port;
};

// A sleep in ppoll is a voluntary switch; a look that answers at once makes
// none. A few may come from elsewhere, so the bounds are wide apart.
TEST_F(SocketLook, AnEmptyLineIsLookedAtWithoutSleeping) {
    const long before = voluntary_switches();
    for (int i = 0; i < 300; ++i) ASSERT_EQ(port->rx_ready(), 0);
    EXPECT_LT(voluntary_switches() - before, 30);

    const long sleeping = voluntary_switches();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(port->rx_waiting(), 0);
    EXPECT_GE(voluntary_switches() - sleeping, 10) << "rx_waiting no longer sleeps: the measure is off";
}

TEST_F(SocketLook, AStreamThatCanMoveBytesNeverSleeps) {
    std::vector<std::uint8_t> block(512, 'D');
    std::size_t reached = 0;
    const long before = voluntary_switches();
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(port->write_buffer(block.data(), 512), 0);
        ASSERT_EQ(port->rx_ready(), 0);
        reached += far_read();
    }
    EXPECT_LT(voluntary_switches() - before, 30);
    for (int i = 0; i < 1000 && reached < 300 * 512; ++i) {
        port->tx_pending();
        reached += far_read();
    }
    EXPECT_EQ(reached, 300u * 512);
}

}  // namespace
}  // namespace qtrak::test
