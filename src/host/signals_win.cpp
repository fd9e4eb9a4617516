#include "host/signals.h"

#include <windows.h>

#include <atomic>
#include <csignal>

#include "host/signals_win.h"
#include "host/stop_state.h"

namespace qtrak {

namespace {

HANDLE event = nullptr;
// The console itself went (closed, the user logged off, shut down): the
// system ends the process a few seconds after, as a hang-up would.
std::atomic<bool> console_gone{false};

struct SavedMode {
    std::atomic<bool> valid{false};
    HANDLE handle = nullptr;
    DWORD mode = 0;
};
SavedMode saved_modes[2];

SavedMode& saved(ConsoleSlot slot) { return saved_modes[slot == ConsoleSlot::input ? 0 : 1]; }

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI on_console_event(DWORD type) {
    const bool closing = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT ||
                         type == CTRL_SHUTDOWN_EVENT;
    if (pending_stop.load() != 0) {
        for (SavedMode& m : saved_modes) {
            if (m.valid.load()) SetConsoleMode(m.handle, m.mode);
        }
        ExitProcess(1);
    }
    if (closing) console_gone.store(true);
    pending_stop.store(type == CTRL_C_EVENT ? SIGINT : type == CTRL_BREAK_EVENT ? SIGBREAK : SIGTERM);
    if (event != nullptr) SetEvent(event);
    // Returning from a close, log-off or shut-down ends the process at
    // once; sleeping here leaves the run its few seconds to end cleanly
    // (the process ends when main returns, this thread with it).
    if (closing) Sleep(INFINITE);
    return TRUE;
}

}  // namespace

const char* stop_signal_name(int sig) {
    switch (sig) {
    case SIGTERM: return "Terminate";
    case SIGINT: return "Interrupt";
    case SIGBREAK: return "Break";
    default: return "Stop";
    }
}

bool stopped_by_hangup() { return console_gone.load(); }

void install_stop_signals() {
    if (event == nullptr) event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Ctrl-C reaches a process only when its console input is processed,
    // which the keyboard keeps.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void* stop_event() { return event; }

void keep_console_mode(ConsoleSlot slot, void* handle, unsigned long mode) {
    SavedMode& m = saved(slot);
    m.valid.store(false);
    m.handle = handle;
    m.mode = mode;
    m.valid.store(true);
}

void forget_console_mode(ConsoleSlot slot) { saved(slot).valid.store(false); }

}  // namespace qtrak
