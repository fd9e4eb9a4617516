// What the console screen needs of the host, one file per platform:
// writing to the console, a clock that never goes back, the console's size.
#pragma once

#include <cstdint>
#include <string_view>

namespace qtrak {

// Writes everything, or drops what the console will not take within
// `stall_ms` of waiting. Screen output never ends or stalls the run.
void console_write_all(int fd, std::string_view bytes, int stall_ms);

// Milliseconds on a clock that never goes back.
std::int64_t console_monotonic_ms();

// The console's size in character cells; false when it cannot say.
bool console_size(int fd, int& rows, int& columns);

// Whether `fd` is a terminal that takes the screen's control sequences. On
// Windows a console is switched to take them (virtual terminal processing)
// for the run, and put back on every exit; a console that refuses is plain.
bool console_takes_sequences(int fd);

}  // namespace qtrak
