// Command-line parsing: strict values, every error named with the option it came from.
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "line_timing.h"

namespace qline {

// Any value other than AB yields "ba". take_dir compares the user's prefix with these same
// strings, so changing one also changes the option syntax that is accepted.
const char* dir_name(int dir) { return dir == AB ? "ab" : "ba"; }

// The defaults quoted in the text (38400, 0) are typed by hand and must be kept in step with the
// initialisers in LineOptions.
void print_usage(FILE* out) {
    std::fputs(
        "usage: qtrak-line [options] [-a \"command A\"] [-b \"command B\"]\n"
        "Links two ptys as a null-modem line, paced and with seeded faults.\n"
        "  --rate BPS             pace each direction, 10 bits per byte (default 38400; 0 = unpaced)\n"
        "  --seed N               seed of every fault (default: from the time)\n"
        "  --ber [DIR:]P          flip each data bit with probability P\n"
        "  --burst [DIR:]P:LEN    at each byte, with probability P, corrupt the next LEN bytes\n"
        "  --drop [DIR:]P         drop each byte with probability P\n"
        "  --stall DIR:BYTE:MS    pause DIR for MS ms once BYTE bytes have passed (repeatable)\n"
        "  --hangup DIR:BYTES     drop carrier on both ends once BYTES bytes have passed in DIR\n"
        "  --latency [DIR:]MS     one-way latency added to every byte\n"
        "  --link-a PATH, --link-b PATH   symlink to the pty slave, removed at exit\n"
        "  -a CMD, -b CMD         run CMD with sh -c, QTRAK_COM1 set to that end's pty slave\n"
        "  --stdio-a, --stdio-b   run that end's command with stdin/stdout on its slave, QTRAK_COM1=-\n"
        "  --console-a, --console-b   that end's command gets the terminal (its keys, ^C) while it runs\n"
        "  --timeout SEC          stop the commands after SEC seconds (default 0 = no limit)\n"
        "  --quiet                no summary\n"
        "DIR is ab (from end A to end B) or ba; without DIR a fault applies to both directions.\n"
        "Without commands the slave paths are printed as \"A <path>\" and \"B <path>\" and the line\n"
        "runs until SIGINT/SIGTERM or a hang-up.\n",
        out);
}

namespace {

// Returns false so that a caller can report and fail in one statement. The value is printed by
// length because a string_view need not end in a NUL.
bool bad(const char* opt, std::string_view value, const char* want) {
    std::fprintf(stderr, "qtrak-line: %s: bad value '%.*s' (want %s)\n", opt,
                 static_cast<int>(value.size()), value.data(), want);
    return false;
}

// Plain unsigned decimal, nothing else (strtoull alone accepts signs and spaces).
bool parse_u64(std::string_view s, uint64_t& out) {
    // UINT64_MAX has 20 digits, so nothing longer is tried; leading zeros count towards the limit.
    if (s.empty() || s.size() > 20) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently.
        // With v = 1844674407370955161 the digit 5 gives exactly UINT64_MAX and passes, while 6
        // lowers the quotient to ...160 and is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    // Written only on success, so a failed parse leaves the caller's variable as it was.
    out = v;
    return true;
}

bool parse_prob(std::string_view s, double& out) {
    if (s.empty() || s.size() > 64) return false;
    // strtod needs a terminated string, which a view cut out of a longer value does not promise,
    // hence the copy.
    std::string buf(s);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(buf.c_str(), &end);
    // The end pointer must reach the end of the copy, so "0.5x" fails. The isfinite test is needed
    // for NaN, which would slip past both range comparisons because they are false for it.
    if (errno != 0 || end != buf.c_str() + buf.size() || !std::isfinite(v) || v < 0.0 || v > 1.0)
        return false;
    out = v;
    return true;
}

// Splits an optional "ab:" or "ba:" prefix. Without one both directions are meant,
// unless the option requires a direction.
bool take_dir(std::string_view& s, bool required, bool dirs[DIR_COUNT]) {
    for (int d = 0; d < DIR_COUNT; ++d) {
        std::string_view p = dir_name(d);
        // The size test comes first so that s[p.size()] stays inside the view. "ab:0.01" sets only
        // dirs[AB] and leaves "0.01" in s; a bare "ab" has no colon, stays whole and is left for
        // the number parser to refuse.
        if (s.size() > p.size() && s.substr(0, p.size()) == p && s[p.size()] == ':') {
            dirs[0] = dirs[1] = false;
            dirs[d] = true;
            s.remove_prefix(p.size() + 1);
            return true;
        }
    }
    dirs[0] = dirs[1] = true;
    return !required;
}

bool split_colon(std::string_view s, std::string_view& left, std::string_view& right) {
    // Cuts at the first colon: "0.001:20" becomes "0.001" and "20". A further colon stays in the
    // right half, where parse_u64 rejects it.
    size_t c = s.find(':');
    if (c == std::string_view::npos) return false;
    left = s.substr(0, c);
    right = s.substr(c + 1);
    return true;
}

// Expects a name that takes_value has accepted: a name with no branch here falls through to true
// without storing anything, so a new option has to be added in both places. Each branch checks the
// whole value before it writes to o.
bool apply_value(const std::string& name, std::string_view v, LineOptions& o) {
    const char* opt = name.c_str();
    bool dirs[DIR_COUNT] = {true, true};
    // take_dir shortens rest, while v stays whole so that an error message can quote what the user
    // typed.
    std::string_view rest = v;
    uint64_t n = 0;
    uint64_t m = 0;
    double p = 0.0;
    std::string_view l;
    std::string_view r;

    if (name == "--rate") {
        // The bound in the message is a literal and does not follow MAX_RATE_BPS if that changes.
        if (!parse_u64(v, n) || n > static_cast<uint64_t>(MAX_RATE_BPS))
            return bad(opt, v, "bit/s from 0 to 10000000");
        o.rate_bps = static_cast<int64_t>(n);
    } else if (name == "--seed") {
        if (!parse_u64(v, n)) return bad(opt, v, "an unsigned integer");
        o.seed = n;
    } else if (name == "--ber" || name == "--drop") {
        if (!take_dir(rest, false, dirs) || !parse_prob(rest, p))
            return bad(opt, v, "[DIR:]P with 0 <= P <= 1");
        // Only the chosen directions are written, so repeated options combine: "--ber 0.01"
        // followed by "--ber ab:0" leaves AB at 0 and BA at 0.01.
        for (int d = 0; d < DIR_COUNT; ++d)
            if (dirs[d]) (name == "--ber" ? o.dir[d].ber : o.dir[d].drop) = p;
    } else if (name == "--burst") {
        if (!take_dir(rest, false, dirs) || !split_colon(rest, l, r) || !parse_prob(l, p) ||
            !parse_u64(r, n))
            return bad(opt, v, "[DIR:]P:LEN");
        for (int d = 0; d < DIR_COUNT; ++d)
            if (dirs[d]) {
                o.dir[d].burst_prob = p;
                o.dir[d].burst_len = n;
            }
    } else if (name == "--stall") {
        // A direction is required here, so exactly one entry of dirs is set afterwards. The pause
        // may last up to 86,400,000 ms, which is 24 hours.
        if (!take_dir(rest, true, dirs) || !split_colon(rest, l, r) || !parse_u64(l, n) ||
            !parse_u64(r, m) || m > 86'400'000)
            return bad(opt, v, "DIR:BYTE:MS");
        for (int d = 0; d < DIR_COUNT; ++d)
            if (dirs[d]) {
                auto& s = o.dir[d].stalls;
                s.push_back(Stall{n, static_cast<int64_t>(m)});
                // Sorting after each insertion keeps the order that DirFaults promises, whatever
                // the order on the command line: ab:500:10 and then ab:100:20 ends up as 100, 500.
                // Being stable, the sort leaves stalls at the same byte in the order they were
                // given.
                std::stable_sort(s.begin(), s.end(),
                                 [](const Stall& a, const Stall& b) { return a.at_byte < b.at_byte; });
            }
    } else if (name == "--hangup") {
        if (!take_dir(rest, true, dirs) || !parse_u64(rest, n)) return bad(opt, v, "DIR:BYTES");
        for (int d = 0; d < DIR_COUNT; ++d)
            if (dirs[d]) o.dir[d].hangup_at = n;
    } else if (name == "--latency") {
        if (!take_dir(rest, false, dirs) || !parse_u64(rest, n) || n > 3'600'000)
            return bad(opt, v, "[DIR:]MS");
        for (int d = 0; d < DIR_COUNT; ++d)
            if (dirs[d]) o.dir[d].latency_msec = static_cast<int64_t>(n);
    } else if (name == "--timeout") {
        if (!parse_u64(v, n) || n > 31'536'000) return bad(opt, v, "seconds");
        o.timeout_sec = static_cast<int64_t>(n);
    } else if (name == "--link-a" || name == "--link-b") {
        // An empty link means "none" in EndOptions, so an empty value is refused instead of
        // quietly switching the link off. The same goes for the commands below.
        if (v.empty()) return bad(opt, v, "a path");
        o.end[name == "--link-a" ? 0 : 1].link = std::string(v);
    } else if (name == "-a" || name == "-b") {
        if (v.empty()) return bad(opt, v, "a command");
        o.end[name == "-a" ? 0 : 1].command = std::string(v);
    }
    return true;
}

bool takes_value(const std::string& name) {
    static const char* const names[] = {"--rate",    "--seed",   "--ber",    "--burst",
                                        "--drop",    "--stall",  "--hangup", "--latency",
                                        "--timeout", "--link-a", "--link-b", "-a",
                                        "-b"};
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

}  // namespace

// Stops at the first error, with the options before it already stored in opts. A help request also
// returns at once, so whatever follows it is not checked.
ParseResult parse_options(int argc, char** argv, LineOptions& opts) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string name = arg;
        std::optional<std::string> value;
        // Only long options are split, at the first '=', so a value may contain further ones.
        // "-a=cmd" stays whole and ends as an unknown option.
        if (arg.rfind("--", 0) == 0) {
            size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
            }
        }
        if (name == "--help" || name == "-h") return ParseResult::HELP;
        if (name == "--quiet" || name == "--stdio-a" || name == "--stdio-b" ||
            name == "--console-a" || name == "--console-b") {
            // "--quiet=" is refused too: value is then set, though empty.
            if (value) {
                std::fprintf(stderr, "qtrak-line: %s takes no value\n", name.c_str());
                return ParseResult::BAD;
            }
            if (name == "--quiet") {
                opts.quiet = true;
            } else if (name == "--console-a" || name == "--console-b") {
                if (opts.end[0].console || opts.end[1].console) {
                    std::fprintf(stderr, "qtrak-line: only one end can have the terminal\n");
                    return ParseResult::BAD;
                }
                opts.end[name == "--console-a" ? 0 : 1].console = true;
            } else {
                opts.end[name == "--stdio-a" ? 0 : 1].stdio = true;
            }
            continue;
        }
        if (!takes_value(name)) {
            std::fprintf(stderr, "qtrak-line: unknown option '%s' (see --help)\n", arg.c_str());
            return ParseResult::BAD;
        }
        // "--seed=" counts as having a value, so it does not swallow the next argument;
        // apply_value turns the empty string down.
        if (!value) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qtrak-line: %s needs a value\n", name.c_str());
                return ParseResult::BAD;
            }
            // The next argument is taken as it stands, even when it starts with a dash. Advancing
            // i keeps the loop from reading it again as an option.
            value = argv[++i];
        }
        if (!apply_value(name, *value, opts)) return ParseResult::BAD;
    }
    // Has to wait until the loop is over, since -a may follow --stdio-a on the command line.
    // Indexing "ab" with e gives the letter of the end for the message.
    for (int e = 0; e < DIR_COUNT; ++e) {
        if (opts.end[e].stdio && opts.end[e].command.empty()) {
            std::fprintf(stderr, "qtrak-line: --stdio-%c needs -%c\n", "ab"[e], "ab"[e]);
            return ParseResult::BAD;
        }
    }
    return ParseResult::RUN;
}

}  // namespace qline
