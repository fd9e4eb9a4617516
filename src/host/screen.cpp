#include "host/screen.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "host/console.h"
#include "host/exit.h"

namespace qtrak {

namespace {

constexpr char ESC = '\033';
// How long a console that refuses output (a full pipe, a stopped reader)
// may hold up the run before the rest of a text is dropped.
constexpr int CONSOLE_STALL_MS = 1000;
// A plain line that never ends goes out in pieces of this many bytes, so a
// text without line end cannot grow the buffer without bound.
constexpr std::size_t PLAIN_LINE_LIMIT = 4096;
// Line feeds that push a terminal's page into its scrollback: one per row,
// up to this many.
constexpr int MAX_SCROLLBACK_ROWS = 500;
// The progress row stops one column short of the page, so that writing it
// never leaves the terminal waiting to wrap on its last row.
constexpr std::size_t PROGRESS_COLUMNS = SCREEN_COLUMNS - 1;
// How much attribute state is kept for putting it back after the status
// and progress rows; past that only the newest sequence counts.
constexpr std::size_t ATTRIBUTE_STATE_LIMIT = 256;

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

// Screen output never ends or stalls the run.
void write_all(int fd, std::string_view bytes) { console_write_all(fd, bytes, CONSOLE_STALL_MS); }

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

// Whether an attribute sequence starts by resetting every attribute (its
// first parameter is empty or zero), so nothing before it still counts.
bool resets_attributes(std::string_view sequence) {
    for (std::size_t j = 2; j < sequence.size(); ++j) {
        if (sequence[j] == ';' || sequence[j] == 'm') return true;
        if (sequence[j] != '0') return false;
    }
    return true;
}

// Length of the well-formed UTF-8 character at text[i] (2 to 4 bytes), or
// 0 when the bytes there are none: a stray continuation byte, an overlong
// form, a surrogate, a value above U+10FFFF, or a sequence cut short.
std::size_t utf8_length(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    unsigned char low = 0x80;   // the second byte's range, narrowed where
    unsigned char high = 0xBF;  // a lead alone would allow a forbidden value
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
        if (lead == 0xED) high = 0x9F;  // surrogates U+D800-U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) low = 0x90;   // overlong below U+10000
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - i < n) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
    }
    return n;
}

enum class Piece { attribute, carriage_return, line_end, glyph };

// Takes a text apart into what the console may be given: attribute
// sequences, "\r", "\n", and glyphs of one column each. Texts carry names
// from the line, and a name must not reach the terminal as a command
// (title, screen clears, query sequences that answer into the keyboard),
// so everything else becomes the glyph '?': any other control byte, an ESC
// that starts no attribute sequence, a C1 control (8-bit CSI among them,
// raw 9Bh or U+009B), a byte that is not UTF-8 on a UTF-8 console, and any
// byte from 80h on a console that is not UTF-8. That is one '?' a byte,
// and one a character for a well-formed C1 control.
template <typename Take>
void split_text(std::string_view text, bool utf8, Take&& take) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = 1;
        if (std::size_t a = attribute_sequence_length(text, i)) {
            n = a;
            take(Piece::attribute, text.substr(i, n));
        } else if (c == '\r') {
            take(Piece::carriage_return, std::string_view());
        } else if (c == '\n') {
            take(Piece::line_end, std::string_view());
        } else if (c < 0x20 || c == 0x7F) {
            take(Piece::glyph, std::string_view("?"));
        } else if (c < 0x80) {
            take(Piece::glyph, text.substr(i, 1));
        } else if (std::size_t u = utf8 ? utf8_length(text, i) : 0) {
            n = u;
            const bool c1 = c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
            take(Piece::glyph, c1 ? std::string_view("?") : text.substr(i, n));
        } else {
            take(Piece::glyph, std::string_view("?"));
        }
        i += n;
    }
}

void append_position(std::string& out, CursorPos pos) {
    out += "\033[" + std::to_string(pos.row + 1) + ';' + std::to_string(pos.column + 1) + 'H';
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return std::string(text);
}

