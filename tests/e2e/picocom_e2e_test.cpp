// qtrak as picocom's send and receive commands: picocom sits on one end of
// qtrak-line, driven through a pty as a user types at it, and runs qtrak
// with the port on its standard input and output (QTRAK_COM1=-); another
// qtrak holds the far end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/e2e.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qtrak::test {
namespace {

namespace fs = std::filesystem;

constexpr int STEP_MS = 30'000;  // bound on any one step, only against a hang

// picocom on a pty of its own, at the user's end of the line.
class Picocom {
public:
    Picocom(const std::string& cwd, const std::string& port) {
        const std::string qtrak = qtrak_bin();
        const std::string send_cmd = qtrak + " /B57600 /P1 /S";
        const std::string receive_cmd = qtrak + " /B57600 /P1 /U../downloads /R";
        // A real size, so that picocom's line editor asks the terminal
        // nothing.
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::setenv("QTRAK_COM1", "-", 1);
            ::execlp("picocom", "picocom", "-b", "57600", "--send-cmd", send_cmd.c_str(),
                     "--receive-cmd", receive_cmd.c_str(), port.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The far ends started later must not hold picocom's terminal.
        if (master_ >= 0) ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    }
    ~Picocom() {
        if (pid_ > 0) {
            type("\x01\x18");  // C-a C-x: leave
            if (wait_exit(pid_, 5000) < 0) {
                ::kill(pid_, SIGKILL);
                wait_exit(pid_, 5000);
            }
        }
        if (master_ >= 0) ::close(master_);
    }
    Picocom(const Picocom&) = delete;
    Picocom& operator=(const Picocom&) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }
    void type(const std::string& keys) const {
        if (::write(master_, keys.data(), keys.size()) < 0) ADD_FAILURE() << "typing failed";
    }
    bool expect(const std::string& text) {
        return read_until(master_, screen_, seen_, text, STEP_MS);
    }
    // The exit status picocom reports for the command it ran last.
    std::string command_status() {
        if (!expect("*** exit status: ")) return "none";
        const std::size_t start = seen_;
        if (!expect(" ***")) return "none";
        return screen_.substr(start, seen_ - start - 4);
    }
    const std::string& screen() const { return screen_; }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string screen_;
    std::size_t seen_ = 0;
};

TEST(PicocomE2E, QtrakAsSendAndReceiveCommandsMovesFilesBothWays) {
    ASSERT_TRUE(have_program("picocom")) << "picocom is not installed (.ci/run installs it)";
    TempDir dir;
    for (const char* sub : {"user", "downloads", "far", "far/in"}) {
        fs::create_directories(dir.file(sub));
    }
    const std::string up = random_bytes(100'000, 21);
    const std::string down = random_bytes(70'000, 22);
    write_file(dir.file("user/UP.BIN"), up);
    write_file(dir.file("far/DOWN.BIN"), down);

    const pid_t line = start_shell(shell_quote(qtrak_line_bin()) +
                                       " --rate 0 --link-a ttyA --link-b ttyB > line.out 2>&1",
                                   dir.path());
    ASSERT_GT(line, 0);
    ASSERT_TRUE(wait_for_path(dir.file("ttyA"), 10'000) && wait_for_path(dir.file("ttyB"), 10'000))
        << read_file(dir.file("line.out"));
    const std::string far_qtrak =
        "QTRAK_COM1=" + shell_quote(dir.file("ttyB")) + " exec " + shell_quote(qtrak_bin());

    {
        Picocom picocom(dir.file("user"), dir.file("ttyA"));
        ASSERT_TRUE(picocom.started());
        ASSERT_TRUE(picocom.expect("Terminal ready")) << picocom.screen();

        // Upload: C-a C-s, then the file's name at picocom's prompt.
        const pid_t receiver = start_shell(
            far_qtrak + " /B57600 /P1 /Uin /R > ../far-r.screen 2>&1", dir.file("far"));
        ASSERT_GT(receiver, 0);
        picocom.type("\x01\x13");
        ASSERT_TRUE(picocom.expect("*** file: ")) << picocom.screen();
        picocom.type("UP.BIN\r");
        EXPECT_EQ(picocom.command_status(), "0") << picocom.screen();
        EXPECT_EQ(wait_exit(receiver, STEP_MS), 0) << read_file(dir.file("far-r.screen"));
        stop_group(receiver);

        // Download: C-a C-r, and no more arguments for the receive command.
        const pid_t sender = start_shell(
            far_qtrak + " /B57600 /P1 /S DOWN.BIN > ../far-s.screen 2>&1", dir.file("far"));
        ASSERT_GT(sender, 0);
        picocom.type("\x01\x12");
        ASSERT_TRUE(picocom.expect("*** file: ")) << picocom.screen();
        picocom.type("\r");
        EXPECT_EQ(picocom.command_status(), "0") << picocom.screen();
        EXPECT_EQ(wait_exit(sender, STEP_MS), 0) << read_file(dir.file("far-s.screen"));
        stop_group(sender);

        // The qtrak that picocom ran drew its screen on picocom's terminal.
        EXPECT_NE(picocom.screen().find("Sending UP.BIN, Size 100000"), std::string::npos)
            << picocom.screen();
        EXPECT_NE(picocom.screen().find("Getting ../downloads/DOWN.BIN, Size 70000"),
                  std::string::npos)
            << picocom.screen();
    }
    stop_group(line);

    EXPECT_TRUE(read_file(dir.file("far/in/UP.BIN")) == up) << "upload damaged or missing";
    EXPECT_TRUE(read_file(dir.file("downloads/DOWN.BIN")) == down) << "download damaged or missing";
}

}  // namespace
}  // namespace qtrak::test
