// qtrak-line: two ptys linked as a null-modem line, paced to a rate, with seeded
// faults; optionally runs a command on each end and reports what the line did.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "children.h"
#include "direction.h"
#include "line_timing.h"
#include "options.h"
#include "pty_end.h"

namespace qline {
namespace {

// qtrak-line's own exit status; the commands' results are in the summary.
constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_PTY = 3;

constexpr const char* END_NAMES[DIR_COUNT] = {"A", "B"};

// Signal handlers only count and wake the poll loop.
volatile sig_atomic_t g_stop_signals = 0;
int g_wake_pipe[2] = {-1, -1};

void on_signal(int sig) {
    int saved = errno;
    if (sig != SIGCHLD) g_stop_signals = g_stop_signals + 1;
    char b = 0;
    ssize_t ignored = write(g_wake_pipe[1], &b, 1);
    (void)ignored;
    errno = saved;
}

int64_t mono_nsec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * NSEC_PER_SEC + ts.tv_nsec;
}

uint64_t seed_from_time() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t z = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'007u +
                 static_cast<uint64_t>(ts.tv_nsec) + (static_cast<uint64_t>(getpid()) << 40);
    // splitmix64 finaliser: nearby times give unrelated seeds.
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

bool install_signals(std::string& err) {
    if (pipe(g_wake_pipe) != 0) {
        err = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    for (int fd : g_wake_pipe) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaction(sig, &sa, nullptr);
    // A summary written to a closed pipe must not kill the relay.
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, nullptr);
    return true;
}

void drain_wake_pipe() {
    char buf[64];
    while (read(g_wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

enum class Carrier { UP, HANGING, DOWN };

struct Run {
    Run(const LineOptions& o, uint64_t s)
        : opts(o), seed(s), dirs{Direction(AB, o, s), Direction(BA, o, s)} {}

    const LineOptions& opts;
    uint64_t seed;
    PtyEnd ends[DIR_COUNT];
    Direction dirs[DIR_COUNT];
    Child kids[DIR_COUNT];

    Carrier carrier = Carrier::UP;
    int hangup_dir = -1;  // direction whose --hangup fired
    int64_t hangup_check_at = NEVER;
    int hangup_clean_checks = 0;
    int64_t hangup_grace_until = NEVER;

    int64_t started = 0;
    int64_t timeout_at = NEVER;
    int64_t kill_at = NEVER;
    int64_t drain_until = NEVER;
    int64_t end_check_at = NEVER;  // next look at the masters once the commands are done
    int end_clean_checks = 0;
    int handled_signals = 0;
    bool timed_out = false;

    bool has_commands() const {
        return !opts.end[0].command.empty() || !opts.end[1].command.empty();
    }
    bool commands_running() const { return kids[0].running || kids[1].running; }
};

void close_line(Run& r) {
    for (PtyEnd& e : r.ends) hang_up(e);
    for (Direction& d : r.dirs) d.attach(-1, -1);
    r.carrier = Carrier::DOWN;
}

void signal_children(Run& r, int sig) {
    for (const Child& k : r.kids) signal_child(k, sig);
}

// Signals end the relay at once; the commands get SIGTERM and, after a grace, SIGKILL.
// --timeout only stops the commands; the line stays up while they end.
void handle_stop_requests(Run& r, int64_t now) {
    int signals = g_stop_signals;
    if (signals > r.handled_signals) {
        if (r.handled_signals == 0) {
            signal_children(r, SIGTERM);
            r.kill_at = std::min(r.kill_at, now + KILL_GRACE_NSEC);
            if (r.carrier != Carrier::DOWN) close_line(r);
        }
        if (signals >= 2) signal_children(r, SIGKILL);
        r.handled_signals = signals;
    }
    if (now >= r.timeout_at) {
        r.timeout_at = NEVER;
        if (r.commands_running()) {
            r.timed_out = true;
            signal_children(r, SIGTERM);
            r.kill_at = std::min(r.kill_at, now + KILL_GRACE_NSEC);
        }
    }
    if (now >= r.kill_at) {
        r.kill_at = NEVER;
        signal_children(r, SIGKILL);
    }
}

void start_hangup(Run& r, int dir, int64_t now) {
    r.carrier = Carrier::HANGING;
    r.hangup_dir = dir;
    r.hangup_check_at = now + HANGUP_CHECK_NSEC;
    r.hangup_grace_until = now + HANGUP_GRACE_NSEC;
    r.hangup_clean_checks = 0;
}

// The line carries nothing more. The kernel discards a slave's unread input when it
// hangs up, so the ptys close only once the far ends have read what the line
// delivered, or when the grace runs out.
void step_hangup(Run& r, int64_t now) {
    for (Direction& d : r.dirs) d.flush(now);
    if (now < r.hangup_check_at) return;
    bool taken = true;
    for (int i = 0; i < DIR_COUNT; ++i)
        taken = taken && !r.dirs[i].blocked() && unread_input(r.ends[i]) == 0;
    r.hangup_clean_checks = taken ? r.hangup_clean_checks + 1 : 0;
    r.hangup_check_at = now + HANGUP_CHECK_NSEC;
    if (r.hangup_clean_checks >= 2 || now >= r.hangup_grace_until) close_line(r);
}

bool finished(Run& r, int64_t now) {
    if (!r.has_commands()) return r.carrier == Carrier::DOWN;
    if (r.commands_running()) return false;
    if (r.carrier == Carrier::UP) {
        if (r.drain_until == NEVER) r.drain_until = now + END_DRAIN_NSEC;
        if (now < r.drain_until) {
            // A command's last bytes, written as it exited, may still wait in
            // its master for the next read tick of a paced direction, or not
            // even have reached the master yet.
            const bool drained = r.dirs[0].idle() && r.dirs[1].idle() &&
                                 untaken_output(r.ends[0]) == 0 && untaken_output(r.ends[1]) == 0;
            if (!drained) {
                r.end_clean_checks = 0;
                return false;
            }
            if (r.end_check_at == NEVER || now >= r.end_check_at) {
                ++r.end_clean_checks;
                r.end_check_at = now + END_CHECK_NSEC;
            }
            if (r.end_clean_checks < 2) return false;
        }
    }
    // Nobody is left to read what a hanging-up line still holds.
    if (r.carrier != Carrier::DOWN) close_line(r);
    return true;
}

int poll_timeout_msec(int64_t wake, int64_t now) {
    if (wake == NEVER) return -1;
    if (wake <= now) return 0;
    // Rounded up: waking before the deadline would only loop back into poll.
    int64_t ms = (wake - now + NSEC_PER_MSEC - 1) / NSEC_PER_MSEC;
    return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

void relay(Run& r) {
    struct Watch {
        Direction* dir;
        bool reading;
    };
    std::vector<pollfd> fds;
    std::vector<Watch> watches;
    bool signalled = true;  // look once before the first poll
    for (;;) {
        int64_t now = mono_nsec();
        if (signalled) {
            drain_wake_pipe();
            for (Child& k : r.kids) reap_child(k);
        }
        handle_stop_requests(r, now);
        if (r.carrier == Carrier::UP) {
            for (Direction& d : r.dirs) d.deliver(now);
            for (Direction& d : r.dirs)
                if (r.carrier == Carrier::UP && d.hangup_due()) start_hangup(r, d.dir(), now);
        }
        if (r.carrier == Carrier::HANGING) step_hangup(r, now);
        if (finished(r, now)) return;

        fds.assign(1, pollfd{g_wake_pipe[0], POLLIN, 0});
        watches.assign(1, Watch{nullptr, false});
        int64_t wake = NEVER;
        if (r.carrier != Carrier::DOWN) {
            for (Direction& d : r.dirs) {
                if (r.carrier == Carrier::UP) {
                    if (d.wants_read(now)) {
                        fds.push_back(pollfd{d.from(), POLLIN, 0});
                        watches.push_back(Watch{&d, true});
                    } else if (d.read_wake() > now) {
                        wake = std::min(wake, d.read_wake());
                    }
                    wake = std::min(wake, d.deliver_wake());
                }
                if (d.blocked()) {
                    fds.push_back(pollfd{d.to(), POLLOUT, 0});
                    watches.push_back(Watch{&d, false});
                }
            }
        }
        if (r.carrier == Carrier::HANGING) wake = std::min(wake, r.hangup_check_at);
        wake = std::min({wake, r.drain_until, r.end_check_at});
        if (r.commands_running()) wake = std::min({wake, r.timeout_at, r.kill_at});

        int n = poll(fds.data(), static_cast<nfds_t>(fds.size()), poll_timeout_msec(wake, now));
        signalled = n > 0 && fds[0].revents != 0;
        if (n <= 0) continue;
        now = mono_nsec();
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Direction& d = *watches[i].dir;
            if (!watches[i].reading) d.flush(now);
            else if (!d.read_some(now)) d.stop_reading();  // cannot happen while we hold the slave
        }
    }
}

void print_free_ends(const Run& r) {
    bool printed = false;
    for (int e = 0; e < DIR_COUNT; ++e) {
        if (!r.opts.end[e].command.empty()) continue;
        if (r.ends[e].link.empty()) std::printf("%s %s\n", END_NAMES[e], r.ends[e].path.c_str());
        else
            std::printf("%s %s %s\n", END_NAMES[e], r.ends[e].path.c_str(), r.ends[e].link.c_str());
        printed = true;
    }
    if (printed) std::fflush(stdout);
}

void describe_end(int e, const Child& k) {
    if (k.pid < 0) std::fprintf(stderr, "qtrak-line: %s: no command\n", END_NAMES[e]);
    else if (k.status >= 128)
        std::fprintf(stderr, "qtrak-line: %s: command killed by signal %d\n", END_NAMES[e],
                     k.status - 128);
    else std::fprintf(stderr, "qtrak-line: %s: command exited with %d\n", END_NAMES[e], k.status);
}

void print_summary(const Run& r, int64_t now) {
    for (const Direction& d : r.dirs)
        std::fprintf(stderr,
                     "qtrak-line: %s: %" PRIu64 " bytes, %" PRIu64 " faults (%" PRIu64
                     " dropped, %" PRIu64 " corrupted, %" PRIu64 " stalls)\n",
                     dir_name(d.dir()), d.carried(), d.faults(), d.dropped(), d.corrupted(),
                     d.stalls());
    if (r.hangup_dir >= 0)
        std::fprintf(stderr, "qtrak-line: line hung up after %" PRIu64 " bytes %s\n",
                     r.dirs[r.hangup_dir].carried(), dir_name(r.hangup_dir));
    if (r.timed_out) std::fprintf(stderr, "qtrak-line: commands stopped by --timeout\n");
    for (int e = 0; e < DIR_COUNT; ++e) describe_end(e, r.kids[e]);
    const double seconds = static_cast<double>(now - r.started) / static_cast<double>(NSEC_PER_SEC);
    if (r.opts.rate_bps > 0)
        std::fprintf(stderr, "qtrak-line: ran %.2f s at %" PRId64 " bit/s\n", seconds, r.opts.rate_bps);
    else std::fprintf(stderr, "qtrak-line: ran %.2f s unpaced\n", seconds);
    std::fprintf(stderr, "qtrak-line: reproduce with --seed=%" PRIu64 "\n", r.seed);
    std::fprintf(stderr,
                 "summary: ab_bytes=%" PRIu64 " ba_bytes=%" PRIu64 " ab_faults=%" PRIu64
                 " ba_faults=%" PRIu64 " hangup=%d exit_a=%d exit_b=%d seed=%" PRIu64 "\n",
                 r.dirs[AB].carried(), r.dirs[BA].carried(), r.dirs[AB].faults(),
                 r.dirs[BA].faults(), r.hangup_dir >= 0 ? 1 : 0, r.kids[0].status,
                 r.kids[1].status, r.seed);
}

void cleanup(Run& r) {
    if (r.carrier != Carrier::DOWN) close_line(r);
    for (PtyEnd& e : r.ends) remove_link(e);
}

// Stops what was started before a set-up failure and waits for it.
void abandon_children(Run& r) {
    for (Child& k : r.kids) {
        if (!k.running) continue;
        signal_child(k, SIGKILL);
        int st = 0;
        waitpid(k.pid, &st, 0);
        k.running = false;
    }
}

int run_line(const LineOptions& opts) {
    Run r(opts, opts.seed.value_or(seed_from_time()));
    r.started = mono_nsec();
    std::string err;

    // Signals become wake-ups of the poll loop.
    if (!install_signals(err)) {
        std::fprintf(stderr, "qtrak-line: %s\n", err.c_str());
        return EXIT_PTY;
    }

    // The two ends of the line, raw, and their links.
    for (int e = 0; e < DIR_COUNT; ++e) {
        if (!open_pty_end(r.ends[e], err) ||
            (!opts.end[e].link.empty() && !make_link(r.ends[e], opts.end[e].link, err))) {
            std::fprintf(stderr, "qtrak-line: %s: %s\n", END_NAMES[e], err.c_str());
            cleanup(r);
            return EXIT_PTY;
        }
    }
    r.dirs[AB].attach(r.ends[0].master, r.ends[1].master);
    r.dirs[BA].attach(r.ends[1].master, r.ends[0].master);

    // Ends without a command are for the user to open.
    print_free_ends(r);

    // The commands, with the relay's signals held off until each is in its own group.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
    for (int e = 0; e < DIR_COUNT; ++e) {
        if (opts.end[e].command.empty()) continue;
        if (!spawn_child(r.kids[e], opts.end[e], r.ends[e].path, err)) {
            std::fprintf(stderr, "qtrak-line: %s: %s\n", END_NAMES[e], err.c_str());
            abandon_children(r);
            cleanup(r);
            return EXIT_PTY;
        }
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (opts.timeout_sec > 0 && r.has_commands())
        r.timeout_at = r.started + opts.timeout_sec * NSEC_PER_SEC;

    // Relay until the commands are done, a signal, or a hang-up without commands.
    relay(r);

    cleanup(r);
    if (!opts.quiet) print_summary(r, mono_nsec());
    return EXIT_OK;
}

}  // namespace
}  // namespace qline

int main(int argc, char** argv) {
    qline::LineOptions opts;
    switch (qline::parse_options(argc, argv, opts)) {
    case qline::ParseResult::HELP: qline::print_usage(stdout); return qline::EXIT_OK;
    case qline::ParseResult::BAD: return qline::EXIT_USAGE;
    case qline::ParseResult::RUN: break;
    }
    return qline::run_line(opts);
}