// The wording of a text without its figures: "Offset 8192" and
// "Offset 16384" say the same thing.
std::string wording(std::string_view text) {
    std::string w;
    for (char c : text) {
        if (c < '0' || c > '9') w += c;
    }
    return w;
}

// What the progress row may leave out to fit a narrow terminal.
struct ProgressParts {
    bool of_total = true;  // "of 1048576"
    bool cps = true;       // "1624 CPS"
    bool bytes = true;     // "470000 bytes sent", where a percentage stands
};

// "45%  470000 of 1048576 bytes  1624 CPS  0:12 left" ("bytes sent" for a
// sender; "waiting for the receiver" once all is sent, "done" once the end
// is confirmed), without the name; the parts not known are left out or
// shown as dashes.
std::string progress_rest(const Progress& p, ProgressParts parts = {}) {
    char text[192];
    int n = 0;
    const std::int64_t done = std::max<std::int64_t>(p.done, 0);
    const std::int64_t total = p.total;
    const char* sent = p.sending ? " sent" : "";
    if (total > 0) {
        const std::int64_t part = std::min(done, total);
        // Without overflow however large, and 100 only at the end.
        const std::int64_t percent = part == total               ? 100
                                     : total <= INT64_MAX / 100 ? part * 100 / total
                                                                : part / (total / 100 + 1);
        if (!parts.bytes) {
            n = std::snprintf(text, sizeof text, "%d%%", static_cast<int>(percent));
        } else if (parts.of_total) {
            n = std::snprintf(text, sizeof text, "%d%%  %lld of %lld bytes%s",
                              static_cast<int>(percent), static_cast<long long>(done),
                              static_cast<long long>(total), sent);
        } else {
            n = std::snprintf(text, sizeof text, "%d%%  %lld bytes%s", static_cast<int>(percent),
                              static_cast<long long>(done), sent);
        }
    } else {
        n = std::snprintf(text, sizeof text, "%lld bytes%s", static_cast<long long>(done), sent);
    }
    std::string s(text, static_cast<std::size_t>(std::max(n, 0)));
    if (parts.cps) {
        std::snprintf(text, sizeof text, "  %ld CPS", static_cast<long>(std::max(p.cps, 0)));
        s += text;
    }
    const std::int32_t seconds_left = p.seconds_left;
    if (p.stage == ProgressStage::done) {
        s += "  done";
    } else if (p.stage == ProgressStage::sent) {
        s += "  waiting for the receiver";
    } else if (seconds_left < 0) {
        s += "  --:-- left";
    } else {
        const int h = seconds_left / 3600;
        const int m = seconds_left / 60 % 60;
        const int sec = seconds_left % 60;
        if (h > 0) {
            std::snprintf(text, sizeof text, "  %d:%02d:%02d left", h, m, sec);
        } else {
            std::snprintf(text, sizeof text, "  %d:%02d left", m, sec);
        }
        s += text;
    }
    return s;
}

// The glyphs of a name as the console may show them (one column each).
std::vector<std::string> name_glyphs(std::string_view name, bool utf8) {
    std::vector<std::string> glyphs;
    split_text(name, utf8, [&](Piece piece, std::string_view bytes) {
        // A line break or a colour in a name is no part of the row.
        glyphs.emplace_back(piece == Piece::glyph ? std::string(bytes) : std::string("?"));
    });
    return glyphs;
}

// A name in at most `width` columns: its beginning and its end, with '~'
// where the middle was left out.
std::string shortened(const std::vector<std::string>& glyphs, std::size_t width) {
    std::string out;
    if (glyphs.size() <= width) {
        for (const std::string& g : glyphs) out += g;
        return out;
    }
    if (width == 0) return out;
    const std::size_t tail = (width - 1) / 2;
    const std::size_t head = width - 1 - tail;
    for (std::size_t i = 0; i < head; ++i) out += glyphs[i];
    out += '~';
    for (std::size_t i = glyphs.size() - tail; i < glyphs.size(); ++i) out += glyphs[i];
    return out;
}

