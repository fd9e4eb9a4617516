/*
 * Parses a device text into a LineSpec: kind first, then the flags after the first comma, then the
 * descriptor number. Each failure returns at once through failed(), so the first problem found is
 * the one reported, and a spec with an empty error is complete.
 */
#include "port/line_spec.h"

#include <climits>

namespace qtrak {

namespace {

const std::string FD_PREFIX = "fd:";

LineSpec failed(const std::string& device, const std::string& why) {
    LineSpec spec;
    spec.error = "\"" + device + "\": " + why;
    return spec;
}

// The flags after the first comma of "-" or "fd:N", each one known.
bool parse_flags(const std::string& flags, LineSpec& spec, std::string& why) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = flags.find(',', from);
        // Each pass takes the text between two commas, or up to the end when none is left. A
        // repeated "telnet" is harmless: it sets the same flag again.
        const std::string flag = flags.substr(from, comma == std::string::npos ? comma : comma - from);
        if (flag == "telnet") {
            spec.telnet = true;
        } else if (flag.empty()) {
            why = "empty option after a comma";
            return false;
        } else {
            why = "unknown option \"" + flag + "\" (known: telnet)";
            return false;
        }
        // Reached only after a known flag, so true means that the whole list was understood.
        if (comma == std::string::npos) return true;
        from = comma + 1;
    }
}

}  // namespace

LineSpec parse_line_spec(const std::string& device) {
    if (device.empty()) return failed(device, "no device named");

    // A device shorter than the prefix, such as "fd", compares unequal and falls through to the
    // tty case.
    const bool is_fd = device.compare(0, FD_PREFIX.size(), FD_PREFIX) == 0;
    const bool is_stdio = device == "-" || device.compare(0, 2, "-,") == 0;
    if (!is_fd && !is_stdio) {
        LineSpec spec;
        spec.kind = LineKind::tty;
        spec.path = device;
        return spec;
    }

    const std::size_t comma = device.find(',');
    // With no comma the count is npos and base is the whole text; "fd:5,telnet" gives "fd:5".
    const std::string base = device.substr(0, comma);
    LineSpec spec;
    if (comma != std::string::npos) {
        std::string why;
        if (!parse_flags(device.substr(comma + 1), spec, why)) return failed(device, why);
    }
    if (is_stdio) {
        spec.kind = LineKind::stdio;
        return spec;
    }

    // Decimal digits only: no sign, no blanks, within the range of
    // descriptors.
    const std::string digits = base.substr(FD_PREFIX.size());
    // Catches "fd:" and "fd:,telnet", which the loop below would pass over without seeing a digit.
    if (digits.empty()) return failed(device, "no descriptor number after fd:");
    long value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return failed(device, "the descriptor must be a decimal number of 0 or more");
        }
        value = value * 10 + (c - '0');
        if (value > INT_MAX) return failed(device, "descriptor number out of range");
    }
    spec.kind = LineKind::fd;
    spec.fd = static_cast<int>(value);
    return spec;
}

}  // namespace qtrak
