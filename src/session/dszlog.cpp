#include "session/dszlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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
    const std::string line = dszlog_line(record);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY |
                                            O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // One write, never a second for the rest: with O_APPEND a second write
    // could land after another node's line. A short write means a full
    // disk; the line is then broken anyway.
    ssize_t put = 0;
    do {
        put = ::write(fd, line.data(), line.size());
    } while (put < 0 && errno == EINTR);
    const bool whole = put == static_cast<ssize_t>(line.size());
    const int write_error = put < 0 ? errno : ENOSPC;
    const bool closed = ::close(fd) == 0;
    const int close_error = errno;
    if (!whole) {
        errno = write_error;
        return false;
    }
    // A file system that reports a failed write only at close (NFS) lost
    // the line all the same. EINTR from close leaves the data written.
    if (!closed && close_error != EINTR) {
        errno = close_error;
        return false;
    }
    return true;
}

}  // namespace qtrak
