// Signals that end the run: SIGHUP, SIGTERM, SIGINT and SIGQUIT. The
// handler only notes which one came; the line's waits end within one sleep
// of it, and the protocol and the session end the run through their own
// paths, so the far end is told, the partial file is kept, the logs are
// written and the port and the terminal are restored. A further signal while
// the run is ending gives the terminal its mode back and ends the process at
// once with exit code 1.
#pragma once

namespace qtrak {

// The signal that asked the run to end, or 0 while none has.
int stop_signal();
inline bool stop_pending() { return stop_signal() != 0; }

// The console's name for a stop signal: "Hangup", "Terminate",
// "Interrupt" or "Quit" (on Windows also "Break", for Ctrl-Break).
const char* stop_signal_name(int sig);

// The stop came from a hang-up of the controlling terminal.
bool stopped_by_hangup();

// Installs the handler for the four signals, and ignores SIGPIPE and
// SIGXFSZ: a write to a line that went away, or past the file-size limit,
// then fails as a write and takes the program's own error path. On Windows
// Ctrl-C, Ctrl-Break and the console's close, log-off and shut-down come in
// as SIGINT, SIGBREAK and SIGTERM.
void install_stop_signals();

// Notes `sig` as the handler does for the first signal; for tests that
// stand in for one. clear_stop_signal() forgets it again.
void set_stop_signal(int sig);
void clear_stop_signal();

}  // namespace qtrak
