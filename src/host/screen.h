// The local text screen: an 80x25 page with an output window. Text written
// goes in at the cursor inside the window; "\r" returns to the window's first
// column, "\n" starts the next window row, and the window scrolls up at its
// bottom row. ANSI attribute sequences in the text pass through.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qtrak {

constexpr int SCREEN_COLUMNS = 80;
constexpr int SCREEN_ROWS = 25;
constexpr int STATUS_ROW = 23;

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
};

// A screen that drops everything: for a run with no console.
Screen& null_screen();

// printf-style text through the screen at the cursor.
void show(Screen& screen, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The console screen of a real run. `console_fd` is where the texts go
// (stdout, or stderr when stdin/stdout carry the line). On a terminal the
// window is kept with cursor and scroll-region control; elsewhere the texts
// go out as a plain stream.
std::unique_ptr<Screen> make_console_screen(int console_fd);

}  // namespace qtrak
