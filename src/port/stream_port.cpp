#include "port/stream_port.h"

#include <cerrno>
#include <csignal>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "port/tty_port.h"
#include "host/exit.h"

namespace qtrak {

namespace {

// What one of the caller's descriptors looked like before the run.
struct SavedFd {
    int fd;
    int flags;
    bool tty;
    termios modes;
};

class StreamPort final : public FdPort {
public:
    StreamPort(int in_fd, int out_fd, std::vector<SavedFd> saved, const struct sigaction& old_pipe)
        : FdPort(in_fd, out_fd), saved_(std::move(saved)), old_pipe_(old_pipe) {
        restore_id_ = add_restore_action([this] { restore(); });
    }
    ~StreamPort() override { close_if_open(); }

    // Puts back the terminal modes, the file status flags and SIGPIPE. The
    // O_NONBLOCK we set lives on a file description that the caller shares,
    // so leaving it would break the caller's own reads and writes. Newest
    // change first, so that two descriptors on one tty end as found.
    void restore() const {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->tty) tcsetattr(it->fd, TCSANOW, &it->modes);
            fcntl(it->fd, F_SETFL, it->flags);
        }
        sigaction(SIGPIPE, &old_pipe_, nullptr);
    }

protected:
    // The descriptors stay open: they are the caller's.
    void release_line() override {
        restore();
        remove_restore_action(restore_id_);
    }

private:
    std::vector<SavedFd> saved_;
    struct sigaction old_pipe_;
    int restore_id_ = 0;
};

std::unique_ptr<FdPort> open_stream(int in_fd, int out_fd) {
    std::vector<SavedFd> saved;
    for (int fd : {in_fd, out_fd}) {
        if (!saved.empty() && saved.front().fd == fd) continue;
        SavedFd s{fd, fcntl(fd, F_GETFL), false, {}};
        if (s.flags < 0) {
            errno = EBADF;
            return nullptr;
        }
        s.tty = isatty(fd) == 1 && tcgetattr(fd, &s.modes) == 0;
        saved.push_back(s);
    }
    // A peer that goes away must read as a hang-up (EPIPE), not end the
    // process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction old_pipe {};
    sigaction(SIGPIPE, &ignore, &old_pipe);

    auto port = std::make_unique<StreamPort>(in_fd, out_fd, saved, old_pipe);
    for (const SavedFd& s : saved) {
        const bool ok = fcntl(s.fd, F_SETFL, s.flags | O_NONBLOCK) == 0 &&
                        (!s.tty || make_raw_line(s.fd, 0) == 0);
        if (!ok) {
            const int err = errno;
            port.reset();  // puts everything back
            errno = err;
            return nullptr;
        }
    }
    return port;
}

}  // namespace

std::unique_ptr<FdPort> open_stdio_port() { return open_stream(STDIN_FILENO, STDOUT_FILENO); }

std::unique_ptr<FdPort> open_inherited_port(int fd) { return open_stream(fd, fd); }

}  // namespace qtrak
