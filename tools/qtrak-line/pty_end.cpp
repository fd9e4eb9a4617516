/*
 * Opens a raw pty for one end of the line, publishes its slave under a symlink if asked, and takes
 * both down again. open_pty_end has to come first, because it fills in the descriptors and the
 * path that the other functions use. A descriptor of -1 means closed, so the byte counts read 0
 * after hang_up. The path outlives hang_up, which lets remove_link still recognise its own link.
 */
#include "pty_end.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qline {

namespace {

// Reads errno, so it must be called before anything else can overwrite it.
bool fail(std::string& err, const char* what) {
    err = std::string(what) + ": " + std::strerror(errno);
    return false;
}

// A null-modem line carries bytes unchanged: no echo, no line editing, no CR/NL
// translation, no flow-control characters, 8 data bits.
bool make_raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Close-on-exec keeps the master out of programs started later; an inherited copy would hold the
// pty open past hang_up.
bool set_flags(int fd) {
    int fl = fcntl(fd, F_GETFL);
    int fdfl = fcntl(fd, F_GETFD);
    return fl >= 0 && fdfl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
           fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) == 0;
}

}  // namespace

bool open_pty_end(PtyEnd& end, std::string& err) {
    end.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (end.master < 0) return fail(err, "posix_openpt");
    if (!set_flags(end.master)) return fail(err, "fcntl master");
    if (grantpt(end.master) != 0) return fail(err, "grantpt");
    if (unlockpt(end.master) != 0) return fail(err, "unlockpt");
    const char* name = ptsname(end.master);
    if (name == nullptr) return fail(err, "ptsname");
    end.path = name;
    end.slave = open(end.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (end.slave < 0) return fail(err, end.path.c_str());
    if (!make_raw(end.slave)) return fail(err, "tcsetattr slave");
    if (!make_raw(end.master)) return fail(err, "tcsetattr master");
    return true;
}

bool make_link(PtyEnd& end, const std::string& link, std::string& err) {
    struct stat st{};
    // lstat looks at the link itself, so a dangling symlink is found and replaced too.
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            err = link + ": exists and is not a symlink";
            return false;
        }
        if (unlink(link.c_str()) != 0) return fail(err, link.c_str());
    }
    if (symlink(end.path.c_str(), link.c_str()) != 0) return fail(err, link.c_str());
    end.link = link;
    return true;
}

size_t unread_input(const PtyEnd& end) {
    int n = 0;
    if (end.slave < 0 || ioctl(end.slave, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
}

size_t untaken_output(const PtyEnd& end) {
    int n = 0;
    if (end.master < 0 || ioctl(end.master, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
}

void hang_up(PtyEnd& end) {
    if (end.master >= 0) close(end.master);
    if (end.slave >= 0) close(end.slave);
    end.master = -1;
    end.slave = -1;
}

void remove_link(PtyEnd& end) {
    if (end.link.empty()) return;
    char target[4096];
    ssize_t n = readlink(end.link.c_str(), target, sizeof target - 1);
    // readlink adds no terminator, so the target is built from the returned length.
    if (n >= 0 && end.path == std::string(target, static_cast<size_t>(n))) unlink(end.link.c_str());
    end.link.clear();
}

}  // namespace qline
