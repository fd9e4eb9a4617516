// How boards start an external protocol, for the tests that prove the
// manual page's recipes: the caller's call as a loopback TCP connection; the
// protocol started with that socket at a numbered descriptor, on its
// standard input and output, or on a pty that the board relays; and the
// relay itself, passing bytes as they are or undoing and doing telnet
// escaping as the board's own telnet layer does.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qtrak::test {

// A descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset();

private:
    int fd_ = -1;
};

// Both ends of one TCP connection on 127.0.0.1, close-on-exec; false when
// none could be made.
bool tcp_pair(Fd& a, Fd& b);

// `text` with every placeholder of `values` replaced, longest first.
std::string expand(std::string text, std::vector<std::pair<std::string, std::string>> values);
// The words of a command line split at blanks, as a board splits one that
// holds no shell characters.
std::vector<std::string> split_words(const std::string& line);

// How the board hands the call to the protocol.
enum class Handoff {
    socket_at,        // the socket at a descriptor the command line names
    socket_on_stdio,  // the socket as standard input and output
    pty,              // a pty whose master the board relays to the socket
};

struct Launch {
    std::vector<std::string> argv;  // argv[0] is looked up on the PATH below
    std::string cwd;
    std::vector<std::string> env;   // NAME=value, on top of the test's own
    std::string path_first;         // a directory put ahead of PATH
    Handoff handoff = Handoff::socket_at;
    int socket = -1;
    int socket_number = -1;         // socket_at: where the child finds it
    termios pty_mode{};             // pty: its settings at start
    // The child's standard error, and its standard output when that is not
    // the line; empty on a pty: standard error on the pty too.
    std::string log;
};

struct Child {
    pid_t pid = -1;  // leads a process group (a session on a pty)
    Fd master;       // the pty's master, close-on-exec
};

// Starts the child; pid -1 when it could not be started. Nothing but
// async-signal-safe calls run between fork and exec, so it is safe while
// relays run in other threads.
Child launch(const Launch& how);

// A new terminal as node-pty makes it: cooked, echoing, CR to LF on input,
// LF to CR LF on output.
termios node_pty_mode();
// A raw 8-bit line, as a board that runs the protocol on a pty sets it.
termios raw_pty_mode();

// What a relay does to the bytes read from one side: `forward` goes to the
// other side, `back` returns to the side they came from (telnet answers).
class ByteFilter {
public:
    virtual ~ByteFilter() = default;
    virtual void pass(const std::uint8_t* in, std::size_t n, std::string& forward,
                      std::string& back) = 0;
};
std::unique_ptr<ByteFilter> pass_through();
// Each 0xFF doubled: a board's telnet layer sending the protocol's output.
std::unique_ptr<ByteFilter> telnet_escaper();
// Doubled 0xFF undone, commands and subnegotiations taken out (split across
// reads or not), BINARY and SGA agreed to, every other option refused.
std::unique_ptr<ByteFilter> telnet_unescaper();

// Moves bytes both ways between two descriptors in a thread of its own. It
// ends when a side ends (end of file or an error, after what is pending for
// the other side has been written), or when `cut_after` bytes read from a
// side have been forwarded: a hang-up. With `hang_up_together`, the end of
// either side or a cut shuts both sockets down, as the network between a
// caller and a board does; without it, what the other side still sends is
// read and dropped until it ends too, as a board reads a protocol's output
// after the caller has gone. The descriptors stay the caller's.
class Relay {
public:
    struct Side {
        int fd = -1;
        std::unique_ptr<ByteFilter> filter;  // for the bytes read from this side
        long cut_after = -1;                  // bytes read from this side; -1: never
    };
    Relay(Side a, Side b, bool hang_up_together);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    bool ended() const { return ended_.load(); }
    bool cut() const { return cut_.load(); }
    // 0 or 1: the side whose end ended the relay; -1 while it runs or after a cut.
    int ended_side() const { return ended_side_.load(); }

private:
    void run();

    Side sides_[2];
    bool together_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> cut_{false};
    std::atomic<int> ended_side_{-1};
    std::thread thread_;
};

}  // namespace qtrak::test
