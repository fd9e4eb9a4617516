/*
 * Builds shell command lines for qtrak-line, runs them and turns the printed summary into numbers
 * a test can check. run_line quotes the options and both commands, run_shell collects the output,
 * and parse_line_summary and line_result reduce it to a LineResult. start_line does the same on
 * another thread, while wait_until lets the test follow what the processes do meanwhile.
 */
#include "support/e2e.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#ifndef QTRAK_BIN
#define QTRAK_BIN "qtrak"
#endif
#ifndef QTRAK_LINE_BIN
#define QTRAK_LINE_BIN "qtrak-line"
#endif

namespace qtrak::test {

// A single quote can't stand inside single quotes, so each one closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'. An empty string becomes '', which still counts
// as one argument.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string qtrak_bin() { return QTRAK_BIN; }
std::string qtrak_line_bin() { return QTRAK_LINE_BIN; }

int run_shell(const std::string& command, const std::string& cwd, std::string* output) {
    // The braces make 2>&1 cover the whole of a compound command, not just its last part. The
    // command goes in unquoted because the shell must parse it; if cd fails, it doesn't run.
    const std::string full = "cd " + shell_quote(cwd) + " && { " + command + " ; } 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
    int status = pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::map<std::string, std::string> parse_line_summary(const std::string& stderr_text) {
    static const std::string TAG = "summary:";
    std::map<std::string, std::string> fields;
    std::istringstream lines(stderr_text);
    std::string line;
    std::string last;
    while (std::getline(lines, line)) {
        if (line.rfind(TAG, 0) == 0) last = line.substr(TAG.size());
    }
    std::istringstream words(last);
    std::string word;
    while (words >> word) {
        const auto eq = word.find('=');
        // Splits at the first '=', so a=b=c gives a the value b=c. Words without '=' are skipped,
        // and a repeated key keeps its last value.
        if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return fields;
}

LineResult line_result(const std::map<std::string, std::string>& summary) {
    // std::stol throws when a value that is present doesn't start with a number.
    auto count = [&](const char* name) -> long {
        auto at = summary.find(name);
        return at == summary.end() ? -1 : std::stol(at->second);
    };
    LineResult result;
    result.parsed = !summary.empty();
    result.exit_a = static_cast<int>(count("exit_a"));
    result.exit_b = static_cast<int>(count("exit_b"));
    result.ab_bytes = count("ab_bytes");
    result.ba_bytes = count("ba_bytes");
    result.ab_faults = count("ab_faults");
    result.ba_faults = count("ba_faults");
    result.hangup = count("hangup") == 1;
    return result;
}

LineResult run_line(const std::vector<std::string>& options, const std::string& command_a,
                    const std::string& command_b, const std::string& cwd) {
    std::string cmd = shell_quote(qtrak_line_bin());
    for (const auto& o : options) cmd += " " + shell_quote(o);
    cmd += " --timeout 120";
    if (!command_a.empty()) cmd += " -a " + shell_quote(command_a);
    if (!command_b.empty()) cmd += " -b " + shell_quote(command_b);
    std::string output;
    // The exit status is dropped; a run without a summary shows as parsed being false.
    run_shell(cmd, cwd, &output);
    LineResult result = line_result(parse_line_summary(output));
    result.output = std::move(output);
    return result;
}

std::future<LineResult> start_line(const std::vector<std::string>& options,
                                   const std::string& command_a, const std::string& command_b,
                                   const std::string& cwd) {
    // std::async copies the arguments, so the caller's strings may go away. The returned future's
    // destructor waits for the run to end.
    return std::async(std::launch::async, run_line, options, command_a, command_b, cwd);
}

bool wait_until(const std::function<bool()>& ready, int max_seconds) {
    constexpr int STEPS_PER_SECOND = 100;
    for (int i = 0; i < max_seconds * STEPS_PER_SECOND; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / STEPS_PER_SECOND));
    }
    // Asks once more after the last sleep; with max_seconds 0 this is the only check.
    return ready();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
    // The standard fixes this generator's sequence, so a seed gives the same bytes everywhere.
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

}  // namespace qtrak::test