// The shortest a name is made before parts of the row go instead.
constexpr std::size_t MIN_NAME_COLUMNS = 8;

// The row in `width` columns: the name shortened in the middle first, then
// the total and the CPS left out; what still does not fit is cut. Returns
// the text and the columns it takes.
std::pair<std::string, std::size_t> fitted_progress(const Progress& p, std::size_t width,
                                                    bool utf8) {
    const std::vector<std::string> name = name_glyphs(p.name, utf8);
    const ProgressParts tries[] = {
        {true, true, true}, {false, true, true}, {false, false, true}, {false, false, false}};
    for (const ProgressParts& parts : tries) {
        const std::string rest = progress_rest(p, parts);
        if (name.empty()) {
            if (rest.size() <= width) return {rest, rest.size()};
            continue;
        }
        if (rest.size() + 2 > width) continue;
        const std::size_t room = width - rest.size() - 2;
        if (room < std::min(name.size(), MIN_NAME_COLUMNS)) continue;
        const std::string shown = shortened(name, room);
        return {shown + "  " + rest, std::min(name.size(), room) + 2 + rest.size()};
    }
    // The name in what room is left, while three columns are; else the
    // figures alone, cut.
    std::string rest = progress_rest(p, tries[3]);
    if (!name.empty() && rest.size() + 2 + 3 <= width) {
        const std::size_t room = width - rest.size() - 2;
        return {shortened(name, room) + "  " + rest, std::min(name.size(), room) + 2 + rest.size()};
    }
    if (rest.size() > width) rest.resize(width);
    return {rest, rest.size()};
}

// The status line in `width` columns: runs of blanks shortened (the
// longest first), then its last fields dropped at the bars that part them,
// then cut. Attribute sequences stay where they were.
struct StatusPiece {
    bool glyph;
    std::string bytes;
};

void fit_status(std::vector<StatusPiece>& pieces, std::size_t width) {
    const auto glyphs = [&] {
        std::size_t n = 0;
        for (const StatusPiece& p : pieces) n += p.glyph ? 1 : 0;
        return n;
    };
    const auto is_blank = [](const StatusPiece& p) { return p.glyph && p.bytes == " "; };
    const auto is_bar = [](const StatusPiece& p) {
        return p.glyph && (p.bytes == "|" || p.bytes == "\xE2\x94\x82");
    };
    while (glyphs() > width) {
        // The longest run of two blanks or more loses one.
        std::size_t best_at = 0, best_len = 1;
        for (std::size_t i = 0; i < pieces.size();) {
            if (!is_blank(pieces[i])) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < pieces.size() && is_blank(pieces[j])) ++j;
            if (j - i >= best_len && j - i > 1) {
                best_at = i;
                best_len = j - i;
            }
            i = j;
        }
        if (best_len > 1) {
            pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(best_at));
            continue;
        }
        // The last field goes with the bar before it, and the blank before that.
        std::size_t bar = pieces.size();
        for (std::size_t i = pieces.size(); i-- > 0;) {
            if (is_bar(pieces[i])) {
                bar = i;
                break;
            }
        }
        if (bar < pieces.size()) {
            std::size_t from = bar;
            while (from > 0 && is_blank(pieces[from - 1])) --from;
            std::vector<StatusPiece> kept(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(from));
            for (std::size_t i = bar; i < pieces.size(); ++i) {
                if (!pieces[i].glyph) kept.push_back(pieces[i]);
            }
            pieces = std::move(kept);
            continue;
        }
        // Nothing left to shorten: the glyphs past the width go.
        std::size_t n = 0;
        std::vector<StatusPiece> kept;
        for (const StatusPiece& p : pieces) {
            if (!p.glyph || n < width) kept.push_back(p);
            if (p.glyph) ++n;
        }
        pieces = std::move(kept);
    }
}

