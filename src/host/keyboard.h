// The local keyboard: is a key waiting, read it. ESC aborts a transfer.
#pragma once

#include <memory>

namespace qtrak {

constexpr int KEY_ESC = 27;

class Keyboard {
public:
    virtual ~Keyboard() = default;
    virtual bool key_waiting() = 0;
    // The next key, or -1 when none is waiting.
    virtual int read_key() = 0;
    // A descriptor that turns readable when a key is typed, so that a wait
    // for the line can end for a key too; -1 when there is none, or while a
    // key it reported has not been looked at yet (a loop that does not read
    // keys must not be woken by the same key again and again).
    virtual int wait_fd() { return -1; }
    // The wait saw wait_fd() readable.
    virtual void wait_fd_ready() {}
};

// A keyboard on which no key is ever waiting: for a run without a terminal.
Keyboard& no_keyboard();
// One of its own, for a caller that holds its keyboard.
std::unique_ptr<Keyboard> make_no_keyboard();

// Through `keyboard`. A stop signal is no key: the waits and the protocol
// see it through host/signals.h, and only ESC is an operator abort.
bool key_waiting(Keyboard& keyboard);
int read_key(Keyboard& keyboard);

// The controlling terminal (/dev/tty; on Windows the console's input),
// non-blocking and without echo for the run, restored on every exit. `line_fds` are descriptors that carry the
// serial line: when the terminal is the line itself it is not used as the
// keyboard, so no line byte is ever taken for a key. Returns a keyboard
// that never has a key when there is no terminal.
std::unique_ptr<Keyboard> make_terminal_keyboard(int line_fd_in, int line_fd_out);

}  // namespace qtrak
