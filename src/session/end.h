// The orderly end of a run that got as far as its transfer.
#pragma once

#include "session/exit_code.h"
#include "session/run.h"

namespace qtrak {

// CPS log, output drain, pause, close, screen restore. Returns the exit
// code: error_level, after a stop signal too. The drain after a stop still
// lets the frames that tell the far end leave (after a hang-up signal for
// one stall limit at most); the pause is skipped.
ExitCode end_session(Run& run);

}  // namespace qtrak
