#include "host/screen.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "host/exit.h"

namespace qtrak {

namespace {

constexpr char ESC = '\033';
// How long a console that refuses output (a full pipe, a stopped reader)
// may hold up the run before the rest of a text is dropped.
constexpr int CONSOLE_STALL_MS = 1000;

class NullScreen final : public Screen {
public:
    bool detect_adapter() override { return false; }
    void clear_window() override {}
    void write(std::string_view) override {}
    void set_window(int, int, int, int) override {}
    CursorPos cursor() override { return {0, 0}; }
    void set_cursor(CursorPos) override {}
    void set_cursor_shape(int, int) override {}
    void write_status(std::string_view) override {}
};

// Writes everything, or drops what the console will not take. Screen
// output never ends or stalls the run.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, CONSOLE_STALL_MS) <= 0) return;
        } else {
            return;
        }
    }
}

// Length of the attribute sequence (ESC [ digits and ';' then 'm') that
// starts at text[i], or 0 when none starts there.
std::size_t attribute_sequence_length(std::string_view text, std::size_t i) {
    if (i + 1 >= text.size() || text[i] != ESC || text[i + 1] != '[') return 0;
    for (std::size_t j = i + 2; j < text.size(); ++j) {
        char c = text[j];
        if (c == 'm') return j - i + 1;
        if (!((c >= '0' && c <= '9') || c == ';')) return 0;
    }
    return 0;
}

void append_position(std::string& out, CursorPos pos) {
    out += "\033[" + std::to_string(pos.row + 1) + ';' + std::to_string(pos.column + 1) + 'H';
}

// The 80x25 page with its window and cursor, kept exactly as the screen
// library kept it; the console fd shows it. On a terminal the window's rows
// are the scroll region, so the terminal itself scrolls them; the model
// decides every move and the terminal's cursor is put where the model says.
// A terminal scrolls whole rows, so a window narrower than the page scrolls
// the columns beside it too; the program only ever narrows the rows.
//
// Only attribute sequences pass through. Any other control byte, and an ESC
// that does not start an attribute sequence, is shown as '?': texts carry
// names from the line, and a name must not reach the terminal as a command
// (title, screen clears, query sequences that answer into the keyboard).
class ConsoleScreen final : public Screen {
public:
    ConsoleScreen(int fd, bool terminal) : fd_(fd), terminal_(terminal) {
        if (terminal_) restore_id_ = add_restore_action([this] { restore_terminal(); });
    }

    ~ConsoleScreen() override {
        if (terminal_) {
            remove_restore_action(restore_id_);
            restore_terminal();
        }
    }

    ConsoleScreen(const ConsoleScreen&) = delete;
    ConsoleScreen& operator=(const ConsoleScreen&) = delete;

    // A host console always shows colour.
    bool detect_adapter() override { return false; }

    void clear_window() override {
        out_.clear();
        if (terminal_) {
            bool full_width = left_ == 0 && right_ == SCREEN_COLUMNS - 1;
            for (int row = top_; row <= bottom_; ++row) {
                append_position(out_, {row, left_});
                if (full_width) {
                    out_ += "\033[2K";
                } else {
                    out_.append(static_cast<std::size_t>(right_ - left_ + 1), ' ');
                }
            }
        }
        cur_ = {top_, left_};
        sync();
        flush();
    }

    void write(std::string_view text) override {
        out_.clear();
        move_into_window();
        for (std::size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (std::size_t n = attribute_sequence_length(text, i)) {
                out_.append(text.substr(i, n));  // takes no columns
                i += n - 1;
            } else if (c == '\r') {
                carriage_return();
            } else if (c == '\n') {
                line_end();
            } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                put_glyph('?');
            } else {
                put_glyph(c);
            }
        }
        // The terminal's cursor shows where the next text goes.
        if (terminal_ && !synced_) sync();
        flush();
    }

    // A window that does not fit the page, or is empty, is refused.
    void set_window(int left, int top, int right, int bottom) override {
        if (left < 0 || top < 0 || right >= SCREEN_COLUMNS || bottom >= SCREEN_ROWS ||
            left > right || top > bottom) {
            return;
        }
        left_ = left;
        top_ = top;
        right_ = right;
        bottom_ = bottom;
        if (terminal_) {
            out_.clear();
            set_scroll_region();
            flush();
        }
    }

    CursorPos cursor() override { return cur_; }

    void set_cursor(CursorPos pos) override {
        cur_ = {clamp(pos.row, 0, SCREEN_ROWS - 1), clamp(pos.column, 0, SCREEN_COLUMNS - 1)};
        out_.clear();
        sync();
        flush();
    }

    // The BIOS shapes map onto the terminal's own: the normal underline
    // shapes give the terminal's default cursor, a tall one a block, and
    // the hide bit (20h in the start line) hides it.
    void set_cursor_shape(int start_line, int end_line) override {
        if (!terminal_) return;
        out_.clear();
        if (start_line & 0x20) {
            out_ += "\033[?25l";
        } else {
            out_ += "\033[?25h";
            bool block = end_line - start_line >= 3;
            out_ += block ? "\033[2 q" : "\033[0 q";
            shape_changed_ = block;
        }
        flush();
    }

    // On a terminal the line goes on row 23 and the cursor comes back to
    // where it was; the text's own line end is not sent there, because a
    // line feed on the last row of a short terminal would scroll it.
    void write_status(std::string_view text) override {
        out_.clear();
        if (terminal_) {
            append_position(out_, {STATUS_ROW, 0});
            if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
            out_.append(text);
            sync();
        } else {
            out_.append(text);
        }
        flush();
    }

