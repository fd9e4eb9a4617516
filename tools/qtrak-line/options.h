// Command line of qtrak-line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace qline {

// Direction index: bytes written at end A travel AB to end B, and the reverse BA.
enum Dir : int { AB = 0, BA = 1 };
constexpr int DIR_COUNT = 2;
const char* dir_name(int dir);  // "ab" or "ba"

struct Stall {
    uint64_t at_byte = 0;  // stall begins when this many bytes have passed
    int64_t msec = 0;
};

// Faults and delays of one direction.
struct DirFaults {
    double ber = 0.0;          // per data bit flip probability
    double burst_prob = 0.0;   // per byte probability to start a burst
    uint64_t burst_len = 0;    // bytes replaced by random values per burst
    double drop = 0.0;         // per byte loss probability
    int64_t latency_msec = 0;  // added to every byte from when it is read
    std::vector<Stall> stalls; // sorted by at_byte
    std::optional<uint64_t> hangup_at;  // carrier drops once this many bytes passed
};

// One end of the line and the command that runs on it.
struct EndOptions {
    std::string command;  // empty: no command, the slave path is printed
    bool stdio = false;   // command's stdin/stdout on the slave, QTRAK_COM1=-
    std::string link;     // symlink to the slave, removed at exit; empty: none
    bool console = false; // the command owns the terminal (keys, ^C) while it runs
};

struct LineOptions {
    int64_t rate_bps = 38400;  // 0: unpaced
    std::optional<uint64_t> seed;
    DirFaults dir[DIR_COUNT];
    EndOptions end[DIR_COUNT];  // indexed 0 = A, 1 = B
    int64_t timeout_sec = 0;    // 0: no limit
    bool quiet = false;
};

enum class ParseResult { RUN, HELP, BAD };

// Parses argv into opts. On BAD a one-line reason has been written to stderr.
ParseResult parse_options(int argc, char** argv, LineOptions& opts);

void print_usage(FILE* out);

}  // namespace qline
