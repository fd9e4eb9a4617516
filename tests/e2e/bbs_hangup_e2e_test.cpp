// A board's launch on a pty, and its hang-up: the board starts qtrak under
// forkpty with the caller's line on standard input and output (a raw pty),
// the caller vanishes in the middle of a file, and the board sends SIGHUP,
// then SIGTERM five seconds later, as Synchronet does. The run must end on
// the SIGHUP by itself, give the pty back as the board set it, and keep the
// partial file stamped for a later resume.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "host/files.h"
#include "protocol/frame.h"
#include "support/e2e.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wire.h"

namespace qtrak::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr DosStamp STAMP{7375, 28079};  // 15 June 1994 13:45:30
constexpr std::int32_t ANNOUNCED = 100'000;
constexpr int BLOCKS_SENT = 3;
// What a board gives a hung-up external program before it sends SIGTERM.
constexpr int SIGTERM_AFTER_MS = 5000;

// The caller's side of the line: the pty master, read into `wire` as
// qtrak's bytes arrive.
class Caller {
public:
    explicit Caller(int master) : master_(master) {}

    void send(const Bytes& bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads for up to `ms`; false when the line ended.
    bool take(int ms) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return true;
        std::uint8_t buf[4096];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return false;
        for (ssize_t i = 0; i < n; ++i) wire_.push_back(WireByte{0, buf[i]});
        return true;
    }
    bool heard_byte(std::uint8_t byte) const {
        for (const WireByte& b : wire_) {
            if (b.byte == byte) return true;
        }
        return false;
    }
    bool heard_frame(std::uint16_t type) const {
        return !frames_of_type(parse_wire(wire_), type).empty();
    }

private:
    int master_;
    std::vector<WireByte> wire_;
};

// The caller here is the test itself: the receiver runs plain and quick.
class BbsHangupE2E : public ::testing::TestWithParam<bool> {};

TEST_P(BbsHangupE2E, SighupMidFileEndsTheRunCleanlyRestoresThePtyAndKeepsTheStampedPart) {
    const bool quick = GetParam();
    TempDir dir;
    fs::create_directories(dir.file("up"));

    // The board's raw line, with settings qtrak changes for its run (VMIN
    // and VTIME, HUPCL, CLOCAL), so that their return can be seen.
    termios board{};
    ::cfmakeraw(&board);
    board.c_cflag |= CREAD | HUPCL;
    board.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    board.c_cc[VMIN] = 0;
    board.c_cc[VTIME] = 5;
    ::cfsetspeed(&board, B38400);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;

    // qtrak waits for the board's word, so the settings are read before it
    // touches them.
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    int master = -1;
    const std::string qtrak = qtrak_bin();
    const std::string screen = dir.file("screen.txt");
    const pid_t pid = ::forkpty(&master, nullptr, &board, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char word = 0;
        if (::read(go[0], &word, 1) != 1) ::_exit(125);
        if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
        const int err = ::open(screen.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        ::setenv("QTRAK_COM1", "-", 1);
        if (quick) {
            ::execl(qtrak.c_str(), qtrak.c_str(), "/B38400", "/P1", "/Q", "/Uup", "/R", static_cast<char*>(nullptr));
        } else {
            ::execl(qtrak.c_str(), qtrak.c_str(), "/B38400", "/P1", "/Uup", "/R", static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    ::close(go[0]);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    // The board's own hold on the line, to read its settings after the run.
    const int line = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(line, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(line, &before), 0);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);

    Caller caller(master);
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    // The caller offers a file until qtrak answers.
    while (!caller.heard_byte(RECEIVER_READY) && Clock::now() < give_up) {
        caller.send({SENDER_READY});
        ASSERT_TRUE(caller.take(200));
    }
    ASSERT_TRUE(caller.heard_byte(RECEIVER_READY)) << read_file(screen);
    caller.take(300);  // both answers, before the header follows
    caller.send(frame_bytes(FRAME_FCB, 0,
                            text_bytes("PART.BIN " + std::to_string(ANNOUNCED) + " " +
                                       std::to_string(STAMP.date) + " " +
                                       std::to_string(STAMP.time))));
    while (!caller.heard_frame(FRAME_RESTART) && Clock::now() < give_up) {
        ASSERT_TRUE(caller.take(100));
    }
    ASSERT_TRUE(caller.heard_frame(FRAME_RESTART)) << read_file(screen);
    // Part of the file, then nothing: the caller has gone.
    const std::string content = random_bytes(BLOCKS_SENT * BLOCK_SIZE, 31);
    for (int i = 0; i < BLOCKS_SENT; ++i) {
        const auto at = static_cast<std::ptrdiff_t>(i) * static_cast<std::ptrdiff_t>(BLOCK_SIZE);
        const Bytes block(content.begin() + at,
                          content.begin() + at + static_cast<std::ptrdiff_t>(BLOCK_SIZE));
        caller.send(frame_bytes(FRAME_DATA, static_cast<std::int32_t>(at), block));
    }
    const std::string part = dir.file("up/PART.BIN");
    std::error_code ec;
    while (fs::file_size(part, ec) != content.size() && Clock::now() < give_up) {
        caller.take(50);
    }
    ASSERT_EQ(fs::file_size(part, ec), content.size()) << read_file(screen);

    // The hang-up, as the board handles it. What qtrak still writes is
    // read meanwhile, so that it never waits on the line to leave.
    const auto ended_within = [&](int ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        int status = -1;
        while ((status = wait_exit(pid, 0)) < 0 && Clock::now() < until) caller.take(20);
        return status;
    };
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    int code = ended_within(SIGTERM_AFTER_MS);
    const bool ended_on_sighup = code >= 0;
    if (!ended_on_sighup) {
        ::kill(pid, SIGTERM);
        code = ended_within(SIGTERM_AFTER_MS);
    }
    if (code < 0) {
        ::kill(pid, SIGKILL);
        wait_exit(pid, 5000);
    }
    EXPECT_TRUE(ended_on_sighup) << "still running " << SIGTERM_AFTER_MS << " ms after SIGHUP";
    // A clean end of a run in which no file went through, not a death by
    // the signal.
    EXPECT_EQ(code, 1) << "exit status (128 + n: killed by signal n)\n" << read_file(screen);

    termios after{};
    ASSERT_EQ(::tcgetattr(line, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);

    EXPECT_TRUE(read_file(part) == content) << "the partial file is the part that came";
    EXPECT_EQ(File::open_read(part).stamp(), STAMP) << "stamped for a later resume";

    ::close(line);
    ::close(master);
}

INSTANTIATE_TEST_SUITE_P(Receivers, BbsHangupE2E, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "Quick" : "Plain"); });

}  // namespace
}  // namespace qtrak::test
