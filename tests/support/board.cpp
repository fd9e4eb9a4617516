/*
 * Test support that builds loopback TCP connections, starts a child program with the socket or a
 * pty as its line, and shuttles bytes between two descriptors. A call's socket is handed to
 * launch() directly, or launch() returns a pty master and a Relay joins that to the socket. The
 * Relay's thread reads a side, passes the bytes through that side's filter, and queues the result
 * for the other side and any answers for the same side. Fd closes what it owns, whereas a Relay
 * only borrows its descriptors, so they must stay open until it is destroyed.
 */
#include "support/board.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

namespace qtrak::test {

void Fd::reset() {
    // A negative value means nothing is held, so a moved-from or released Fd closes nothing, and a
    // second reset does no harm.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Connects a socket to a short-lived listener in the same thread. `a` becomes the connecting end
// and `b` the accepted one; both are assigned only on success, so a failure leaves the caller's
// descriptors as they were.
bool tcp_pair(Fd& a, Fd& b) {
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in `addr` is still 0 here, which makes the kernel pick a free one. getsockname
    // writes the chosen port back into `addr`, and the connect below needs it.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return false;
    }
    // The connect completes against the listen backlog, before accept is called, so one thread can
    // do both without blocking itself.
    Fd dialer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (dialer.get() < 0 ||
        ::connect(dialer.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return false;
    }
    Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (accepted.get() < 0) return false;
    // A telnet server sends small writes at once, as boards set it.
    const int one = 1;
    ::setsockopt(dialer.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    a = std::move(dialer);
    b = std::move(accepted);
    return true;
}

// Scans left to right and tries each key at the current position. Inserted values go straight to
// `out` and are not scanned again, so a value that contains a key stays as it is.
std::string expand(std::string text, std::vector<std::pair<std::string, std::string>> values) {
    // Longest first keeps a short key from taking the start of a longer one: with keys %p and
    // %port, the text %port matches %port, not %p followed by "ort".
    std::sort(values.begin(), values.end(),
              [](const auto& x, const auto& y) { return x.first.size() > y.first.size(); });
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [key, value] : values) {
            // An empty key would match everywhere without moving `i`, and the loop would not end.
            // Near the end of the text compare() uses the shorter remainder, which cannot equal a
            // longer key.
            if (!key.empty() && text.compare(i, key.size(), key) == 0) {
                out += value;
                i += key.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : line) {
        if (c == ' ' || c == '\t') {
            // Runs of blanks and blanks at either end give no empty words: "a  b " becomes "a" and
            // "b".
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

namespace {

// The program's full path along `path`, looked up before fork.
std::string find_on_path(const std::string& program, const std::string& path) {
    // A name with a slash is used as given, as a shell does.
    if (program.find('/') != std::string::npos) return program;
    std::size_t from = 0;
    for (;;) {
        const std::size_t colon = path.find(':', from);
        const std::string dir =
            path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        // An empty PATH entry, as in "/bin::/usr/bin", stands for the current directory.
        const std::string full = (dir.empty() ? "." : dir) + "/" + program;
        if (::access(full.c_str(), X_OK) == 0) return full;
        // With no match the bare name is returned, leaving the failure to show up at execve in the
        // child.
        if (colon == std::string::npos) return program;
        from = colon + 1;
    }
}

// Closes every descriptor above 2 but `keep`.
void close_others(int keep) {
    const unsigned first = 3;
    // With `keep` 5 this closes 3 and 4, and the next call closes 6 and up. With `keep` 3 there is
    // nothing below it to close, and with -1 the next call starts at 3.
    if (keep > 3) ::close_range(first, static_cast<unsigned>(keep) - 1, 0);
    ::close_range(keep >= 3 ? static_cast<unsigned>(keep) + 1 : first, ~0U, 0);
}

}  // namespace

// Prepares the environment, arguments and program path in the parent, forks, then arranges
// descriptors in the child before execve. Failures after the fork appear as the child's exit
// status, not in the returned pid: 125 when the socket could not be placed, 126 for the working
// directory, 127 for the exec.
Child launch(const Launch& how) {
    const char* inherited_path = std::getenv("PATH");
    std::string path = inherited_path ? inherited_path : "/usr/bin:/bin";
    if (!how.path_first.empty()) path = how.path_first + ":" + path;

    // Everything the child needs is built here: after fork it only calls
    // what is safe in a process with other threads.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The inherited PATH is dropped because the one built above is added below. QTRAK_COM
        // variables of the test's own environment are kept from the child, which sees them only if
        // `how.env` supplies them.
        if (entry.rfind("PATH=", 0) == 0 || entry.rfind("QTRAK_COM", 0) == 0) continue;
        env_text.push_back(entry);
    }
    env_text.push_back("PATH=" + path);
    for (const std::string& e : how.env) env_text.push_back(e);
    std::vector<char*> envp;
    // These pointers reach into the strings of `env_text`, so nothing may be added to it from here
    // on; the same holds for `args` and `argv`.
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = how.argv;
    if (args.empty()) return {};
    const std::string program = find_on_path(args[0], path);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* log = how.log.empty() ? nullptr : how.log.c_str();

    Child child;
    int master = -1;
    pid_t pid;
    if (how.handoff == Handoff::pty) {
        termios mode = how.pty_mode;
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        pid = ::forkpty(&master, nullptr, &mode, &size);
    } else {
        pid = ::fork();
    }
    if (pid < 0) return child;
    if (pid == 0) {
        // forkpty has already made the child a session leader, which also leads its own process
        // group. In the other cases the child gets a group here, so it can be signalled together
        // with its descendants.
        if (how.handoff != Handoff::pty) ::setpgid(0, 0);
        // The signal mask and ignored signals survive exec, so both are put back to defaults lest
        // the program inherit the test's settings.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        int keep = -1;
        if (how.handoff == Handoff::socket_at) {
            // dup2 onto the same number does nothing and would leave close-on-exec set, so that
            // case clears the flag by hand. A real dup2 gives a copy without the flag.
            if (how.socket == how.socket_number) {
                ::fcntl(how.socket, F_SETFD, 0);
            } else if (::dup2(how.socket, how.socket_number) < 0) {
                ::_exit(125);
            }
            keep = how.socket_number;
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null >= 0) ::dup2(null, STDIN_FILENO);
        } else if (how.handoff == Handoff::socket_on_stdio) {
            ::dup2(how.socket, STDIN_FILENO);
            ::dup2(how.socket, STDOUT_FILENO);
        }
        if (log) {
            const int out = ::open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out >= 0) {
                // With socket_on_stdio or a pty, standard output is the line itself, so only
                // standard error goes to the log.
                if (how.handoff == Handoff::socket_at) ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
            }
        }
        // Must follow the dup2 calls above: it closes their source descriptors along with whatever
        // else was inherited.
        close_others(keep);
        if (!how.cwd.empty() && ::chdir(how.cwd.c_str()) != 0) ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    child.pid = pid;
    if (master >= 0) {
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        child.master = Fd(master);
    }
    return child;
}

// The control characters are ASCII codes, where Ctrl with a letter gives its place in the
// alphabet: 3 is Ctrl-C, 4 is Ctrl-D, 26 is Ctrl-Z.
termios node_pty_mode() {
    termios t{};
    t.c_iflag = ICRNL | IXON | IXANY | IMAXBEL | BRKINT | IUTF8;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CREAD | CS8 | HUPCL;
    t.c_lflag = ICANON | ISIG | IEXTEN | ECHO | ECHOE | ECHOK | ECHOKE | ECHOCTL;
    t.c_cc[VEOF] = 4;
    t.c_cc[VEOL] = 0xff;
    t.c_cc[VEOL2] = 0xff;
    t.c_cc[VERASE] = 0x7f;
    t.c_cc[VWERASE] = 23;
    t.c_cc[VKILL] = 21;
    t.c_cc[VREPRINT] = 18;
    t.c_cc[VINTR] = 3;
    t.c_cc[VQUIT] = 0x1c;
    t.c_cc[VSUSP] = 26;
    t.c_cc[VSTART] = 17;
    t.c_cc[VSTOP] = 19;
    t.c_cc[VLNEXT] = 22;
    t.c_cc[VDISCARD] = 15;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B38400);
    ::cfsetospeed(&t, B38400);
    return t;
}

termios raw_pty_mode() {
    termios t{};
    ::cfmakeraw(&t);
    // cfmakeraw on a zeroed struct sets only the 8-bit size, so the receiver is enabled here, and
    // CLOCAL makes the line ignore modem control.
    t.c_cflag |= CREAD | CLOCAL;
    // A blocking read returns as soon as one byte is there, with no timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::cfsetspeed(&t, B115200);
    return t;
}

namespace {

class PassThrough : public ByteFilter {
public:
    void pass(const std::uint8_t* in, std::size_t n, std::string& forward, std::string&) override {
        forward.append(reinterpret_cast<const char*>(in), n);
    }
};

constexpr std::uint8_t IAC = 0xFF;
constexpr std::uint8_t DONT = 0xFE;
constexpr std::uint8_t DO = 0xFD;
constexpr std::uint8_t WONT = 0xFC;
constexpr std::uint8_t WILL = 0xFB;
constexpr std::uint8_t SB = 0xFA;
constexpr std::uint8_t SE = 0xF0;
constexpr std::uint8_t OPT_BINARY = 0;
constexpr std::uint8_t OPT_SGA = 3;

class TelnetEscaper : public ByteFilter {
public:
    void pass(const std::uint8_t* in, std::size_t n, std::string& forward, std::string&) override {
        for (std::size_t i = 0; i < n; ++i) {
            forward += static_cast<char>(in[i]);
            if (in[i] == IAC) forward += static_cast<char>(IAC);
        }
    }
};

// A state machine whose state outlives each pass() call, so a sequence may be split anywhere.
// Reading 41 FF and then FF 42 forwards 41 in the first call and FF 42 in the second.
class TelnetUnescaper : public ByteFilter {
public:
    void pass(const std::uint8_t* in, std::size_t n, std::string& forward,
              std::string& back) override {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t c = in[i];
            switch (state_) {
                case State::data:
                    if (c == IAC) {
                        state_ = State::iac;
                    } else {
                        forward += static_cast<char>(c);
                    }
                    break;
                case State::iac:
                    if (c == IAC) {
                        forward += static_cast<char>(IAC);
                        state_ = State::data;
                    } else if (c >= WILL && c <= DONT) {
                        verb_ = c;
                        state_ = State::option;
                    } else if (c == SB) {
                        state_ = State::sb;
                    } else {
                        state_ = State::data;  // NOP, GA and the like
                    }
                    break;
                case State::option:
                    answer(verb_, c, back);
                    state_ = State::data;
                    break;
                case State::sb:
                    if (c == IAC) state_ = State::sb_iac;
                    break;
                case State::sb_iac:
                    // Only IAC SE ends a subnegotiation. A doubled IAC inside it is data, so the
                    // state goes back to `sb` and the contents go on being dropped.
                    state_ = c == SE ? State::data : State::sb;
                    break;
            }
        }
    }

private:
    enum class State { data, iac, option, sb, sb_iac };

    // Agrees to BINARY and SGA once, refuses the rest once, and says
    // nothing to a request for what is already in effect.
    void answer(std::uint8_t verb, std::uint8_t option, std::string& back) {
        // For example, FF FD 03 (DO SGA) is answered FF FB 03 (WILL SGA), while DO for option 1 is
        // answered FF FC 01.
        const bool wanted = option == OPT_BINARY || option == OPT_SGA;
        auto send = [&](std::uint8_t v) {
            back += static_cast<char>(IAC);
            back += static_cast<char>(v);
            back += static_cast<char>(option);
        };
        if (verb == WILL) {
            if (him_[option]) return;
            him_[option] = true;
            send(wanted ? DO : DONT);
            if (!wanted) him_[option] = false;
        } else if (verb == DO) {
            if (us_[option]) return;
            us_[option] = true;
            send(wanted ? WILL : WONT);
            if (!wanted) us_[option] = false;
        } else if (verb == WONT) {
            him_[option] = false;
        } else {
            us_[option] = false;
        }
    }

    State state_ = State::data;
    std::uint8_t verb_ = 0;
    // Options in effect, by option number: `us_` for those this end performs, `him_` for those the
    // peer performs. A bit stays set only for an accepted option, and this is what stops two ends
    // from answering each other for ever.
    std::bitset<256> us_;
    std::bitset<256> him_;
};

constexpr std::size_t PENDING_LIMIT = 64 * 1024;
constexpr int POLL_MS = 20;
constexpr auto FLUSH_BOUND = std::chrono::seconds(2);

void set_nonblocking(int fd) {
    // The flag belongs to the open file description, so duplicates of the descriptor become
    // non-blocking too.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A write that raises no SIGPIPE at a socket the far end has closed.
ssize_t write_quietly(int fd, const char* data, std::size_t n) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    // A pty master is not a socket, so send fails with ENOTSOCK and plain write takes over.
    if (sent >= 0 || errno != ENOTSOCK) return sent;
    return ::write(fd, data, n);
}

// Writes what it can of `pending`; false when the descriptor failed.
bool write_some(int fd, std::string& pending) {
    while (!pending.empty()) {
        const ssize_t n = write_quietly(fd, pending.data(), pending.size());
        if (n > 0) {
            pending.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN means the descriptor is full for now: the rest stays in `pending` for a later
        // call, and the result is still true.
        return n < 0 && errno == EAGAIN;
    }
    return true;
}

}  // namespace

std::unique_ptr<ByteFilter> pass_through() { return std::make_unique<PassThrough>(); }
std::unique_ptr<ByteFilter> telnet_escaper() { return std::make_unique<TelnetEscaper>(); }
std::unique_ptr<ByteFilter> telnet_unescaper() { return std::make_unique<TelnetUnescaper>(); }

Relay::Relay(Side a, Side b, bool hang_up_together) : together_(hang_up_together) {
    sides_[0] = std::move(a);
    sides_[1] = std::move(b);
    for (Side& s : sides_) {
        if (!s.filter) s.filter = pass_through();
        set_nonblocking(s.fd);
    }
    // Started last, since run() uses the sides and filters at once.
    thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
    // The thread looks at `stop_` between polls of at most POLL_MS, so the join is short. Bytes
    // still pending at that point are dropped.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void Relay::run() {
    // pending[i]: bytes waiting to be written to side i.
    std::string pending[2];
    long read_from[2] = {0, 0};
    int ended = -1;
    bool cut = false;
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> cutting_since[2];
    while (!stop_ && ended < 0 && !cut) {
        pollfd p[2];
        for (int i = 0; i < 2; ++i) {
            p[i].fd = sides_[i].fd;
            p[i].events = 0;
            p[i].revents = 0;
            const bool at_cut = sides_[i].cut_after >= 0 && read_from[i] >= sides_[i].cut_after;
            // Reading from a side pauses while the other side's queue is full, which pushes back
            // on a fast sender. The size is checked before the read, so one read and its escaping
            // may carry the queue past the limit.
            if (pending[1 - i].size() < PENDING_LIMIT && !at_cut) p[i].events |= POLLIN;
            if (!pending[i].empty()) p[i].events |= POLLOUT;
        }
        // The timeout lets the loop notice `stop_` and the flush bound on an idle line. After
        // EINTR, `revents` is still 0 from the setup above, so nothing is read or written this
        // round.
        if (::poll(p, 2, POLL_MS) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2 && ended < 0 && !cut; ++i) {
            if ((p[i].revents & POLLOUT) && !write_some(sides_[i].fd, pending[i])) ended = i;
            // Hang-up and error are reported unasked; the read below turns them into end of file
            // or an error. On Linux a pty master fails with EIO once the slave side is closed.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            std::uint8_t buf[16384];
            std::size_t want = sizeof buf;
            const long cut_after = sides_[i].cut_after;
            if (cut_after >= 0) {
                // Keeps the read from passing the cut: with `cut_after` 20000, a full first read
                // of 16384 leaves at most 3616 for the next.
                want = std::min<std::size_t>(want, static_cast<std::size_t>(cut_after - read_from[i]));
            }
            const ssize_t n = ::read(sides_[i].fd, buf, want);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                ended = i;
                break;
            }
            read_from[i] += n;
            std::string forward;
            std::string back;
            sides_[i].filter->pass(buf, static_cast<std::size_t>(n), forward, back);
            pending[1 - i] += forward;
            pending[i] += back;
            // The count is of raw bytes read, before the filter adds or removes any.
            if (cut_after >= 0 && read_from[i] >= cut_after) cutting_since[i] = Clock::now();
        }
        // What came before the cut reaches the other side first (within a
        // bound), so the far protocol has had it when the line drops.
        for (int i = 0; i < 2 && ended < 0 && !cut; ++i) {
            if (cutting_since[i] && (pending[1 - i].empty() ||
                                     Clock::now() - *cutting_since[i] > FLUSH_BOUND)) {
                cut = true;
            }
        }
    }
    if (ended >= 0) {
        // The other side gets what was on its way, within a bound.
        const int other = 1 - ended;
        const auto until = std::chrono::steady_clock::now() + FLUSH_BOUND;
        // An end can be noticed in the same round that queued the last bytes, so they are written
        // here before any shutdown.
        while (!pending[other].empty() && !stop_ && std::chrono::steady_clock::now() < until) {
            if (!write_some(sides_[other].fd, pending[other])) break;
            pollfd p{sides_[other].fd, POLLOUT, 0};
            ::poll(&p, 1, POLL_MS);
        }
    }
    if (together_ && (ended >= 0 || cut)) {
        for (Side& s : sides_) ::shutdown(s.fd, SHUT_RDWR);
    }
    if (!together_ && ended >= 0) {
        // A board reads the protocol's output until the protocol ends, with
        // no caller left to give it to.
        const int other = 1 - ended;
        // Reading on keeps the program at the other end from blocking on a full buffer. `ended_`
        // is set only after this, so ended() stays false while the drain lasts.
        while (!stop_) {
            pollfd p{sides_[other].fd, POLLIN, 0};
            if (::poll(&p, 1, POLL_MS) <= 0) continue;
            std::uint8_t buf[16384];
            const ssize_t n = ::read(sides_[other].fd, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
        }
    }
    // `ended_` is stored last, so whoever sees ended() return true also sees the final cut() and
    // ended_side().
    ended_side_ = cut ? -1 : ended;
    cut_ = cut;
    ended_ = true;
}

}  // namespace qtrak::test
