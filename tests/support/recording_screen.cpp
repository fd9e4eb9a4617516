/*
 * Turns each call handled here into one entry of a shared event log and also updates the state
 * that call affects, so tests can check order and final values apart.
 */
#include "support/recording_screen.h"

namespace qtrak::test {

bool RecordingScreen::detect_adapter() {
    ++detects_;
    events_.push_back("detect");
    return monochrome;
}

void RecordingScreen::clear_window() {
    ++clears_;
    // Top goes first, the reverse of set_window()'s order: after window 0 4 79 21 the cursor is
    // {4, 0}.
    cursor_ = {window_.top, window_.left};
    events_.push_back("clear");
}

void RecordingScreen::write(std::string_view text) {
    // The cursor stays put, since only set_cursor() and clear_window() move it.
    text_.append(text);
    events_.push_back("write " + std::string(text));
}

void RecordingScreen::set_window(int left, int top, int right, int bottom) {
    window_ = {left, top, right, bottom};
    windows_.push_back(window_);
    events_.push_back("window " + std::to_string(left) + " " + std::to_string(top) + " " +
                      std::to_string(right) + " " + std::to_string(bottom));
}

void RecordingScreen::set_cursor(CursorPos pos) {
    cursor_ = pos;
    events_.push_back("cursor " + std::to_string(pos.row) + " " + std::to_string(pos.column));
}

void RecordingScreen::set_cursor_shape(int start_line, int end_line) {
    shape_start_ = start_line;
    shape_end_ = end_line;
    events_.push_back("shape " + std::to_string(start_line) + " " + std::to_string(end_line));
}

void RecordingScreen::write_status(std::string_view text) {
    status_.append(text);
    events_.push_back("status " + std::string(text));
}

}  // namespace qtrak::test
