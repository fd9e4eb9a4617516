// The POSIX half of the stop signals: what the last resort puts back.
#pragma once

#include <termios.h>

namespace qtrak {

// The terminal mode the last resort puts back: the keyboard's, as it was
// before the run changed it. forget_terminal_mode() before the mode or the
// descriptor changes.
void keep_terminal_mode(int fd, const termios& mode);
void forget_terminal_mode();

}  // namespace qtrak
