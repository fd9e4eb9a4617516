#include "host/keyboard.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>

#include "host/exit.h"
#include "host/signals.h"
#include "session/run.h"
#include "support/pty.h"

namespace qtrak {
namespace {

using test::Pty;

// Runs `body` in a child process in a session of its own; with `tty` set
// the pty's slave becomes its controlling terminal. The child reports
// through its exit code: 0 for success, a small number naming the check
// that failed.
int run_in_session(const char* tty, const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        if (tty && ::open(tty, O_RDWR) < 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Typed bytes reach the pty's reading side a moment after they are
// written; the waits are bounded and nothing is measured.
constexpr long PTY_POLL_STEP_NSEC = 10'000'000;
constexpr int PTY_POLL_STEPS = 3000;

void poll_step() {
    timespec pause{0, PTY_POLL_STEP_NSEC};
    ::nanosleep(&pause, nullptr);
}

bool wait_for_key(Keyboard& kb) {
    for (int i = 0; i < PTY_POLL_STEPS; ++i) {
        if (kb.key_waiting()) return true;
        poll_step();
    }
    return false;
}

// Waits until typed bytes stand in the terminal's input queue, so that a
// keyboard that should not see them has had every chance to.
bool wait_for_input_queue(int tty_fd) {
    for (int i = 0; i < PTY_POLL_STEPS; ++i) {
        int n = 0;
        if (::ioctl(tty_fd, FIONREAD, &n) == 0 && n > 0) return true;
        poll_step();
    }
    return false;
}

TEST(TerminalKeyboard, KeysComeOneAtATimeUnechoedAndTheModeIsRestored) {
    Pty pty{Pty::Master::blocking, Pty::Slave::opened};
    ASSERT_TRUE(pty.ok());
    int rc = run_in_session(pty.slave_path().c_str(), [&] {
        auto kb = make_terminal_keyboard(-1, -1);
        tcflag_t lf = pty.lflag();
        if ((lf & ICANON) || (lf & ECHO) || !(lf & ISIG)) return 2;
        if (!pty.send("a\033")) return 3;
        if (!wait_for_key(*kb) || kb->read_key() != 'a') return 4;
        // A lone ESC is a key.
        if (kb->read_key() != KEY_ESC) return 5;
        if (kb->key_waiting()) return 6;
        // A cursor key and a function key are dropped whole.
        if (!pty.send("\033[A\033OPz")) return 7;
        if (!wait_for_key(*kb) || kb->read_key() != 'z') return 8;
        // Nothing typed came back as an echo.
        if (!pty.receive().empty()) return 9;
        run_restore_actions();
        lf = pty.lflag();
        if (!(lf & ICANON) || !(lf & ECHO)) return 10;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(TerminalKeyboard, TerminalThatCarriesTheLineIsNeverReadAsKeys) {
    Pty pty{Pty::Master::blocking, Pty::Slave::opened};
    ASSERT_TRUE(pty.ok());
    struct Case {
        const char* what;
        bool line_as_dev_tty;  // the line opened as /dev/tty, else by its own name
        bool line_is_output;
    };
    const Case cases[] = {
        {"line is the terminal by its name, as input", false, false},
        {"line is the terminal by its name, as output", false, true},
        {"line opened as /dev/tty", true, false},
    };
    for (const Case& c : cases) {
        int rc = run_in_session(pty.slave_path().c_str(), [&] {
            int line = c.line_as_dev_tty ? ::open("/dev/tty", O_RDWR | O_NOCTTY)
                                         : ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
            if (line < 0) return 2;
            auto kb = c.line_is_output ? make_terminal_keyboard(-1, line)
                                       : make_terminal_keyboard(line, -1);
            if (!(pty.lflag() & ICANON)) return 3;  // the line's mode untouched
            if (!pty.send("x\n")) return 4;  // a whole line: the mode is canonical
            if (!wait_for_input_queue(line)) return 6;
            if (kb->key_waiting() || kb->read_key() != -1) return 5;
            return 0;
        });
        EXPECT_EQ(rc, 0) << c.what;
    }
}

TEST(TerminalKeyboard, WithoutAControllingTerminalNoKeyIsEverWaiting) {
    int rc = run_in_session(nullptr, [] {
        auto kb = make_terminal_keyboard(-1, -1);
        if (kb->key_waiting() || kb->read_key() != -1) return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

struct StopCase {
    int sig;
    const char* name;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopSignals : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopSignals, FirstIsNotedByNameAndIsNoKeyTheNextEndsTheProcess) {
    const StopCase c = GetParam();
    int rc = run_in_session(nullptr, [&] {
        install_stop_signals();
        Keyboard& kb = no_keyboard();
        if (stop_pending()) return 2;
        ::raise(c.sig);
        if (stop_signal() != c.sig) return 3;
        if (std::string(stop_signal_name(stop_signal())) != c.name) return 4;
        // Only ESC is an operator abort: the signal is no key.
        if (key_waiting(kb) || read_key(kb) != -1) return 5;
        if (stop_signal() != c.sig) return 6;  // and it stays noted
        ::raise(SIGQUIT);
        return 7;  // the second signal must not come back here
    });
    EXPECT_EQ(rc, 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignals,
                         ::testing::Values(StopCase{SIGHUP, "Hangup"}, StopCase{SIGTERM, "Terminate"},
                                           StopCase{SIGINT, "Interrupt"}, StopCase{SIGQUIT, "Quit"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(StopSignalsAside, KeysOfTheKeyboardStayKeysWhileAStopIsPending) {
    int rc = run_in_session(nullptr, [] {
        struct OneKey final : Keyboard {
            bool key_waiting() override { return true; }
            int read_key() override { return 'q'; }
        } kb;
        install_stop_signals();
        ::raise(SIGTERM);
        if (read_key(kb) != 'q') return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(StopSignalsAside, BrokenPipeAndFileSizeLimitAreFailedWritesNotTheEnd) {
    int rc = run_in_session(nullptr, [] {
        install_stop_signals();
        int fds[2];
        if (::pipe(fds) != 0) return 2;
        ::close(fds[0]);
        const char byte = 'x';
        if (::write(fds[1], &byte, 1) != -1 || errno != EPIPE) return 3;
        rlimit low{};
        ::getrlimit(RLIMIT_FSIZE, &low);
        low.rlim_cur = 1;
        if (::setrlimit(RLIMIT_FSIZE, &low) != 0) return 4;
        FILE* f = std::tmpfile();
        if (!f) return 5;
        const int fd = ::fileno(f);
        if (::write(fd, "ab", 2) != 1) return 6;
        if (::write(fd, "c", 1) != -1 || errno != EFBIG) return 7;
        if (stop_pending()) return 8;  // neither is a stop
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(StopSignalsAside, SecondSignalLeavesTheTerminalInItsOwnMode) {
    Pty pty{Pty::Master::blocking, Pty::Slave::opened};
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(pty.lflag() & ICANON);
    int rc = run_in_session(pty.slave_path().c_str(), [&] {
        auto kb = make_terminal_keyboard(-1, -1);
        if (pty.lflag() & ICANON) return 2;
        install_stop_signals();
        ::raise(SIGHUP);
        ::raise(SIGINT);
        return 3;
    });
    EXPECT_EQ(rc, 1);
    tcflag_t lf = pty.lflag();
    EXPECT_TRUE(lf & ICANON);
    EXPECT_TRUE(lf & ECHO);
}

}  // namespace
}  // namespace qtrak
