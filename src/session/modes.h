// The two ways a run goes on once the port is open. Both return the run's
// exit code.
#pragma once

#include <string>
#include <vector>

#include "protocol/receiver.h"
#include "session/exit_code.h"
#include "session/run.h"

namespace qtrak {

ExitCode receive_mode(Run& run);
// Receives one file and logs what came of it. `start` says how the call
// begins, and on return how the next one does. True when another file may
// follow.
bool receive_one_file(Run& run, StartUp& start);
// `args` are the program's arguments (args[0] the program name); `first` is
// the index of the argument after /S (args.size() when none follows).
ExitCode send_mode(Run& run, const std::vector<std::string>& args, std::size_t first);

}  // namespace qtrak