// The 80x25 page with its window and cursor, kept exactly as the screen
// library kept it; the console fd shows it.
//
// On a terminal the window's rows are the scroll region, so the terminal
// itself scrolls them; the model decides every move and the terminal's
// cursor is put where the model says. A terminal scrolls whole rows, so a
// window narrower than the page scrolls the columns beside it too; the
// program only ever narrows the rows. At exit the texts stay: the region is
// reset and the cursor goes to the row below the last one written, with
// the status and progress rows below it cleared, so what the shell writes
// next follows the texts.
//
// In plain mode (a log, a pipe, NO_COLOR, a dumb terminal) the model is
// kept all the same, but the console gets plain lines: no escape sequence
// of any kind, a line only at "\n", and a text that a terminal would
// rewrite in place ("Offset 8192    \r", once per block) as one line when
// its wording is new, else at most one every plain interval.
class ConsoleScreen final : public Screen {
public:
    ConsoleScreen(int fd, ConsoleMode mode)
        : fd_(fd), plain_(mode.plain), utf8_(mode.utf8), now_ms_(std::move(mode.now_ms)),
          plain_interval_ms_(mode.plain_interval_ms),
          progress_row_interval_ms_(mode.progress_row_interval_ms), hold_(mode.hold) {
        columns_ = std::move(mode.columns);
        if (!now_ms_) now_ms_ = console_monotonic_ms;
        restore_id_ = add_restore_action([this] { restore_console(); });
    }

    ~ConsoleScreen() override {
        remove_restore_action(restore_id_);
        restore_console();
    }

    ConsoleScreen(const ConsoleScreen&) = delete;
    ConsoleScreen& operator=(const ConsoleScreen&) = delete;

    // A host console always shows colour.
    bool detect_adapter() override { return false; }

    void clear_window() override {
        out_.clear();
        const bool full_width = left_ == 0 && right_ == SCREEN_COLUMNS - 1;
        if (!plain_) {
            if (full_width && top_ == 0 && bottom_ == SCREEN_ROWS - 1) push_into_scrollback();
            for (int row = top_; row <= bottom_; ++row) {
                append_position(out_, {row, left_});
                if (full_width) {
                    out_ += "\033[2K";
                } else {
                    out_.append(static_cast<std::size_t>(right_ - left_ + 1), ' ');
                }
            }
        }
        // Beside a narrow window the row keeps its text.
        if (full_width) {
            for (int row = top_; row <= bottom_; ++row) used(row) = false;
        }
        cur_ = {top_, left_};
        sync();
        emit();
    }

    void write(std::string_view text) override {
        out_.clear();
        move_into_window();
        split_text(text, utf8_, [this](Piece piece, std::string_view bytes) {
            switch (piece) {
                case Piece::attribute: attribute(bytes); break;
                case Piece::carriage_return: carriage_return(); break;
                case Piece::line_end: line_end(); break;
                case Piece::glyph: put_glyph(bytes); break;
            }
        });
        // The terminal's cursor shows where the next text goes.
        if (!plain_ && !synced_) sync();
        emit();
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
        if (!plain_) {
            out_.clear();
            set_scroll_region();
            emit();
        }
    }

    CursorPos cursor() override { return cur_; }

    void set_cursor(CursorPos pos) override {
        cur_ = {clamp(pos.row, 0, SCREEN_ROWS - 1), clamp(pos.column, 0, SCREEN_COLUMNS - 1)};
        out_.clear();
        sync();
        emit();
    }

    // The BIOS shapes map onto the terminal's own: the normal underline
    // shapes give the terminal's default cursor, a tall one a block, and
    // the hide bit (20h in the start line) hides it.
    void set_cursor_shape(int start_line, int end_line) override {
        if (plain_) return;
        out_.clear();
        if (start_line & 0x20) {
            out_ += "\033[?25l";
        } else {
            out_ += "\033[?25h";
            bool block = end_line - start_line >= 3;
            out_ += block ? "\033[2 q" : "\033[0 q";
            shape_changed_ = block;
        }
        emit();
    }

