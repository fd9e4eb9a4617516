// The stream backend: a line the caller already holds open. "-" is standard
// input and output (the line as a BBS or a FOSSIL driver hands it over);
// "fd:N" is one inherited descriptor for both directions (a BBS's socket).
// The descriptors are the caller's: they are never closed, and everything
// the run changes on them goes back on close and on every exit.
#pragma once

#include <memory>
#include <string>

#include "port/fd_port.h"
#include "port/line_address.h"

namespace qtrak {

// Standard input for reading and standard output for writing. A tty there
// is made raw for the run (its rate and modem lines are left alone).
std::unique_ptr<FdPort> open_stdio_port();

// Descriptor `fd` for both directions. nullptr with errno (EBADF) when it
// is not open.
std::unique_ptr<FdPort> open_inherited_port(int fd);

}  // namespace qtrak
