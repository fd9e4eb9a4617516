// The DSZ log: when the environment variable DSZLOG names a file, one line
// is appended for every file offered, in the layout that BBS packages read
// back to learn what went through (the log of Omen Technology's DSZ):
//
//   Z  46532 38400 bps 3600 cps   0 errors     0 8192 /up/FILE.ZIP -1
//
// code, bytes, rate "bps", cps "cps", errors "errors", flow stops, block
// size, name, sender serial number. The codes: Z a file received
// completely, z a file sent completely, E an error, L the line lost, s a
// skipped file. A reader takes a file as transferred unless it shows 0
// bytes or the code E, L or s.
#pragma once

#include <cstdint>
#include <string>

namespace qtrak {

constexpr char DSZ_RECEIVED = 'Z';
constexpr char DSZ_SENT = 'z';
constexpr char DSZ_ERROR = 'E';
constexpr char DSZ_LOST_LINE = 'L';
constexpr char DSZ_SKIPPED = 's';

struct DszRecord {
    char code = DSZ_ERROR;
    std::int64_t bytes = 0;      // what went through, also for a failed file
    std::int32_t rate = 0;       // bit/s
    std::int32_t cps = 0;
    int errors = 0;
    int block_size = 0;
    std::string name;            // the local path received to, or the path sent as given
};

// The file DSZLOG names; empty when it is unset or empty.
std::string dszlog_path();

// The line for one record, CR LF at its end.
std::string dszlog_line(const DszRecord& record);

// Appends the record's line to `path` with one write, so that several
// nodes sharing one log never mix their lines. Never waits (a FIFO without
// a reader fails at once) and never disturbs the transfer: false, with
// errno, when the line could not be written whole, for the caller to name
// once on the console.
bool dszlog_append(const std::string& path, const DszRecord& record);

}  // namespace qtrak