    // On a terminal the line goes on row 23, cut to the page's width, and
    // the cursor comes back to where it was; the text's own line end is not
    // sent there, because a line feed on the last row of a short terminal
    // would scroll it. A plain stream gets it as a line of its own, before
    // any line still waiting for its end.
    void write_status(std::string_view text) override {
        std::vector<StatusPiece> pieces;
        split_text(text, utf8_, [&](Piece piece, std::string_view bytes) {
            if (piece == Piece::glyph) {
                pieces.push_back({true, std::string(bytes)});
            } else if (piece == Piece::attribute && !plain_) {
                pieces.push_back({false, std::string(bytes)});
            }
        });
        // A terminal narrower than the page gets the line fitted to it.
        fit_status(pieces, plain_ ? SCREEN_COLUMNS : static_cast<std::size_t>(columns()));
        std::string line;
        for (const StatusPiece& p : pieces) line += p.bytes;
        out_.clear();
        if (plain_) {
            out_ += line;
            out_ += '\n';
        } else {
            append_position(out_, {STATUS_ROW, 0});
            out_ += line;
            put_back_attributes();
            sync();
        }
        emit();
    }

    void flush() override {
        if (!held_.empty()) write_all(fd_, held_);
        held_.clear();
    }

    void finish() override {
        // The texts stay on a terminal; the restore action at exit puts the
        // cursor below them. A plain stream lets out a line still waiting.
        out_.clear();
        if (plain_) end_plain_line();
        emit();
    }

    // A new file (another total, or a position that went back) and the end
    // of one are shown at once, anything else at most once an interval.
    void progress(const Progress& p) override {
        const std::int64_t done = p.done;
        const std::int64_t total = p.total;
        const std::int64_t now = now_ms_();
        const bool fresh = !progress_shown_ || total != progress_total_ || done < progress_done_ ||
                           (total > 0 && done >= total && progress_done_ < total) ||
                           p.stage != progress_stage_ || p.name != progress_name_;
        const std::int64_t interval = plain_ ? plain_interval_ms_ : progress_row_interval_ms_;
        if (!fresh && now - progress_ms_ < interval) return;
        progress_shown_ = true;
        progress_total_ = total;
        progress_done_ = done;
        progress_ms_ = now;
        progress_stage_ = p.stage;
        progress_name_ = p.name;

        out_.clear();
        if (plain_) {
            const std::vector<std::string> name = name_glyphs(p.name, utf8_);
            out_ += name.empty() ? progress_rest(p) : shortened(name, name.size()) + "  " + progress_rest(p);
            out_ += '\n';
        } else {
            // One column short of the terminal, which may be narrower than
            // the page.
            const std::size_t width = std::min<std::size_t>(
                PROGRESS_COLUMNS, static_cast<std::size_t>(columns() - 1));
            auto [text, used] = fitted_progress(p, width, utf8_);
            text.append(width - std::min(used, width), ' ');  // over whatever stood there
            append_position(out_, {PROGRESS_ROW, 0});
            out_ += "\033[0m";
            out_ += text;
            put_back_attributes();
            sync();
        }
        emit();
    }

private:
    static int clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

    // The terminal's width, at most the page's; a console that cannot say
    // is taken as wide as the page. Read each time: a window may be resized.
    int columns() const {
        int wide = 0;
        if (columns_) {
            wide = columns_();
        } else {
            int tall = 0;
            if (!console_size(fd_, tall, wide)) wide = 0;
        }
        return wide <= 1 ? SCREEN_COLUMNS : std::min(wide, SCREEN_COLUMNS);
    }

    // Whether a row of the page holds text.
    bool& used(int row) { return row_used_[static_cast<std::size_t>(row)]; }

    void move_into_window() {
        CursorPos in{clamp(cur_.row, top_, bottom_), clamp(cur_.column, left_, right_)};
        if (in.row != cur_.row || in.column != cur_.column) {
            cur_ = in;
            synced_ = false;
        }
    }

    // Puts the terminal's cursor where the model's is.
    void sync() {
        if (!plain_) append_position(out_, cur_);
        synced_ = true;
    }

