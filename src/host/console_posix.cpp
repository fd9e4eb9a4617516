/*
 * Implements the console functions on POSIX descriptors: bounded writing, a steady clock, the
 * window size, and tests of where a descriptor leads. The destination tests compare stat results,
 * with a session check for /dev/tty.
 */
#include "host/console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace qtrak {

void console_write_all(int fd, std::string_view bytes, int stall_ms) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            // Each wait gets the full stall_ms anew, so a console that takes a little at a time
            // can hold the call longer in total. A time-out or a failed poll drops the rest.
            if (::poll(&p, 1, stall_ms) <= 0) return;
        } else {
            return;
        }
    }
}

std::int64_t console_monotonic_ms() {
    // Progress pacing must not jump when someone sets the wall clock.
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

bool console_size(int fd, int& rows, int& columns) {
    winsize ws{};
    // A terminal may answer with zero rows when its size was never set; that counts as unknown,
    // and the outputs stay untouched.
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return false;
    rows = ws.ws_row;
    columns = ws.ws_col;
    return true;
}

bool console_takes_sequences(int fd) { return ::isatty(fd) == 1; }

namespace {

// Whether two stats name one file, or one character device.
bool same_file(const struct stat& a, const struct stat& b) {
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
    // Two device nodes can have different inodes and still be one terminal; st_rdev tells.
    return S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
}

bool is_controlling_terminal(int fd) {
    pid_t sid = ::tcgetsid(fd);
    // tcgetsid() gives -1 for a descriptor without a controlling session.
    return sid != -1 && sid == ::getsid(0);
}

}  // namespace

bool same_destination(int fd, int other) {
    struct stat a {};
    struct stat b {};
    // A closed `fd` leads nowhere, even when both numbers are equal.
    if (::fstat(fd, &a) != 0) return false;
    return fd == other || (::fstat(other, &b) == 0 && same_file(a, b));
}

bool reaches_path(int fd, const std::string& path) {
    struct stat console {};
    struct stat st {};
    if (::fstat(fd, &console) != 0 || ::stat(path.c_str(), &st) != 0) return false;
    if (same_file(console, st)) return true;
    // /dev/tty stands for whatever terminal controls the run.
    struct stat tty {};
    return ::stat("/dev/tty", &tty) == 0 && same_file(st, tty) && is_controlling_terminal(fd);
}

}  // namespace qtrak
