#include "host/keyboard.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

#include "host/exit.h"
#include "host/key_queue.h"
#include "host/signals_win.h"

namespace qtrak {

namespace {

// The console's input, without line editing or echo for the run. Keys come
// as key events; a function or cursor key has no character and is passed
// over, so that only ESC itself aborts a transfer. Ctrl-C stays a signal.
// Its wait descriptor is a CRT descriptor of the console input, whose
// handle turns signalled while events wait.
class ConsoleKeyboard final : public QueuedKeyboard {
public:
    ConsoleKeyboard(HANDLE input, int fd, DWORD saved)
        : QueuedKeyboard(fd), input_(input), fd_(fd), saved_(saved) {
        restore_id_ = add_restore_action([this] { restore(); });
    }

    ~ConsoleKeyboard() override {
        remove_restore_action(restore_id_);
        restore();
        _close(fd_);  // closes the handle too
    }

    ConsoleKeyboard(const ConsoleKeyboard&) = delete;
    ConsoleKeyboard& operator=(const ConsoleKeyboard&) = delete;

private:
    void take_typed(std::string& keys) override {
        DWORD waiting = 0;
        while (GetNumberOfConsoleInputEvents(input_, &waiting) && waiting > 0) {
            INPUT_RECORD records[32];
            DWORD got = 0;
            if (!ReadConsoleInputA(input_, records, 32, &got) || got == 0) return;
            for (DWORD i = 0; i < got; ++i) {
                const INPUT_RECORD& r = records[i];
                if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) continue;
                const char c = r.Event.KeyEvent.uChar.AsciiChar;
                if (c == '\0') continue;  // a key without a character
                keys.append(static_cast<std::size_t>(r.Event.KeyEvent.wRepeatCount), c);
            }
        }
    }

    void restore() {
        forget_console_mode(ConsoleSlot::input);
        SetConsoleMode(input_, saved_);
    }

    HANDLE input_;
    int fd_;
    DWORD saved_;
    int restore_id_ = 0;
};

bool is_console(int fd) {
    if (fd < 0) return false;
    const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

}  // namespace

std::unique_ptr<Keyboard> make_terminal_keyboard(int line_fd_in, int line_fd_out) {
    // A line on the console itself leaves no keyboard: no line byte may be
    // taken for a key.
    if (is_console(line_fd_in) || is_console(line_fd_out)) return make_no_keyboard();
    const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return make_no_keyboard();
    DWORD saved = 0;
    if (!GetConsoleMode(input, &saved)) {
        CloseHandle(input);
        return make_no_keyboard();
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(input), _O_RDONLY);
    if (fd < 0) {
        CloseHandle(input);
        return make_no_keyboard();
    }
    // Keys one at a time and unechoed; processed input stays so that ^C
    // still signals.
    const DWORD keys = (saved & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) |
                       ENABLE_PROCESSED_INPUT;
    keep_console_mode(ConsoleSlot::input, input, saved);
    if (!SetConsoleMode(input, keys)) {
        forget_console_mode(ConsoleSlot::input);
        _close(fd);
        return make_no_keyboard();
    }
    return std::make_unique<ConsoleKeyboard>(input, fd, saved);
}

}  // namespace qtrak
