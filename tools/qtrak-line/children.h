// The commands run on the two ends, each in its own process group so that a signal
// reaches everything `sh -c` started and the terminal's ^C reaches only the relay.
#pragma once

#include <sys/types.h>

#include <string>

#include "options.h"

namespace qline {

struct Child {
    pid_t pid = -1;  // also its process group
    bool running = false;
    int status = -1;  // exit code, 128+signal if killed, -1 if not run
    bool console = false;  // its group is the terminal's foreground while it runs
};

// Starts `sh -c command` with QTRAK_COM1 = slave_path, or with stdin and stdout on the
// slave and QTRAK_COM1 = "-" for a stdio end. Signals the relay handles must be
// blocked by the caller while it forks.
bool spawn_child(Child& child, const EndOptions& end, const std::string& slave_path,
                 std::string& err);

// Sends sig to the child's process group while the child runs.
void signal_child(const Child& child, int sig);

// Collects the child's exit status if it has ended; never waits.
void reap_child(Child& child);

}  // namespace qline
