// The host port contract on real descriptors: a pty pair (the slave opened
// by path through the termios backend), standard input and output moved
// onto a pty, and a socket pair handed over as "fd:N".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/signals.h"
#include "port/clock.h"
#include "port/fd_port.h"
#include "port/open_port.h"
#include "port/serial_port.h"
#include "port/stream_port.h"
#include "port/termios2_rate.h"
#include "host/exit.h"
#include "session/run.h"
#include "support/port_results.h"
#include "support/pty.h"

namespace qtrak::test {
namespace {

// Enough calls of a waiting operation (each waits at most a hundredth)
// for a pty or a socket to pass bytes along; the bound only keeps a broken
// port from hanging the test.
constexpr int SETTLE_PASSES = 2000;

// Bytes step by 7, and 7 shares no factor with 256, so any 256 in a row are all different and a
// lost or swapped byte shows. `from` continues one long sequence: pattern(3) is 3, 10, 17 and
// pattern(2, 1) is 10, 17, so pieces made at successive offsets join into pattern(total).
std::vector<std::uint8_t> pattern(std::size_t n, std::size_t from = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((from + i) * 7 + 3);
    return v;
}

// Reads at the far end until `want` bytes came, letting the port pump its
// queue between reads.
std::vector<std::uint8_t> drain(const Pty& pty, SerialPort& port, std::size_t want) {
    std::vector<std::uint8_t> got;
    // The loop ends on the count alone. When the passes run out the short result is returned, and
    // it may also be longer than asked, since a take is added whole; callers compare contents or
    // size themselves.
    for (int i = 0; i < SETTLE_PASSES && got.size() < want; ++i) {
        auto more = pty.take();
        got.insert(got.end(), more.begin(), more.end());
        port.tx_pending();
    }
    return got;
}

// Waits until the port holds at least `want` received bytes.
std::int32_t settle_rx(SerialPort& port, std::int32_t want) {
    std::int32_t waiting = 0;
    // The look is made in the condition, so the body is empty and the last figure survives the
    // loop. A caller must check the result, because it is below `want` when the passes run out and
    // can be above it when more has come.
    for (int i = 0; i < SETTLE_PASSES && (waiting = port.rx_waiting()) < want; ++i) {
    }
    return waiting;
}

// Offers blocks of a running pattern until the port takes nothing at all
// (its buffer and the kernel's are full and stay so); returns how many bytes
// it took. Each call's result must agree with what it took.
std::size_t fill(SerialPort& port) {
    std::size_t total = 0;
    for (int i = 0; i < SETTLE_PASSES; ++i) {
        // The next block starts at the first byte not yet taken, so everything accepted is
        // pattern(total) even after a partial take. If the port takes 8192, 8192 and then 5000,
        // the following block starts at offset 21384.
        auto chunk = pattern(8192, total);
        const Moved put = port.write_buffer(chunk.data(), 8192);
        // A call that takes less than the whole block, none included, must answer tx_full; done
        // stands for all 8192.
        EXPECT_EQ(put.result, put.count == 8192 ? PortResult::done : PortResult::tx_full) << put.count;
        if (put.count == 0) break;
        total += put.count;
    }
    return total;
}

// Fixture for a port on the slave of a pty. The Run owns the port through attach_port, `port` is a
// borrowed pointer for direct calls, and `pty` plays the far end. TearDown closes the port while
// the pty still exists, since members are destroyed after it.
class PtyPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        auto opened = open_host_port(pty.slave_path(), 38400);
        ASSERT_NE(opened, nullptr) << std::strerror(errno);
        port = opened.get();
        prog.attach_port(std::move(opened));
        failures.watch(*port);
    }
    void TearDown() override { prog.close_port(); }
    int line_fd() const { return dynamic_cast<FdPort*>(port)->in_fd(); }
    // These wrappers share their names with functions in qtrak, so the calls are qualified: an
    // unqualified name would find the member itself first, which takes no port.
    int rx_empty() { return qtrak::rx_empty(*port); }
    int carrier_present() { return qtrak::carrier_present(*port); }
    void put_char(int byte) { qtrak::put_char(*port, byte); }
    int flush_rx() { return qtrak::flush_rx(*port); }

    qtrak::Run prog;
    Pty pty{Pty::Master::nonblocking};  // the far end
    SerialPort* port = nullptr;
    FailureWatch failures;
};

TEST_F(PtyPortTest, WriteBufferOfOneBlockIntoEmptyPortQueuesAll) {
    auto block = pattern(8192);
    EXPECT_EQ(port->write_buffer(block.data(), 8192), (Moved{PortResult::done, 8192}));
    EXPECT_EQ(drain(pty, *port, 8192), block);
    EXPECT_EQ(failures.last(), PortResult::done);
}