    void set_scroll_region() {
        out_ += "\033[" + std::to_string(top_ + 1) + ';' + std::to_string(bottom_ + 1) + 'r';
        region_set_ = true;
        synced_ = false;  // setting the region homes the terminal's cursor
    }

    // Clearing the whole page scrolls what the terminal showed up into its
    // scrollback instead of erasing it: the user's last commands and their
    // output are still there to scroll back to. One line feed per row of
    // the real terminal, which may be taller than the page.
    void push_into_scrollback() {
        int rows = SCREEN_ROWS;
        int tall = 0;
        int wide = 0;
        if (console_size(fd_, tall, wide)) {
            rows = std::min<int>(std::max<int>(tall, SCREEN_ROWS), MAX_SCROLLBACK_ROWS);
        }
        out_ += "\033[0m\033[r\033[999;1H";  // default colours for the new rows; the last row
        out_.append(static_cast<std::size_t>(rows), '\n');
        attributes_.clear();
        region_set_ = false;  // the whole terminal, which may be taller than the page
        synced_ = false;
    }

    void attribute(std::string_view sequence) {
        if (plain_) return;
        out_.append(sequence);  // takes no columns
        if (resets_attributes(sequence) ||
            attributes_.size() + sequence.size() > ATTRIBUTE_STATE_LIMIT) {
            attributes_.assign(sequence);
        } else {
            attributes_.append(sequence);
        }
    }

    // The status and progress rows set their own colours; the window's text
    // goes on in the colours its own sequences chose.
    void put_back_attributes() { out_ += attributes_.empty() ? "\033[0m" : attributes_; }

    void put_glyph(std::string_view glyph) {
        if (plain_) {
            if (line_.size() >= PLAIN_LINE_LIMIT) end_plain_line();
            line_.append(glyph);
        } else {
            if (!synced_) sync();
            out_.append(glyph);
        }
        used(cur_.row) = true;
        if (cur_.column < right_) {
            ++cur_.column;
        } else {
            cur_.column = left_;
            next_row(false);
        }
    }

    void carriage_return() {
        cur_.column = left_;
        if (plain_) {
            rewritten_text();
        } else if (synced_ && left_ == 0) {
            out_ += '\r';
        } else {
            synced_ = false;
        }
    }

    void line_end() {
        cur_.column = left_;
        if (plain_) {
            out_ += line_;
            out_ += '\n';
            line_.clear();
            last_wording_.reset();  // the next rewritten text starts a new kind
        }
        next_row(true);
    }

    // Plain mode: the line waiting is about to be written over in place.
    // It goes out as a line, without the blanks that padded it over an
    // older one, when its wording is new or the interval has passed.
    void rewritten_text() {
        std::string text = trimmed(line_);
        line_.clear();
        if (text.empty()) return;
        std::string kind = wording(text);
        const std::int64_t now = now_ms_();
        if (last_wording_ && *last_wording_ == kind && now - rewritten_ms_ < plain_interval_ms_) {
            return;
        }
        out_ += text;
        out_ += '\n';
        last_wording_ = std::move(kind);
        rewritten_ms_ = now;
    }

    void end_plain_line() {
        if (line_.empty()) return;
        out_ += line_;
        out_ += '\n';
        line_.clear();
    }

    // Moves the model to the next window row, scrolling at the bottom. On a
    // terminal the scroll is a line feed on the region's last row.
    // `line_feed` is set for a "\n" of the text; a wrap comes here too, with
    // the terminal's cursor still on the row just filled.
    void next_row(bool line_feed) {
        if (cur_.row < bottom_) {
            ++cur_.row;
            if (!plain_ && line_feed && synced_ && left_ == 0) {
                out_ += "\r\n";
            } else {
                synced_ = false;
            }
            return;
        }
        for (int row = top_; row < bottom_; ++row) {
            used(row) = used(row + 1);
        }
        used(bottom_) = false;
        if (plain_) return;
        if (!region_set_) set_scroll_region();
        if (!synced_) append_position(out_, {bottom_, left_});
        out_ += '\n';
        synced_ = false;
        if (left_ == 0) {
            out_ += '\r';
            synced_ = true;
        }
    }

