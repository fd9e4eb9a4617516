// A stop signal as the console reports it, wherever the run takes it.
#pragma once

#include "host/screen.h"

namespace qtrak {

// "Received Hangup Signal, Ending Transfer\n" and the like: the operator
// learns which signal ended the run, and no signal reads as a key.
void show_stop(Screen& screen, int sig);

}  // namespace qtrak