TEST_F(PtyPortTest, FullPortTakesWhatFitsReportsFullAndLosesNothing) {
    // Without a rate nothing holds the kernel's queue back, so it fills too.
    prog.close_port();
    // The port opened by SetUp is replaced, so the borrowed pointer and the failure watch have to
    // be moved to the new one; both would otherwise go on naming the closed port.
    auto opened = open_host_port(pty.slave_path(), 0);
    ASSERT_NE(opened, nullptr) << std::strerror(errno);
    port = opened.get();
    prog.attach_port(std::move(opened));
    failures.watch(*port);

    const std::size_t taken = fill(*port);
    EXPECT_GE(taken, static_cast<std::size_t>(TX_BUFFER_SIZE)) << "the user buffer alone holds 16384";

    auto more = pattern(100, taken);
    EXPECT_EQ(port->write_buffer(more.data(), 100), (Moved{PortResult::tx_full, 0}))
        << "nothing queued while both buffers are full";
    EXPECT_EQ(port->write_char('x'), PortResult::tx_full);
    EXPECT_EQ(failures.last(), PortResult::done) << "a full buffer is an answer, not a failure";

    EXPECT_EQ(drain(pty, *port, taken), pattern(taken)) << "every byte taken arrives, in order";
}

TEST_F(PtyPortTest, ReadBufferMovesWhatIsWaitingAndReportsShort) {
    EXPECT_TRUE(pty.send(pattern(100)));
    ASSERT_EQ(settle_rx(*port, 100), 100);
    std::vector<std::uint8_t> buf(8192);
    // rx_empty with a count above zero means a short read: the 100 bytes were moved and then
    // nothing was left of the 8192 asked for. The count, not the result, tells how much of `buf`
    // is valid.
    EXPECT_EQ(port->read_buffer(buf.data(), 8192), (Moved{PortResult::rx_empty, 100}));
    buf.resize(100);
    EXPECT_EQ(buf, pattern(100));
    EXPECT_EQ(failures.last(), PortResult::done);
}

TEST_F(PtyPortTest, ReceiveBufferWrapsWithoutLosingOrder) {
    // More than the 9000-byte buffer in pieces, so the ring wraps often.
    std::vector<std::uint8_t> got;
    std::size_t sent = 0;
    // Three buffer lengths plus 77 is 27077 bytes with a 9000-byte buffer. Whole writes of 3001
    // make that nine pieces and a last one of 68, and the odd sizes keep the pieces from lining up
    // with the buffer's end.
    const std::size_t total = 3 * RX_BUFFER_SIZE + 77;
    std::uint8_t buf[1000];
    for (int i = 0; i < SETTLE_PASSES * 4 && got.size() < total; ++i) {
        if (sent < total) {
            const std::size_t n = std::min<std::size_t>(3001, total - sent);
            const ssize_t put = write(pty.master(), pattern(n, sent).data(), n);
            // The master does not block, so a write may take a part or nothing. `sent` moves by
            // what was taken and the next piece is cut from there, which keeps the stream equal to
            // pattern(total).
            if (put > 0) sent += static_cast<std::size_t>(put);
        }
        const Moved read = port->read_buffer(buf, sizeof buf);
        got.insert(got.end(), buf, buf + read.count);
        EXPECT_LE(port->rx_waiting(), RX_BUFFER_SIZE);
    }
    EXPECT_EQ(got, pattern(total));
}

TEST_F(PtyPortTest, ReadCharOnEmptyPortReportsEmptyAndNoFailure) {
    // An empty port is told by nullopt, which leaves all 256 byte values free to be data; the two
    // bytes sent below sit at the ends of that range.
    EXPECT_EQ(port->read_char(), std::nullopt);
    EXPECT_EQ(port->peek_char(), std::nullopt);
    EXPECT_EQ(port->rx_waiting(), 0);
    EXPECT_EQ(rx_empty(), 1);
    EXPECT_EQ(failures.last(), PortResult::done);

    EXPECT_TRUE(pty.send({0xFF, 0x00}));
    ASSERT_EQ(settle_rx(*port, 2), 2);
    // Peeking must leave the byte in place: the read that follows returns the same 0xFF, and 0x00
    // comes after it.
    EXPECT_EQ(port->peek_char(), 0xFF);
    EXPECT_EQ(port->read_char(), 0xFF) << "a byte with the top bit set is not an error code";
    EXPECT_EQ(port->read_char(), 0x00);
    EXPECT_EQ(port->read_char(), std::nullopt);
}

