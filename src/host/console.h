// What the console screen needs of the host, one file per platform:
// writing to the console, a clock that never goes back, the console's size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qtrak {

// The standard descriptors.
constexpr int STDIN_FD = 0;
constexpr int STDOUT_FD = 1;
constexpr int STDERR_FD = 2;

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

// Whether output written to `fd` lands where descriptor `other` leads: one
// file, or one terminal.
bool same_destination(int fd, int other);

// Whether output written to `fd` would reach the device at `path` (on
// POSIX /dev/tty stands for the terminal that controls the run). False when
// `path` names nothing: its open fails anyway.
bool reaches_path(int fd, const std::string& path);

}  // namespace qtrak
