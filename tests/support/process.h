// Child processes for the tests that drive qtrak from real programs: start
// one, wait for it within a bound, end what is left, and watch a pty.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qtrak::test {

// Runs `command` with /bin/sh -c in `cwd`, standard input from /dev/null,
// as the leader of a process group of its own, so that stop_group ends
// everything it started. -1 when it could not be started.
pid_t start_shell(const std::string& command, const std::string& cwd);

// The exit status of `pid` once it ends within `timeout_ms` (128 + the
// signal when one ended it); -1 when it is still running.
int wait_exit(pid_t pid, int timeout_ms);

// Ends what is left of the group `pid` leads (TERM, then KILL) and reaps
// `pid`. Nothing when pid is -1.
void stop_group(pid_t pid);

// Reads `fd` into `seen` until `want` stands in it at or after `from`;
// false when `timeout_ms` passes first or the descriptor ends. The index
// just past `want` is left in `from`.
bool read_until(int fd, std::string& seen, std::size_t& from, const std::string& want,
                int timeout_ms);

// Whether `program` is an executable on PATH.
bool have_program(const std::string& program);

// A TCP port on 127.0.0.1 that was free when asked (bound to port 0 and
// let go); 0 when none could be had.
int free_loopback_port();

// Waits until `path` exists, at most `timeout_ms`.
bool wait_for_path(const std::string& path, int timeout_ms);

// What a run of the built qtrak left: its exit status (128 + the signal
// when one ended it) and what it wrote on standard output and error.
struct ProgramRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the built qtrak with `args` and exactly `env` (TZ=UTC added), in
// `cwd` (empty: the test's own), in a session of its own (no controlling
// terminal), stdin from /dev/null, stderr onto stdout when asked. Killed
// if it has not ended within 60 seconds, so a fault cannot hang the suite.
ProgramRun run_qtrak(const std::vector<std::string>& args,
                     std::vector<std::string> env = {"PATH=/usr/bin:/bin"},
                     const std::string& cwd = "", bool stderr_on_stdout = false);

}  // namespace qtrak::test