TEST_F(PtyPortTest, TxPendingCountsUnsentBytesUntilFarEndReads) {
    EXPECT_EQ(port->tx_pending(), 0);
    const std::size_t taken = fill(*port);
    EXPECT_GT(port->tx_pending(), 0);
    EXPECT_LE(port->tx_pending(), static_cast<std::int32_t>(taken));
    ASSERT_EQ(drain(pty, *port, taken).size(), taken);
    EXPECT_EQ(port->tx_pending(), 0);
}

TEST_F(PtyPortTest, ClearTxDiscardsQueuedOutput) {
    // The kernel's share of a pty cannot all be recalled, but the port's own
    // queue must never reach the far end.
    std::vector<std::uint8_t> old(8192, 'A');
    std::size_t taken = 0;
    // The count starts at 1 so that the loop is entered; it ends at the first write that takes
    // nothing, and `taken` then holds all the port accepted.
    for (Moved put{PortResult::done, 1}; put.count > 0;) {
        put = port->write_buffer(old.data(), 8192);
        taken += put.count;
    }
    const std::int32_t queued = port->tx_pending();
    ASSERT_GT(queued, 0);

    EXPECT_EQ(port->clear_tx(), PortResult::done);
    EXPECT_EQ(port->tx_pending(), 0);
    const std::vector<std::uint8_t> marker = {'Z', 'Y', 'X'};
    EXPECT_EQ(port->write_buffer(marker.data(), 3).result, PortResult::done);

    std::vector<std::uint8_t> got;
    // The marker was written last, so an 'X' at the end of `got` means that everything due has
    // come. The size test goes first because the index needs a non-empty vector.
    for (int i = 0; i < SETTLE_PASSES && (got.size() < 3 || got[got.size() - 1] != 'X'); ++i) {
        auto more = pty.take();
        got.insert(got.end(), more.begin(), more.end());
        port->tx_pending();
    }
    ASSERT_GE(got.size(), 3u);
    const std::size_t old_seen = got.size() - 3;
    // At least the bytes still pending at the clear must be missing. Had 20000 been taken with
    // 16384 of them pending, no more than 3616 could show up before the marker.
    EXPECT_LE(old_seen, taken - static_cast<std::size_t>(queued));
    EXPECT_EQ(std::vector<std::uint8_t>(got.end() - 3, got.end()), marker);
    for (std::size_t i = 0; i < old_seen; ++i) ASSERT_EQ(got[i], 'A');
}

TEST_F(PtyPortTest, CarrierPresentWithoutModemLinesAndLostOnHangUp) {
    EXPECT_GT(port->modem_status(), 0);
    EXPECT_NE(port->modem_status() & MODEM_DCD, 0);
    EXPECT_NE(carrier_present(), 0);

    EXPECT_TRUE(pty.send({'b', 'y', 'e'}));
    ASSERT_EQ(settle_rx(*port, 3), 3);
    auto block = pattern(8192);
    port->write_buffer(block.data(), 8192);  // still queued when the line goes
    pty.hang_up();

    EXPECT_EQ(port->modem_status(), 0) << "no DCD once the far end hung up";
    EXPECT_EQ(carrier_present(), 0);
    EXPECT_EQ(port->modem_status(), 0) << "the hang-up is sticky";

    std::uint8_t buf[10];
    ASSERT_EQ(port->read_buffer(buf, 10), (Moved{PortResult::rx_empty, 3}))
        << "bytes received before the hang-up are still read";
    EXPECT_EQ(std::string(buf, buf + 3), "bye");

    // Output to a dead line must not hold up a writer or a drain.
    EXPECT_EQ(port->tx_pending(), 0);
    // After the hang-up the pending count falls to 0 though a block was queued, and new writes
    // answer done. A loop that waits for either of them thus comes to an end instead of waiting
    // for a reader that is gone.
    EXPECT_EQ(port->write_buffer(block.data(), 8192).result, PortResult::done);
    put_char('x');
    EXPECT_EQ(port->read_char(), std::nullopt);
}

