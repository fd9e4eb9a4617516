#include "host/signals.h"

#include <unistd.h>

#include <csignal>

#include "host/signals_posix.h"
#include "host/stop_state.h"

namespace qtrak {

namespace {

constexpr int STOP_SIGNALS[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT};

// tcsetattr is one of the few calls a handler may make. `mode_valid` is
// cleared before the mode or the descriptor change and set after, so the
// handler never uses half a copy.
volatile std::sig_atomic_t mode_valid = 0;
int mode_fd = -1;
termios saved_mode{};

void on_stop_signal(int sig) {
    // Set once by the handler; the next signal takes the last resort.
    if (pending_stop.load() != 0) {
        if (mode_valid) ::tcsetattr(mode_fd, TCSANOW, &saved_mode);
        ::_exit(1);
    }
    pending_stop.store(sig);
}

}  // namespace

const char* stop_signal_name(int sig) {
    switch (sig) {
    case SIGHUP: return "Hangup";
    case SIGTERM: return "Terminate";
    case SIGINT: return "Interrupt";
    case SIGQUIT: return "Quit";
    default: return "Stop";
    }
}

bool stopped_by_hangup() { return stop_signal() == SIGHUP; }

void install_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // All four are held while the handler runs, so "the next one" is always
    // a later signal. SA_RESTART keeps the rest of the program free of EINTR;
    // ppoll and nanosleep return early all the same, so no wait sleeps on.
    for (const int sig : STOP_SIGNALS) sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = SA_RESTART;
    for (const int sig : STOP_SIGNALS) ::sigaction(sig, &sa, nullptr);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

void keep_terminal_mode(int fd, const termios& mode) {
    mode_valid = 0;
    mode_fd = fd;
    saved_mode = mode;
    mode_valid = 1;
}

void forget_terminal_mode() { mode_valid = 0; }

}  // namespace qtrak
