// Where a port's line is, as QTRAK_COM<n> names it: a tty path, "-"
// (standard input and output) or "fd:N" (an inherited descriptor), the last
// two optionally followed by ",telnet" when the line is a telnet
// connection. A tty path is always taken whole, commas and all: a device
// name may hold a comma.
#pragma once

#include <string>

namespace qtrak {

enum class LineKind { tty, stdio, fd };

struct LineAddress {
    LineKind kind = LineKind::tty;
    std::string path;    // the tty's path (kind tty)
    int fd = -1;         // the descriptor (kind fd)
    bool telnet = false;
    // Empty when the text was understood; else what is wrong with it, for
    // the console, and the fields above mean nothing.
    std::string error;

    bool ok() const { return error.empty(); }
};

LineAddress parse_line_address(const std::string& device);

// The descriptor number of a "fd:N" device: decimal digits only, within the
// range of descriptors. false when `device` is not of that form.
bool parse_fd_device(const std::string& device, int& fd);

}  // namespace qtrak
