// Running real qtrak processes over qtrak-line.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

namespace qtrak::test {

struct LineResult {
    int exit_a = -1;
    int exit_b = -1;
    long ab_bytes = 0;
    long ba_bytes = 0;
    long ab_faults = 0;
    long ba_faults = 0;
    bool hangup = false;
    bool parsed = false;  // the summary line was found
    std::string output;   // qtrak-line's own output
};

// The key=value fields of the last line of qtrak-line's output that starts
// with "summary:"; empty when there is none.
std::map<std::string, std::string> parse_line_summary(const std::string& stderr_text);
// The counts of such a summary; a missing count reads -1.
LineResult line_result(const std::map<std::string, std::string>& summary);

std::string shell_quote(const std::string& s);
std::string qtrak_bin();
std::string qtrak_line_bin();

// Runs qtrak-line with `options`, -a `command_a` and -b `command_b` (each
// run by sh in `cwd`; an empty one leaves its end without a command), and
// reads its summary.
LineResult run_line(const std::vector<std::string>& options, const std::string& command_a,
                    const std::string& command_b, const std::string& cwd);

// run_line in the background, for a test that acts on the commands while
// they run (a signal mid-file); get() waits for the summary.
std::future<LineResult> start_line(const std::vector<std::string>& options,
                                   const std::string& command_a, const std::string& command_b,
                                   const std::string& cwd);

// Asks `ready` again every 10 ms until it holds; false when it still does
// not after `max_seconds`. A bound on a wait for another process, never a
// measure of speed.
bool wait_until(const std::function<bool()>& ready, int max_seconds = 60);

// Runs a shell command in `cwd`; its exit status and combined output.
int run_shell(const std::string& command, const std::string& cwd, std::string* output = nullptr);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
std::string random_bytes(std::size_t n, std::uint32_t seed);

}  // namespace qtrak::test