    // At exit, and when the screen goes away.
    void restore_console() {
        out_.clear();
        if (plain_) {
            end_plain_line();
        } else {
            out_ += "\033[0m\033[r";
            leave_cursor_below_texts();
            out_ += "\033[?25h";
            if (shape_changed_) out_ += "\033[0 q";
        }
        emit();
        flush();
    }

    // Resetting the region homed the cursor. It goes to the first column of
    // the row below the last row written, and the rest of the terminal is
    // cleared (the window's empty rows, the status and progress rows), so
    // that nothing of ours stands beside what the shell writes next. A page
    // that got no text at all is not ours to clear.
    void leave_cursor_below_texts() {
        int last = -1;
        for (int row = 0; row < SCREEN_ROWS; ++row) {
            if (used(row)) last = row;
        }
        if (last < 0) {
            append_position(out_, cur_);
            return;
        }
        if (last + 1 < SCREEN_ROWS) {
            append_position(out_, {last + 1, 0});
        } else {
            append_position(out_, {SCREEN_ROWS - 1, 0});
            out_ += "\r\n";  // the full region: the page moves up a row
        }
        out_ += "\033[J";
    }

    // One call's output goes out, or joins what is held.
    void emit() {
        if (out_.empty()) return;
        if (!hold_) {
            write_all(fd_, out_);
            out_.clear();
            return;
        }
        if (held_.empty()) held_since_ms_ = now_ms_();
        held_ += out_;
        out_.clear();
        if (held_.size() >= CONSOLE_HOLD_BYTES || now_ms_() - held_since_ms_ >= CONSOLE_HOLD_MS) {
            flush();
        }
    }

    int fd_;
    bool plain_;
    bool utf8_;
    std::function<std::int64_t()> now_ms_;
    std::function<int()> columns_;
    std::int64_t plain_interval_ms_;
    std::int64_t progress_row_interval_ms_;
    int left_ = 0;
    int top_ = 0;
    int right_ = SCREEN_COLUMNS - 1;
    int bottom_ = SCREEN_ROWS - 1;
    CursorPos cur_{0, 0};
    bool synced_ = false;      // the terminal's cursor stands at cur_
    bool region_set_ = false;  // the terminal's scroll region is the window's rows
    bool shape_changed_ = false;
    std::array<bool, SCREEN_ROWS> row_used_{};  // rows of the page that hold text
    std::string attributes_;  // the attribute sequences in force for the window's text
    int restore_id_ = 0;
    std::string out_;   // one call's output, written at once
    bool hold_ = false;
    std::string held_;  // calls' output not yet written (hold mode)
    std::int64_t held_since_ms_ = 0;

    // Plain mode.
    std::string line_;  // the line so far, waiting for its end
    std::optional<std::string> last_wording_;  // of the last rewritten text let out
    std::int64_t rewritten_ms_ = 0;

    bool progress_shown_ = false;
    ProgressStage progress_stage_ = ProgressStage::moving;
    std::string progress_name_;
    std::int64_t progress_total_ = 0;
    std::int64_t progress_done_ = 0;
    std::int64_t progress_ms_ = 0;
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
    return make_console_screen(console_fd, console_mode_for(console_fd));
}

std::unique_ptr<Screen> make_console_screen(int console_fd, ConsoleMode mode) {
    return std::make_unique<ConsoleScreen>(console_fd, std::move(mode));
}

bool locale_is_utf8() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        std::string v(value);
        std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) {
            return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        });
        return v.find("utf-8") != std::string::npos || v.find("utf8") != std::string::npos;
    }
    return false;
}

ConsoleMode console_mode_for(int console_fd) {
    ConsoleMode mode;
    const char* no_color = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    mode.plain = !console_takes_sequences(console_fd) || (no_color != nullptr && *no_color != '\0') ||
                 (term != nullptr && std::strcmp(term, "dumb") == 0);
    mode.utf8 = locale_is_utf8();
    return mode;
}

}  // namespace qtrak
