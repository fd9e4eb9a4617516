// The termios backend: a tty device (a UART, a USB serial adapter, a pty
// slave) opened by path for the run, and the termios settings that every
// tty line of the program gets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "port/fd_port.h"

namespace qtrak {

// Makes the tty on `fd` a raw 8N1 line with RTS/CTS flow control, as the
// port is opened with. `rate` in bit/s; 0 leaves the rate alone (a line
// that the caller already set up). 0, or -1 with errno.
int make_raw_line(int fd, std::int32_t rate);

// Turns one kind of flow control on or off on the tty on `fd`. 0, or -1
// with errno.
int set_flow_control(int fd, FlowControl kind, bool on);

// Opens the tty at `path` for the run: raw, at `rate`, DTR and RTS raised.
// nullptr with errno when the path cannot be opened, is not a tty (ENOTTY)
// or refuses the settings.
std::unique_ptr<FdPort> open_tty_port(const std::string& path, std::int32_t rate);

}  // namespace qtrak
