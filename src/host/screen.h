// The local text screen: an 80x25 page with an output window. Text written
// goes in at the cursor inside the window; "\r" returns to the window's first
// column, "\n" starts the next window row, and the window scrolls up at its
// bottom row. ANSI attribute sequences in the text pass through; the
// console screen shows any other control as '?'.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qtrak {

constexpr int SCREEN_COLUMNS = 80;
constexpr int SCREEN_ROWS = 25;
constexpr int STATUS_ROW = 23;
// The file in transfer (percent, CPS, time left) on a terminal: the status
// line fills row 23, and row 24 is free below it.
constexpr int PROGRESS_ROW = 24;

// On a terminal the progress row changes at most this often.
constexpr std::int64_t PROGRESS_ROW_INTERVAL_MS = 250;
// A plain stream (a log, a pipe) gains a progress line at most this often;
// the same goes for each kind of text a terminal rewrites in place with
// "\r" ("Offset 8192" once per block).
constexpr std::int64_t PLAIN_PROGRESS_INTERVAL_MS = 5000;

// How far the file in transfer has got.
enum class ProgressStage {
    moving,  // its bytes are going through
    sent,    // sender: all of it handed over, the end not yet confirmed
    done,    // the far end confirmed the end
};

// The file in transfer, for the progress row.
struct Progress {
    std::int64_t done = 0;           // bytes
    std::int64_t total = 0;          // 0 or less: not known
    std::int32_t cps = 0;
    std::int32_t seconds_left = -1;  // negative: not known
    std::string_view name;           // shown first, shortened in the middle to fit
    bool sending = false;            // the bytes are what was sent, not what arrived
    ProgressStage stage = ProgressStage::moving;
};

struct CursorPos {
    int row;
    int column;
};

class Screen {
public:
    virtual ~Screen() = default;
    // Whether the display is monochrome (decides the cursor shape at exit).
    virtual bool detect_adapter() = 0;
    // Clears the window and puts the cursor at its top-left corner.
    virtual void clear_window() = 0;
    virtual void write(std::string_view text) = 0;
    // Columns and rows counted from 0, inclusive.
    virtual void set_window(int left, int top, int right, int bottom) = 0;
    virtual CursorPos cursor() = 0;
    virtual void set_cursor(CursorPos pos) = 0;
    virtual void set_cursor_shape(int start_line, int end_line) = 0;
    // The status line: straight to the console, outside the window.
    virtual void write_status(std::string_view text) = 0;

    // The run is over; the session's last screen step, in place of a final
    // clear_window. A screen with nothing to keep clears its window as the
    // session end always did; the console leaves the texts for the user to
    // read.
    virtual void finish() { clear_window(); }

    // The file in transfer: `done` of `total` bytes (total 0 or less: not
    // known), at `cps`, about `seconds_left` to go (negative: not known).
    // Call it as often as is convenient; the screen decides how often it
    // shows it.
    virtual void progress(const Progress& /*p*/) {}
    void progress(std::int64_t done, std::int64_t total, std::int32_t cps,
                  std::int32_t seconds_left) {
        progress(Progress{done, total, cps, seconds_left, {}, false, ProgressStage::moving});
    }

    // Lets out what the screen holds back (a console that holds its texts
    // until the run waits); the run calls it before every sleep.
    virtual void flush() {}
};

// A screen that drops everything: for a run with no console.
Screen& null_screen();

// printf-style text through the screen at the cursor.
void show(Screen& screen, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Whether the console decodes UTF-8: the first of LC_ALL, LC_CTYPE and LANG
// that is set and not empty names a UTF-8 code set.
bool locale_is_utf8();

// How a console screen drives its console.
struct ConsoleMode {
    // One plain line per event and no escape sequences at all; else the
    // window is kept with cursor and scroll-region control.
    bool plain = true;
    // The console decodes UTF-8, so valid UTF-8 in a text may pass.
    bool utf8 = false;
    // Milliseconds on a clock that never goes back; empty: CLOCK_MONOTONIC.
    std::function<std::int64_t()> now_ms;
    // The terminal's width in columns; empty: the console's own size.
    std::function<int()> columns;
    std::int64_t plain_interval_ms = PLAIN_PROGRESS_INTERVAL_MS;
    std::int64_t progress_row_interval_ms = PROGRESS_ROW_INTERVAL_MS;
    // The texts are held until flush(), until CONSOLE_HOLD_BYTES gather or
    // the oldest has waited CONSOLE_HOLD_MS, and at the end: a run's
    // console writes happen while it waits for the far end, not between
    // its answers. Else each call writes at once.
    bool hold = false;
};

constexpr std::size_t CONSOLE_HOLD_BYTES = 4096;
constexpr std::int64_t CONSOLE_HOLD_MS = 100;

// The mode for `console_fd` from the environment: plain when it is not a
// terminal, when NO_COLOR is set and not empty, or when TERM is "dumb".
ConsoleMode console_mode_for(int console_fd);

// The console screen of a real run. `console_fd` is where the texts go
// (stdout, or stderr when stdin/stdout carry the line). The first form
// takes console_mode_for(console_fd).
std::unique_ptr<Screen> make_console_screen(int console_fd);
std::unique_ptr<Screen> make_console_screen(int console_fd, ConsoleMode mode);

}  // namespace qtrak
