/*
 * Turns the text that names a line into a LineAddress. Text that is neither "-" nor starts with
 * "-," or "fd:" becomes a tty path untouched; the rest is split at its first comma into a base and
 * flags, and the flags are checked before the descriptor number. Errors travel in the result's
 * error text, not as exceptions. parse_fd_device is a separate, stricter path that takes no flags.
 */
#include "port/line_address.h"

#include <climits>
#include <cstdint>

namespace qtrak {

namespace {

const std::string FD_PREFIX = "fd:";

LineAddress failed(const std::string& device, const std::string& why) {
    LineAddress address;
    address.error = "\"" + device + "\": " + why;
    return address;
}

// The flags after the first comma of "-" or "fd:N", each one known.
bool parse_flags(const std::string& flags, LineAddress& address, std::string& why) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = flags.find(',', from);
        // Without a further comma substr gets npos and takes the rest. For "telnet," the second
        // pass starts at 7, the text's length, which substr allows, and finds an empty flag: an
        // error.
        const std::string flag = flags.substr(from, comma == std::string::npos ? comma : comma - from);
        if (flag == "telnet") {
            address.telnet = true;
        } else if (flag.empty()) {
            why = "empty option after a comma";
            return false;
        } else {
            why = "unknown option \"" + flag + "\" (known: telnet)";
            return false;
        }
        if (comma == std::string::npos) return true;
        from = comma + 1;
    }
}

}  // namespace

LineAddress parse_line_address(const std::string& device) {
    if (device.empty()) return failed(device, "no device named");

    const bool is_fd = device.compare(0, FD_PREFIX.size(), FD_PREFIX) == 0;
    // The comma is part of the test, so "-x" is a tty path and not standard input with a bad
    // option.
    const bool is_stdio = device == "-" || device.compare(0, 2, "-,") == 0;
    if (!is_fd && !is_stdio) {
        LineAddress address;
        address.kind = LineKind::tty;
        address.path = device;
        return address;
    }

    const std::size_t comma = device.find(',');
    const std::string base = device.substr(0, comma);
    LineAddress address;
    if (comma != std::string::npos) {
        std::string why;
        // The half-filled address is dropped here; the caller gets a fresh one that holds only the
        // error.
        if (!parse_flags(device.substr(comma + 1), address, why)) return failed(device, why);
    }
    if (is_stdio) {
        address.kind = LineKind::stdio;
        return address;
    }

    // Decimal digits only: no sign, no blanks, within the range of
    // descriptors.
    const std::string digits = base.substr(FD_PREFIX.size());
    if (digits.empty()) return failed(device, "no descriptor number after fd:");
    std::int64_t value = 0;  // long is 32 bits on Windows
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return failed(device, "the descriptor must be a decimal number of 0 or more");
        }
        value = value * 10 + (c - '0');
        // Checked after each digit, so value is at most INT_MAX before the next multiplication and
        // 64 bits cannot overflow, however many digits follow. 2147483647 passes, 2147483648
        // fails.
        if (value > INT_MAX) return failed(device, "descriptor number out of range");
    }
    address.kind = LineKind::fd;
    address.fd = static_cast<int>(value);
    return address;
}

// Leaves fd untouched when it returns false. "fd:3,telnet" is refused, since the comma is no
// digit.
bool parse_fd_device(const std::string& device, int& fd) {
    static const std::string prefix = "fd:";
    if (device.compare(0, prefix.size(), prefix) != 0 || device.size() == prefix.size()) {
        return false;
    }
    std::int64_t value = 0;
    for (std::size_t i = prefix.size(); i < device.size(); ++i) {
        const char c = device[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > INT_MAX) return false;
    }
    fd = static_cast<int>(value);
    return true;
}

}  // namespace qtrak