// A wait whose poll found the line quiet stands for a look at it; a hang-up
// after that poll is still seen, by the next wait at the latest, and bytes
// that come after it are read.
TEST_F(PtyPortTest, QuietWaitHidesNeitherAHangUpNorBytesThatCameAfterIt) {
    EXPECT_EQ(port->rx_waiting(), 0) << "a wait that found nothing";
    EXPECT_TRUE(pty.send({'h', 'i'}));
    EXPECT_EQ(settle_rx(*port, 2), 2) << "bytes after a quiet wait";
    EXPECT_NE(carrier_present(), 0);
    std::uint8_t buf[2];
    ASSERT_EQ(port->read_buffer(buf, 2).result, PortResult::done);

    EXPECT_EQ(port->rx_waiting(), 0) << "quiet again";
    pty.hang_up();
    int waits = 0;
    // Carrier is checked before each wait, so `waits` ends as the number that was needed, 0 to 2;
    // if the loss has not shown after two, the check below fails.
    while (waits < 2 && carrier_present() != 0) {
        port->rx_waiting();
        ++waits;
    }
    EXPECT_EQ(carrier_present(), 0) << "seen after " << waits << " waits";
    EXPECT_EQ(port->modem_status(), 0) << "and sticky";
}

TEST_F(PtyPortTest, OpenLineIsRawEightBitWithHardwareFlowAndNoHangUpOnClose) {
    termios t{};
    ASSERT_EQ(tcgetattr(line_fd(), &t), 0);
    // With these local flags off no byte is gathered into lines, echoed, or turned into a signal,
    // and OPOST off stops output changes such as newline to CR LF.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // No parity, one stop bit, and HUPCL off so that the last close leaves DTR alone. CLOCAL,
    // checked below, makes the driver ignore the modem control lines.
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | HUPCL), 0u);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));

    // Both kinds of flow control are flipped and read back, then flipped again. Software flow
    // control must be off before the 256-value test below, since the driver would take 0x11 and
    // 0x13 for itself.
    EXPECT_EQ(port->use_xon_xoff(1), PortResult::done);
    EXPECT_EQ(port->use_rts_cts(0), PortResult::done);
    ASSERT_EQ(tcgetattr(line_fd(), &t), 0);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(port->use_xon_xoff(0), PortResult::done);
    EXPECT_EQ(port->use_rts_cts(1), PortResult::done);
    ASSERT_EQ(tcgetattr(line_fd(), &t), 0);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);

    // Every byte value passes untouched both ways.
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(port->write_buffer(all.data(), 256).result, PortResult::done);
    EXPECT_EQ(drain(pty, *port, 256), all);
    EXPECT_TRUE(pty.send(all));
    ASSERT_EQ(settle_rx(*port, 256), 256);
    std::vector<std::uint8_t> got(256);
    EXPECT_EQ(port->read_buffer(got.data(), 256).result, PortResult::done);
    EXPECT_EQ(got, all);
}

TEST(TtyPort, RateWithoutConstantIsProgrammedExactly) {
    Pty pty{Pty::Master::nonblocking};
    struct Case {
        std::int32_t rate;
    } cases[] = {{50000}, {135}, {1050}, {28800}};
    for (const Case& c : cases) {
        // None of these rates has a B constant in termios, so the port has to set them as numbers
        // and the test reads them back as numbers, for input and output apart.
        auto port = open_host_port(pty.slave_path(), c.rate);
        ASSERT_NE(port, nullptr) << c.rate << ": " << std::strerror(errno);
        std::uint32_t in = 0, out = 0;
        ASSERT_TRUE(get_line_rates(dynamic_cast<FdPort*>(port.get())->in_fd(), in, out));
        EXPECT_EQ(in, static_cast<std::uint32_t>(c.rate));
        EXPECT_EQ(out, static_cast<std::uint32_t>(c.rate));
        port->close_port();
    }
}

TEST(TtyPort, CloseGivesTheSavedSettingsBackButNeverHupcl) {
    Pty pty{Pty::Master::nonblocking};
    // A second opening of the slave that sees the device as the caller left it.
    const int held = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(held, &before), 0);
    // The starting state is made unlike the one a port sets up: canonical mode, echo, XON/XOFF, no
    // CRTSCTS, VMIN 5 and 9600, so a setting that is not given back shows.
    before.c_lflag |= ICANON | ECHO;
    before.c_iflag |= IXON | ICRNL;
    before.c_cflag |= HUPCL;
    before.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    before.c_cc[VMIN] = 5;
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    ASSERT_EQ(tcsetattr(held, TCSANOW, &before), 0);
    // Read back after setting, because tcsetattr may succeed with only part of the request
    // applied; the comparison has to use what the device really holds.
    ASSERT_EQ(tcgetattr(held, &before), 0);

    auto port = open_host_port(pty.slave_path(), 115200);
    ASSERT_NE(port, nullptr);
    termios during{};
    // Terminal settings belong to the device and not to one opening, so `held` sees what the port
    // did. Without this check a port that changed nothing would pass.
    ASSERT_EQ(tcgetattr(held, &during), 0);
    EXPECT_EQ(during.c_lflag & ICANON, 0u);
    EXPECT_EQ(port->close_port(), PortResult::done);

    termios after{};
    ASSERT_EQ(tcgetattr(held, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag & ~static_cast<tcflag_t>(HUPCL))
        << "all as found except HUPCL, which would drop DTR on the last close";
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));

    // A rate without a constant that was in use comes back too.
    ASSERT_TRUE(set_custom_rate(held, 50000));
    // The port is opened at 38400 over a line set to 50000, a rate no B constant names, so closing
    // has to bring it back by number.
    port = open_host_port(pty.slave_path(), 38400);
    ASSERT_NE(port, nullptr);
    port->close_port();
    std::uint32_t in = 0, out = 0;
    ASSERT_TRUE(get_line_rates(held, in, out));
    EXPECT_EQ(out, 50000u);
    close(held);
}

