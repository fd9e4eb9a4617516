// The start-up of a run and the walk over the command line. main() calls
// the steps in their order; the walk returns the run's exit code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "session/exit_code.h"
#include "session/run.h"

namespace qtrak {

// The device the run's /R or /S would open: the options left of the first
// /R or /S walked with the run's own rules, before anything is shown.
// nullopt when the run stops before it opens a line (no /R or /S, no rate,
// no port).
std::optional<std::string> line_device_of(const std::vector<std::string>& args,
                                          const std::vector<std::string>& env);

// Every device the line may be on, whatever the walk comes to: the one
// line_device_of finds, the value of every QTRAK_COM<n> in `env`, and "-"
// when the FOSSIL driver may be in use and the walk names no device. A run
// that stops before its port opens (no /B, no /P, a port that is not
// there, no /R or /S) has thus kept the screen off a line on standard
// output all the same.
std::vector<std::string> possible_line_devices(const std::vector<std::string>& args,
                                               const std::vector<std::string>& env);

// The console: the first of stdout and stderr that reaches none of
// `devices`, so that no screen byte ever lands in the protocol stream; -1
// when both reach one (the screen is then dropped).
int console_fd_for(const std::vector<std::string>& devices);
// Whether output written to `fd` would reach one of `devices`.
bool reaches_any_line(int fd, const std::vector<std::string>& devices);

// Detects the display adapter, clears the window (still the whole screen)
// and homes the cursor.
void prepare_screen(Run& run);
// The driver type from COMDRV (UART when it is not given).
void read_comdrv(Run& run, const std::vector<std::string>& env);
// No node files yet; the transfer log in the current directory.
void reset_paths(Run& run);
// QTRAK_LOG, when set, names the transfer log instead (empty: none is
// kept); BRAXEN with /N still moves it to the board directory.
void read_qtrak_log(Run& run, const std::vector<std::string>& env);
// board_dir and board_dir_set from BRAXEN.
void read_braxen(Run& run, const std::vector<std::string>& env);
void show_banner(Run& run);
// Columns 0-79, rows 4-21: below the banner, above the status line.
void narrow_window(Run& run);

// Walks the arguments after the program name, each option taking effect
// when it is met. /R and /S start the transfer, whose exit code is the
// run's; when the arguments run out it is no_mode.
ExitCode walk_arguments(Run& run, const std::vector<std::string>& args);

// What a command line that ended with exit code 9 lacked, and where help
// is: one text for the console's error stream.
std::string missing_mode_text(const Session& s);

// /N with BRAXEN: the node's list of sent files starts afresh, the
// transfer log moves to the board directory, and the caller's name from
// the node file is shown above the window.
void node_setup(Run& run);

// The node file's first line without its line end, at most 79 characters
// (an empty file gives an empty name); nullopt when it cannot be opened.
std::optional<std::string> read_caller_name(const std::string& path);

// /R or /S: rate and port checks (no_rate, no_port), the port, the
// keyboard, then the mode. `next` is the index of the argument after the
// option.
ExitCode start_transfer(Run& run, bool send, const std::vector<std::string>& args,
                        std::size_t next);

}  // namespace qtrak
