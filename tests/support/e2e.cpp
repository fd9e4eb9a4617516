#include "support/e2e.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#ifndef QTRAK_BIN
#define QTRAK_BIN "qtrak"
#endif
#ifndef QTRAK_LINE_BIN
#define QTRAK_LINE_BIN "qtrak-line"
#endif

namespace qtrak::test {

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

namespace {

long field(const std::string& line, const std::string& name) {
    auto at = line.find(" " + name + "=");
    if (at == std::string::npos) return -1;
    return std::stol(line.substr(at + name.size() + 2));
}

}  // namespace

LineResult run_line(const std::vector<std::string>& options, const std::string& command_a,
                    const std::string& command_b, const std::string& cwd) {
    std::string cmd = shell_quote(qtrak_line_bin());
    for (const auto& o : options) cmd += " " + shell_quote(o);
    cmd += " --timeout 120 -a " + shell_quote(command_a) + " -b " + shell_quote(command_b);
    LineResult result;
    run_shell(cmd, cwd, &result.output);
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("summary:", 0) != 0) continue;
        line = " " + line.substr(8);
        result.parsed = true;
        result.exit_a = static_cast<int>(field(line, "exit_a"));
        result.exit_b = static_cast<int>(field(line, "exit_b"));
        result.ab_bytes = field(line, "ab_bytes");
        result.ba_bytes = field(line, "ba_bytes");
        result.ab_faults = field(line, "ab_faults");
        result.ba_faults = field(line, "ba_faults");
        result.hangup = field(line, "hangup") == 1;
    }
    return result;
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
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

}  // namespace qtrak::test
