#include "host/keyboard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "host/exit.h"
#include "host/key_queue.h"
#include "host/signals_posix.h"

namespace qtrak {

namespace {

// The controlling terminal, non-canonical and without echo, read without
// blocking. A function or cursor key arrives as an escape sequence in one
// read; it is dropped whole, since the keyboard it stands for never gave
// ESC for such a key and an arrow key must not abort a transfer.
class TerminalKeyboard final : public QueuedKeyboard {
public:
    TerminalKeyboard(int fd, const termios& saved) : QueuedKeyboard(fd), fd_(fd), saved_(saved) {
        restore_id_ = add_restore_action([this] { restore(); });
    }

    ~TerminalKeyboard() override {
        remove_restore_action(restore_id_);
        restore();
        ::close(fd_);
    }

    TerminalKeyboard(const TerminalKeyboard&) = delete;
    TerminalKeyboard& operator=(const TerminalKeyboard&) = delete;

private:
    void take_typed(std::string& keys) override {
        char buf[64];
        ssize_t n;
        do {
            n = ::read(fd_, buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // nothing typed
        if (n <= 0) {
            keyboard_gone();  // the terminal is gone
            return;
        }
        std::string_view in(buf, static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (in[i] == KEY_ESC && i + 1 < in.size() && (in[i + 1] == '[' || in[i + 1] == 'O')) {
                i = end_of_sequence(in, i);
            } else {
                keys += in[i];
            }
        }
    }

    // Index of the last byte of the CSI (ESC [ ... final) or SS3 (ESC O x)
    // sequence that starts at in[i].
    static std::size_t end_of_sequence(std::string_view in, std::size_t i) {
        if (in[i + 1] == 'O') return i + 2 < in.size() ? i + 2 : i + 1;
        std::size_t j = i + 2;
        while (j < in.size()) {
            auto c = static_cast<unsigned char>(in[j]);
            if (c >= 0x40 && c <= 0x7E) return j;
            if (c < 0x20 || c > 0x3F) return j - 1;  // not part of a sequence
            ++j;
        }
        return in.size() - 1;
    }

    void restore() {
        forget_terminal_mode();
        ::tcsetattr(fd_, TCSANOW, &saved_);
    }

    int fd_;
    termios saved_;
    int restore_id_ = 0;
};

// Whether `tty` (an open /dev/tty) is the terminal that `line_fd` reaches.
// /dev/tty opened reports its own device number, not the terminal's, so a
// line opened as /dev/tty is caught by the device numbers and a line that
// reaches the controlling terminal under its real name by the session the
// terminal belongs to.
bool same_terminal(int tty, int line_fd) {
    if (line_fd < 0) return false;
    struct stat a {};
    struct stat b {};
    if (::fstat(tty, &a) == 0 && ::fstat(line_fd, &b) == 0) {
        if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev) return true;
        if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
    }
    pid_t line_session = ::tcgetsid(line_fd);
    return line_session != -1 && line_session == ::getsid(0);
}

}  // namespace

std::unique_ptr<Keyboard> make_terminal_keyboard(int line_fd_in, int line_fd_out) {
    int fd = ::open("/dev/tty", O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return make_no_keyboard();
    termios saved{};
    // A background job has no keyboard: touching the terminal would stop
    // it (SIGTTIN, SIGTTOU) in the middle of a transfer.
    if (same_terminal(fd, line_fd_in) || same_terminal(fd, line_fd_out) ||
        ::tcgetpgrp(fd) != ::getpgrp() || ::tcgetattr(fd, &saved) != 0) {
        ::close(fd);
        return make_no_keyboard();
    }
    termios keys = saved;
    // Keys one at a time and unechoed; ISIG stays so that ^C still signals.
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_cc[VMIN] = 0;
    keys.c_cc[VTIME] = 0;
    // The last resort of a second stop signal puts this mode back.
    keep_terminal_mode(fd, saved);
    if (::tcsetattr(fd, TCSANOW, &keys) != 0) {
        forget_terminal_mode();
        ::close(fd);
        return make_no_keyboard();
    }
    return std::make_unique<TerminalKeyboard>(fd, saved);
}

}  // namespace qtrak
