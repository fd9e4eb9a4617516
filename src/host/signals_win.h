// Windows only: the stop signals' event, for waits that sleep in
// WaitForMultipleObjects, and what the last resort puts back.
#pragma once

namespace qtrak {

// A manual-reset event set when a stop signal is noted; null before
// install_stop_signals.
void* stop_event();

// Console modes the last resort puts back (the keyboard's input mode, the
// screen's output mode), one per slot; forget_console_mode before a mode
// or its handle changes.
enum class ConsoleSlot { input, output };
void keep_console_mode(ConsoleSlot slot, void* handle, unsigned long mode);
void forget_console_mode(ConsoleSlot slot);

}  // namespace qtrak