TEST(TtyPort, ExitRestoresTheDeviceWithoutAClose) {
    Pty pty{Pty::Master::nonblocking};
    const int held = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(held, &before), 0);
    ASSERT_NE(before.c_lflag & ICANON, 0u) << "a fresh pty starts in canonical mode";

    auto port = open_host_port(pty.slave_path(), 38400);
    ASSERT_NE(port, nullptr);
    // The port is still open and alive here, so canonical mode can have come back through the
    // restore actions alone.
    run_restore_actions();  // what exit_program does first
    termios after{};
    ASSERT_EQ(tcgetattr(held, &after), 0);
    EXPECT_NE(after.c_lflag & ICANON, 0u);
    port.reset();
    close(held);
}

TEST(TtyPort, PathThatIsNoTtyOrMissingFailsTheOpen) {
    char regular[] = "/tmp/qtrak-port-XXXXXX";
    const int fd = mkstemp(regular);
    ASSERT_GE(fd, 0);
    // The file stays, closed, as a path that opens but is no terminal. errno is cleared before
    // each open so that an old value cannot satisfy the check after it.
    close(fd);
    errno = 0;
    EXPECT_EQ(open_host_port(regular, 38400), nullptr);
    EXPECT_EQ(errno, ENOTTY);
    unlink(regular);

    errno = 0;
    EXPECT_EQ(open_host_port("/nonexistent/ttyS99", 38400), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// Standard input and output moved onto a pty slave for the length of one
// case, and put back before any assertion can print.
class StdioSwap {
public:
    explicit StdioSwap(const std::string& slave) {
        // Text still in the stdio buffer must go out before descriptor 1 is changed, or it would
        // be written to the pty later.
        std::fflush(stdout);
        saved_in_ = dup(STDIN_FILENO);
        saved_out_ = dup(STDOUT_FILENO);
        // Opened without O_NONBLOCK, so that finding the flag later is the port's doing. Both
        // standard descriptors are made from this one opening and share its file status flags.
        const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        ok_ = saved_in_ >= 0 && saved_out_ >= 0 && fd >= 0 && dup2(fd, STDIN_FILENO) >= 0 &&
              dup2(fd, STDOUT_FILENO) >= 0;
        if (fd >= 0) close(fd);
    }
    ~StdioSwap() { put_back(); }
    bool ok() const { return ok_; }
    void put_back() {
        // A saved_in_ of -1 marks the work as done, so an early put_back() followed by the
        // destructor restores once.
        if (saved_in_ < 0) return;
        dup2(saved_in_, STDIN_FILENO);
        dup2(saved_out_, STDOUT_FILENO);
        close(saved_in_);
        close(saved_out_);
        saved_in_ = saved_out_ = -1;
    }

private:
    int saved_in_ = -1;
    int saved_out_ = -1;
    bool ok_ = false;
};

bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(StdioPort, TerminalOnStdinIsRawForTheRunAndGivenBackAsFound) {
    Pty pty{Pty::Master::nonblocking};
    // Results are kept in this struct while stdout is the pty and checked after the inner scope
    // has put stdout back. The descriptors start at -2, which is neither a real number nor the
    // usual -1 of a failure.
    struct Seen {
        bool swapped = false, opened = false, raw = false, nonblocking = false, modes_back = false;
        bool flags_back = false, restored_on_exit = false;
        int fd_in = -2, fd_out = -2;
        std::vector<std::uint8_t> got_far, got_near;
    } seen;
    {
        // Declared before the Run so that it is destroyed after it: the port goes while the
        // standard descriptors still lead to the pty.
        StdioSwap swap(pty.slave_path());
        seen.swapped = swap.ok();
        termios before{};
        tcgetattr(STDIN_FILENO, &before);
        const int flags_before = fcntl(STDIN_FILENO, F_GETFL);

        qtrak::Run prog;
        auto opened = seen.swapped ? open_host_port("-", 38400) : nullptr;
        seen.opened = opened != nullptr;
        if (seen.opened) {
            SerialPort* port = opened.get();
            prog.attach_port(std::move(opened));
            seen.fd_in = line_fd_in(port);
            seen.fd_out = line_fd_out(port);
            termios during{};
            tcgetattr(STDIN_FILENO, &during);
            seen.raw = (during.c_lflag & (ICANON | ECHO)) == 0 && (during.c_oflag & OPOST) == 0;
            seen.nonblocking = (fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK) != 0;

            // The first four are bytes a cooked terminal may alter or act on: newline gains a CR,
            // 0x11 and 0x13 are XON and XOFF, and 0x03 is the interrupt character. 0xFF checks the
            // top bit.
            const std::vector<std::uint8_t> out = {'\n', 0x11, 0x13, 0x03, 0xFF};
            port->write_buffer(out.data(), 5);
            seen.got_far = drain(pty, *port, 5);
            EXPECT_TRUE(pty.send({'\r', 0x04, 0x1A}));
            settle_rx(*port, 3);
            std::uint8_t buf[8];
            const Moved read = port->read_buffer(buf, sizeof buf);
            seen.got_near.assign(buf, buf + read.count);

            prog.close_port();
            termios after{};
            tcgetattr(STDIN_FILENO, &after);
            seen.modes_back = same_modes(after, before);
            seen.flags_back = fcntl(STDIN_FILENO, F_GETFL) == flags_before;

            // Ending the run without a close puts the terminal back as well.
            auto again = open_host_port("-", 38400);
            // A second opening tests the path without a close: the comparison is made before
            // close_port(), so the restore actions must have put back both modes and flags.
            if (again) {
                run_restore_actions();
                tcgetattr(STDIN_FILENO, &after);
                seen.restored_on_exit = same_modes(after, before) &&
                                        fcntl(STDIN_FILENO, F_GETFL) == flags_before;
                again->close_port();
            }
        }
    }
    ASSERT_TRUE(seen.swapped);
    ASSERT_TRUE(seen.opened) << std::strerror(errno);
    EXPECT_EQ(seen.fd_in, STDIN_FILENO);
    EXPECT_EQ(seen.fd_out, STDOUT_FILENO);
    EXPECT_TRUE(seen.raw);
    EXPECT_TRUE(seen.nonblocking);
    EXPECT_EQ(seen.got_far, (std::vector<std::uint8_t>{'\n', 0x11, 0x13, 0x03, 0xFF}))
        << "no output processing: a newline stays one byte";
    EXPECT_EQ(seen.got_near, (std::vector<std::uint8_t>{'\r', 0x04, 0x1A}))
        << "no input processing: CR, EOF and SUB characters are data";
    EXPECT_TRUE(seen.modes_back) << "terminal modes as found after close";
    EXPECT_TRUE(seen.flags_back) << "O_NONBLOCK taken off the shared file description";
    EXPECT_TRUE(seen.restored_on_exit);
}

class SocketPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The flags and the SIGPIPE action are recorded before the port opens, since opening may
        // change both; passing a null action makes sigaction a plain query.
        flags_before = fcntl(fds[0], F_GETFL);
        sigaction(SIGPIPE, nullptr, &pipe_before);
        port = open_host_port("fd:" + std::to_string(fds[0]), 0);
        ASSERT_NE(port, nullptr);
        // The two ends of a socket pair have separate status flags, so this leaves fds[0] as the
        // port set it. Without it far_read() and fill_socket() would block.
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        if (port) port->close_port();
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
    std::vector<std::uint8_t> far_read() const {
        std::vector<std::uint8_t> got;
        std::uint8_t buf[4096];
        for (ssize_t n; (n = read(fds[1], buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
        return got;
    }

    int fds[2] = {-1, -1};
    int flags_before = 0;
    struct sigaction pipe_before {};
    std::unique_ptr<SerialPort> port;
};

TEST_F(SocketPortTest, BytesGoBothWaysAndPendingCountsUnreadOutput) {
    auto block = pattern(8192);
    EXPECT_EQ(port->write_buffer(block.data(), 8192).result, PortResult::done);
    EXPECT_GT(port->tx_pending(), 0) << "the far end has not read yet";
    std::vector<std::uint8_t> got;
    for (int i = 0; i < SETTLE_PASSES && got.size() < 8192; ++i) {
        auto more = far_read();
        got.insert(got.end(), more.begin(), more.end());
        port->tx_pending();
    }
    EXPECT_EQ(got, block);
    EXPECT_EQ(port->tx_pending(), 0);

    ASSERT_EQ(write(fds[1], "hello", 5), 5);
    ASSERT_EQ(settle_rx(*port, 5), 5);
    std::uint8_t buf[5];
    EXPECT_EQ(port->read_buffer(buf, 5).result, PortResult::done);
    EXPECT_EQ(std::string(buf, buf + 5), "hello");
    EXPECT_NE(port->modem_status() & MODEM_DCD, 0);
}

// Writes at the far end until the socket takes no more; how much it took.
std::size_t fill_socket(int fd, std::uint8_t byte, std::size_t most) {
    const std::vector<std::uint8_t> chunk(4096, byte);
    std::size_t total = 0;
    while (total < most) {
        const ssize_t n = write(fd, chunk.data(), std::min(chunk.size(), most - total));
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

// A flush discards what has arrived, in the port's buffer and in the
// kernel's beyond it, and nothing that comes after it began.
TEST_F(SocketPortTest, FlushDiscardsWhatHasArrivedAndKeepsWhatComesBehind) {
    const std::size_t old = fill_socket(fds[1], 'o', 60'000);
    ASSERT_GT(old, static_cast<std::size_t>(RX_BUFFER_SIZE)) << "more than the port's own buffer";
    ASSERT_GT(port->rx_ready(), 0);
    EXPECT_EQ(flush_rx(*port), 0);
    // Written after the flush returned, so it must survive; a count of exactly 3 below also shows
    // that no 'o' was left in front.
    ASSERT_EQ(write(fds[1], "new", 3), 3);
    ASSERT_EQ(settle_rx(*port, 3), 3);
    std::uint8_t buf[8] = {};
    EXPECT_EQ(port->read_buffer(buf, sizeof buf).count, 3);
    EXPECT_EQ(std::string(buf, buf + 3), "new");
}

// A far end that sends faster than the port reads must not hold a flush:
// it ends after what had arrived, and at once when a stop is pending.
TEST_F(SocketPortTest, FlushOfAFloodEndsAndAPendingStopEndsItAtOnce) {
    std::atomic<bool> done{false};
    const int far = fds[1];
    std::thread flood([&] {
        const std::vector<std::uint8_t> zeros(4096, 0);
        while (!done) {
            if (write(far, zeros.data(), zeros.size()) < 0) std::this_thread::yield();
        }
    });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(flush_rx(*port), 0);
    set_stop_signal(SIGTERM);
    ASSERT_GT(settle_rx(*port, 1), 0);
    EXPECT_EQ(flush_rx(*port), 0);
    EXPECT_GT(port->rx_ready(), 0) << "a stop ends the flush before it reads";
    // The stop is set through a free function and not on this port, so it is cleared again before
    // later tests run.
    clear_stop_signal();
    done = true;
    flood.join();
}

TEST_F(SocketPortTest, PeerClosingIsCarrierLossNotSigpipe) {
    ASSERT_EQ(write(fds[1], "z", 1), 1);
    close(fds[1]);
    fds[1] = -1;
    auto block = pattern(8192);
    port->write_buffer(block.data(), 8192);  // EPIPE, which must not kill us
    EXPECT_EQ(port->modem_status(), 0);
    EXPECT_EQ(port->read_char(), 'z') << "what came before the hang-up is still there";
    EXPECT_EQ(port->read_char(), std::nullopt);
}

TEST_F(SocketPortTest, CloseLeavesTheCallersDescriptorOpenAsFound) {
    EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(port->close_port(), PortResult::done);
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1) << "the descriptor is the caller's";
    EXPECT_EQ(fcntl(fds[0], F_GETFL), flags_before);
    struct sigaction pipe_after {};
    sigaction(SIGPIPE, nullptr, &pipe_after);
    EXPECT_EQ(pipe_after.sa_handler, pipe_before.sa_handler);
    port.reset();
}

TEST(StreamPort, FdDeviceNamesOnlyAPlainDescriptorNumber) {
    struct Case {
        const char* device;
        bool ok;
        int fd;
    } cases[] = {
        {"fd:0", true, 0},        {"fd:17", true, 17},   {"fd:", false, 0},
        {"fd:3x", false, 0},      {"fd:-1", false, 0},   {"fd: 3", false, 0},
        {"fd:99999999999", false, 0}, {"/dev/ttyS0", false, 0}, {"FD:3", false, 0},
    };
    // The rejected forms are no digits, trailing text, a sign, a blank, a number beyond int,
    // another device and the prefix in capitals. `fd` is checked for accepted names alone; its
    // content after a refusal is left open.
    for (const Case& c : cases) {
        int fd = -7;
        EXPECT_EQ(parse_fd_device(c.device, fd), c.ok) << c.device;
        if (c.ok) {
            EXPECT_EQ(fd, c.fd) << c.device;
        }
    }
    int spare[2];
    ASSERT_EQ(pipe(spare), 0);
    close(spare[0]);
    close(spare[1]);
    errno = 0;
    EXPECT_EQ(open_host_port("fd:" + std::to_string(spare[0]), 0), nullptr) << "a closed descriptor";
    EXPECT_EQ(errno, EBADF);
}

// A block read on a line that brings its rate sleeps the line time of what
// it misses instead of waking for every piece; once the line brings far
// more (a pty paced by its writer at first, then not), it wakes for every
// piece again. A read brings no more than the pty holds (4 KiB), whatever
// is behind it.
TEST(PtyGather, BlockReadsGatherAtTheRateAndWakeForEveryPieceOnceTheLineIsFaster) {
    constexpr std::int32_t RATE = 115200;
    // At ten bits a byte 115200 is 11520 bytes a second, and a twentieth of that is 576 bytes,
    // sent every 50 ms.
    constexpr std::size_t PIECE = RATE / 10 / 20;  // every 50 ms
    Pty pty{Pty::Master::nonblocking};
    qtrak::Run prog;
    prog.attach_port(open_host_port(pty.slave_path(), RATE));
    ASSERT_NE(prog.port, nullptr);
    auto* line = dynamic_cast<FdPort*>(prog.port.get());
    ASSERT_NE(line, nullptr);
    prog.port->modem_status();  // a pty has no modem lines to poll
    Clock::Watch far_off(prog.clock, prog.clock.now_hsec(6000));
    std::atomic<bool> flood{false};
    std::atomic<bool> done{false};
    std::thread far_end([&] {
        const std::vector<std::uint8_t> piece(PIECE, 'x');
        const std::vector<std::uint8_t> block(8192, 'y');
        while (!done) {
            if (flood) {
                while (!done && write(pty.master(), block.data(), block.size()) > 0) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                pty.send(piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    });
    std::vector<std::uint8_t> buf(4096);
    // Both loops stop as soon as the state changes. The bounds, 200 reads to start gathering and
    // 20 to give it up, keep a port that does not switch from looping on.
    for (int i = 0; i < 200 && !line->rx_gathers(); ++i) prog.port->read_buffer(buf.data(), 4096);
    EXPECT_TRUE(line->rx_gathers()) << "at the rate";
    flood = true;
    for (int i = 0; i < 20 && line->rx_gathers(); ++i) prog.port->read_buffer(buf.data(), 4096);
    EXPECT_FALSE(line->rx_gathers()) << "far faster";
    done = true;
    far_end.join();
    prog.close_port();
}

// Not a check: the CPU an idle wait costs, printed for the record.
// QTRAK_PORT_COST=1 runs it (ten seconds of wall time).
TEST(PortCost, IdleReadWaitOnAPty) {
    if (std::getenv("QTRAK_PORT_COST") == nullptr) GTEST_SKIP() << "set QTRAK_PORT_COST=1";
    Pty pty{Pty::Master::nonblocking};
    qtrak::Run prog;
    prog.attach_port(open_host_port(pty.slave_path(), 115200));
    ASSERT_NE(prog.port, nullptr);
    Line line{*prog.port, prog.clock, prog.release};
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    int timeouts = 0;
    for (int i = 0; i < 10; ++i) timeouts += get_char_timed(line, 1) == -1;
    getrusage(RUSAGE_SELF, &after);
    auto usec = [](const timeval& t) { return t.tv_sec * 1'000'000L + t.tv_usec; };
    const double cpu = static_cast<double>(usec(after.ru_utime) - usec(before.ru_utime) + usec(after.ru_stime) -
                     usec(before.ru_stime));
    // `cpu` is in microseconds of user and system time. Ten seconds are 10,000,000 of them, so
    // dividing by 100,000 gives percent: 5000 prints as 5.000 ms and 0.0500%.
    std::printf("idle get_char_timed(1) x10: %d time-outs, %.3f ms CPU in 10 s = %.4f%% of a core\n",
                timeouts, cpu / 1000.0, cpu / 100'000.0);
    prog.close_port();
}

}  // namespace
}  // namespace qtrak::test
