// The exit codes a board waits for: what the run tells its caller.
#pragma once

namespace qtrak {

enum class ExitCode : int {
    transferred = 0,          // a normal end after at least one complete file
    nothing_transferred = 1,  // a normal end with no file complete
    no_list_file = 4,         // the list file after /S is not there
    no_port = 5,              // no /P, or the port would not open
    no_rate = 6,              // no /B
    no_mode = 9,              // neither /R nor /S
};

// The process's exit status for `code`.
constexpr int exit_status(ExitCode code) { return static_cast<int>(code); }

}  // namespace qtrak