private:
    static int clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

    void move_into_window() {
        CursorPos in{clamp(cur_.row, top_, bottom_), clamp(cur_.column, left_, right_)};
        if (in.row != cur_.row || in.column != cur_.column) {
            cur_ = in;
            synced_ = false;
        }
    }

    // Puts the terminal's cursor where the model's is.
    void sync() {
        if (terminal_) append_position(out_, cur_);
        synced_ = true;
    }

    void set_scroll_region() {
        out_ += "\033[" + std::to_string(top_ + 1) + ';' + std::to_string(bottom_ + 1) + 'r';
        region_set_ = true;
        synced_ = false;  // setting the region homes the terminal's cursor
    }

    void put_glyph(char c) {
        if (terminal_ && !synced_) sync();
        out_ += c;
        if (cur_.column < right_) {
            ++cur_.column;
        } else {
            cur_.column = left_;
            next_row(false);
        }
    }

    void carriage_return() {
        cur_.column = left_;
        if (!terminal_) {
            out_ += '\r';
        } else if (synced_ && left_ == 0) {
            out_ += '\r';
        } else {
            synced_ = false;
        }
    }

    void line_end() {
        cur_.column = left_;
        if (!terminal_) out_ += '\n';
        next_row(true);
    }

    // Moves the model to the next window row, scrolling at the bottom. On a
    // terminal the scroll is a line feed on the region's last row.
    // `line_feed` is set for a "\n" of the text; a wrap comes here too, with
    // the terminal's cursor still on the row just filled.
    void next_row(bool line_feed) {
        if (cur_.row < bottom_) {
            ++cur_.row;
            if (terminal_ && line_feed && synced_ && left_ == 0) {
                out_ += "\r\n";
            } else {
                synced_ = false;
            }
            return;
        }
        if (!terminal_) return;
        if (!region_set_) set_scroll_region();
        if (!synced_) append_position(out_, {bottom_, left_});
        out_ += '\n';
        synced_ = false;
        if (left_ == 0) {
            out_ += '\r';
            synced_ = true;
        }
    }

    void restore_terminal() {
        out_.clear();
        out_ += "\033[0m\033[r";
        append_position(out_, cur_);
        out_ += "\033[?25h";
        if (shape_changed_) out_ += "\033[0 q";
        flush();
    }

    void flush() {
        if (!out_.empty()) write_all(fd_, out_);
        out_.clear();
    }

    int fd_;
    bool terminal_;
    int left_ = 0;
    int top_ = 0;
    int right_ = SCREEN_COLUMNS - 1;
    int bottom_ = SCREEN_ROWS - 1;
    CursorPos cur_{0, 0};
    bool synced_ = false;      // the terminal's cursor stands at cur_
    bool region_set_ = false;  // the terminal's scroll region is the window's rows
    bool shape_changed_ = false;
    int restore_id_ = 0;
    std::string out_;  // one text's output, written at once
};

}  // namespace

Screen& null_screen() {
    // Stateless, so one serves every run of the process.
    static NullScreen none;
    return none;
}

void show(Screen& screen, const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<std::size_t>(n) < sizeof small) {
        va_end(again);
        screen.write(std::string_view(small, static_cast<std::size_t>(n)));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, again);
    va_end(again);
    big.resize(static_cast<std::size_t>(n));
    screen.write(big);
}

std::unique_ptr<Screen> make_console_screen(int console_fd) {
    return std::make_unique<ConsoleScreen>(console_fd, ::isatty(console_fd) == 1);
}

}  // namespace qtrak
