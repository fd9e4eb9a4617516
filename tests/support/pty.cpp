/*
 * Opens a pseudo-terminal pair, moves bytes through its master and reads or changes terminal
 * settings through its slave. A constructor that fails stops early and leaves the failure visible
 * in the members, so ok() has to be asked before the rest is used.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

namespace qtrak::test {

std::string read_until_quiet(int fd, int quiet_ms) {
    std::string got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A timeout and a poll error both end the collection. Each arrival starts the wait afresh:
        // with 50 ms, bytes coming every 20 ms keep the loop going.
        if (::poll(&p, 1, quiet_ms) <= 0) break;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

Pty::Pty(Master master, Slave slave) : want_slave_(slave == Slave::opened) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | (master == Master::nonblocking ? O_NONBLOCK : 0));
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_path_ = ::ptsname(master_);
    // Never the controlling terminal of the test process.
    if (want_slave_) slave_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
}

Pty::~Pty() {
    if (slave_ >= 0) ::close(slave_);
    hang_up();
}

bool Pty::ok() const {
    return master_ >= 0 && !slave_path_.empty() && (!want_slave_ || slave_ >= 0);
}

void Pty::hang_up() {
    if (master_ >= 0) ::close(master_);
    // Makes a second call harmless, including the one from the destructor.
    master_ = -1;
}

bool Pty::make_raw() const {
    termios t{};
    if (::tcgetattr(slave_, &t) != 0) return false;
    ::cfmakeraw(&t);
    return ::tcsetattr(slave_, TCSANOW, &t) == 0;
}

tcflag_t Pty::lflag() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t.c_lflag;
}

bool Pty::send(const void* data, std::size_t n) const {
    return ::write(master_, data, n) == static_cast<ssize_t>(n);
}

std::vector<std::uint8_t> Pty::take() const {
    std::vector<std::uint8_t> got;
    std::uint8_t buf[4096];
    // Ends when read() gives 0 or -1; a blocking master would wait here for more instead.
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) {
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

}  // namespace qtrak::test
