#include "session/dszlog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "host/files.h"
#include "host/text.h"

namespace qtrak {

namespace {

// DSZ's own widths. A wider number pushes the columns after it right but
// still stands apart, since every field has a blank before it: readers
// split at blanks, and the usual sizes keep DSZ's columns for the few that
// count them.
constexpr const char* LINE_FORMAT = "%c %6lld %5ld bps %4ld cps %3d errors %5d %4d %s %ld\r\n";

// qtrak neither counts flow stops nor knows the sender's serial number;
// DSZ wrote -1 for an unknown one.
constexpr int FLOW_STOPS = 0;
constexpr long NO_SERIAL = -1;

long long not_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<long long>(v); }

// One record is one line: a control character or a line separator in a
// name (a Unix name may hold a newline) would break it, so it shows as '?'.
// Blanks stay: the name must match the file.
std::string printable(const std::string& name) {
    return name.empty() ? std::string("?") : one_line(name);
}

}  // namespace

std::string dszlog_path() {
    const char* value = std::getenv("DSZLOG");
    return value ? std::string(value) : std::string();
}

std::string dszlog_line(const DszRecord& r) {
    const std::string name = printable(r.name);
    const auto bytes = not_negative(r.bytes);
    const long rate = static_cast<long>(not_negative(r.rate));
    const long cps = static_cast<long>(not_negative(r.cps));
    const int errors = r.errors < 0 ? 0 : r.errors;
    const int block = r.block_size < 0 ? 0 : r.block_size;
    const int size = std::snprintf(nullptr, 0, LINE_FORMAT, r.code, bytes, rate, cps, errors,
                                   FLOW_STOPS, block, name.c_str(), NO_SERIAL);
    if (size < 0) return std::string();
    std::string line(static_cast<std::size_t>(size), '\0');
    std::snprintf(line.data(), line.size() + 1, LINE_FORMAT, r.code, bytes, rate, cps, errors,
                  FLOW_STOPS, block, name.c_str(), NO_SERIAL);
    return line;
}

bool dszlog_append(const std::string& path, const DszRecord& record) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    int err = 0;
    if (write_text_file(path, dszlog_line(record), TextWrite::append, err)) return true;
    errno = err;
    return false;
}

}  // namespace qtrak
