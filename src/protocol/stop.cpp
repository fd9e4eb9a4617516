/*
 * Only prints the stop notice; ending the transfer stays with the caller.
 */
#include "protocol/stop.h"

#include "host/signals.h"

namespace qtrak {

void show_stop(Screen& screen, int sig) {
    show(screen, "Received %s Signal, Ending Transfer\n", stop_signal_name(sig));
}

}  // namespace qtrak
