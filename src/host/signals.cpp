/*
 * Keeps the stop signal in one atomic; a later store replaces an earlier one.
 */
#include "host/signals.h"

#include "host/stop_state.h"

namespace qtrak {

std::atomic<int> pending_stop{0};

int stop_signal() { return pending_stop.load(); }

void set_stop_signal(int sig) { pending_stop.store(sig); }

void clear_stop_signal() { pending_stop.store(0); }

}  // namespace qtrak
