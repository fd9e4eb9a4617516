// Running real qtrak processes over qtrak-line.
#pragma once

#include <cstdint>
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
// run by sh in `cwd`), and reads its summary.
LineResult run_line(const std::vector<std::string>& options, const std::string& command_a,
                    const std::string& command_b, const std::string& cwd);

// Runs a shell command in `cwd`; its exit status and combined output.
int run_shell(const std::string& command, const std::string& cwd, std::string* output = nullptr);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
std::string random_bytes(std::size_t n, std::uint32_t seed);

}  // namespace qtrak::test
