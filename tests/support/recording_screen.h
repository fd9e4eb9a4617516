// A Screen that keeps everything it is told, for tests to assert on. It
// does not model the window: text() is the raw concatenation of write()
// calls, in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/screen.h"

namespace qtrak::test {

struct WindowSetting {
    int left, top, right, bottom;
    bool operator==(const WindowSetting&) const = default;
};

class RecordingScreen final : public Screen {
public:
    // Every call in order, one line each: "detect", "clear",
    // "window 0 4 79 21", "write <text>", "cursor 23 0", "shape 6 7",
    // "status <text>".
    const std::vector<std::string>& events() const { return events_; }

    const std::string& text() const { return text_; }          // all write() text
    const std::string& status() const { return status_; }      // all write_status() text
    const std::vector<WindowSetting>& windows() const { return windows_; }
    WindowSetting window() const { return window_; }            // the current window
    int clear_count() const { return clears_; }
    int detect_count() const { return detects_; }
    // The last cursor shape set; -1, -1 while none was.
    int shape_start() const { return shape_start_; }
    int shape_end() const { return shape_end_; }

    void clear_text() { text_.clear(); }
    bool monochrome = false;  // what detect_adapter() answers

    bool detect_adapter() override;
    void clear_window() override;
    void write(std::string_view text) override;
    void set_window(int left, int top, int right, int bottom) override;
    CursorPos cursor() override { return cursor_; }
    void set_cursor(CursorPos pos) override;
    void set_cursor_shape(int start_line, int end_line) override;
    void write_status(std::string_view text) override;

private:
    std::vector<std::string> events_;
    std::string text_;
    std::string status_;
    std::vector<WindowSetting> windows_;
    WindowSetting window_{0, 0, SCREEN_COLUMNS - 1, SCREEN_ROWS - 1};
    CursorPos cursor_{0, 0};
    int clears_ = 0;
    int detects_ = 0;
    int shape_start_ = -1;
    int shape_end_ = -1;
};

}  // namespace qtrak::test
