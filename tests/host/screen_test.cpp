#include "host/screen.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/exit.h"
#include "session/run.h"
#include "support/pty.h"
#include "support/recording_screen.h"

namespace qtrak {
namespace {

// Just enough of a VT100 to replay what the console screen sends to a
// terminal: printable characters with the pending wrap at the last column,
// CR, LF scrolling the region at its bottom margin (rows scrolled off the
// top of the screen go to the scrollback), CUP, DECSTBM (which homes the
// cursor), EL 2, ED 0, and SGR / cursor-style sequences that change nothing
// here. Anything else is noted as unexpected, and so is everything a real
// terminal could take as a command: C0 and C1 controls (raw, or as UTF-8
// on a UTF-8 terminal) and, on a UTF-8 terminal, bytes that are not UTF-8.
class MiniTerminal {
public:
    static constexpr int ROWS = SCREEN_ROWS;
    static constexpr int COLS = SCREEN_COLUMNS;

    explicit MiniTerminal(bool utf8 = false)
        : utf8_(utf8), grid_(ROWS, std::vector<std::string>(COLS, " ")) {}

    void feed(std::string_view bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const auto c = static_cast<unsigned char>(bytes[i]);
            if (c == 0x1B) {
                i = escape(bytes, i);
            } else if (c == '\r') {
                col_ = 0;
                wrap_ = false;
            } else if (c == '\n') {
                line_feed();
            } else if (c < 0x20 || c == 0x7F || (!utf8_ && c >= 0x80 && c <= 0x9F)) {
                unexpected_.push_back("control " + std::to_string(c));
            } else if (utf8_ && c >= 0x80) {
                std::size_t n = character_length(bytes, i);
                if (n == 0) {
                    unexpected_.push_back("not UTF-8 at " + std::to_string(c));
                } else {
                    put(bytes.substr(i, n));
                    i += n - 1;
                }
            } else {
                put(bytes.substr(i, 1));
            }
        }
    }

    // A row with its trailing blanks taken off.
    std::string row(int r) const {
        std::string s;
        for (const std::string& cell : grid_[static_cast<std::size_t>(r)]) s += cell;
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
    CursorPos cursor() const { return {row_, col_}; }
    int top() const { return top_; }
    int bottom() const { return bottom_; }
    const std::vector<std::string>& scrollback() const { return scrollback_; }
    const std::vector<std::string>& unexpected() const { return unexpected_; }

private:
    // The length of the UTF-8 character at b[i], or 0 when it is none or
    // is a C1 control (which a terminal would obey).
    static std::size_t character_length(std::string_view b, std::size_t i) {
        const auto lead = static_cast<unsigned char>(b[i]);
        std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (n == 0 || lead > 0xF4 || i + n > b.size()) return 0;
        std::uint32_t cp = lead & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto cont = static_cast<unsigned char>(b[i + k]);
            if ((cont & 0xC0) != 0x80) return 0;
            cp = cp << 6 | (cont & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        if (cp <= 0x9F) return 0;
        return n;
    }

    void put(std::string_view glyph) {
        if (wrap_) {
            col_ = 0;
            line_feed();
        }
        grid_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(col_)] = std::string(glyph);
        if (col_ == COLS - 1) {
            wrap_ = true;
        } else {
            ++col_;
        }
    }

    void line_feed() {
        wrap_ = false;
        if (row_ == bottom_) {
            if (top_ == 0) scrollback_.push_back(row(0));
            for (int r = top_; r < bottom_; ++r) {
                grid_[static_cast<std::size_t>(r)] = grid_[static_cast<std::size_t>(r + 1)];
            }
            grid_[static_cast<std::size_t>(bottom_)] = blank_row();
        } else if (row_ < ROWS - 1) {
            ++row_;
        }
    }

    static std::vector<std::string> blank_row() { return std::vector<std::string>(COLS, " "); }

    std::size_t escape(std::string_view b, std::size_t i) {
        if (i + 1 >= b.size() || b[i + 1] != '[') {
            unexpected_.push_back(std::string(b.substr(i, 2)));
            return i + 1;
        }
        std::size_t j = i + 2;
        std::string params;
        std::string inter;
        while (j < b.size() && b[j] >= 0x30 && b[j] <= 0x3F) params += b[j++];
        while (j < b.size() && b[j] >= 0x20 && b[j] <= 0x2F) inter += b[j++];
        if (j >= b.size()) {
            unexpected_.push_back("cut " + params);
            return b.size();
        }
        char final_byte = b[j];
        std::vector<int> n;
        if (!params.empty() && params[0] != '?') {
            std::size_t p = 0;
            while (p <= params.size()) {
                std::size_t q = params.find(';', p);
                if (q == std::string::npos) q = params.size();
                n.push_back(q > p ? std::atoi(params.substr(p, q - p).c_str()) : 0);
                p = q + 1;
            }
        }
        auto arg = [&](std::size_t k, int dflt) {
            return k < n.size() && n[k] > 0 ? n[k] : dflt;
        };
        wrap_ = false;
        if (final_byte == 'H' && inter.empty()) {
            row_ = std::min(arg(0, 1), ROWS) - 1;
            col_ = std::min(arg(1, 1), COLS) - 1;
        } else if (final_byte == 'r' && inter.empty()) {
            top_ = arg(0, 1) - 1;
            bottom_ = arg(1, ROWS) - 1;
            row_ = 0;
            col_ = 0;
        } else if (final_byte == 'K' && params == "2") {
            grid_[static_cast<std::size_t>(row_)] = blank_row();
        } else if (final_byte == 'J' && (params.empty() || params == "0")) {
            for (int c = col_; c < COLS; ++c) {
                grid_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(c)] = " ";
            }
            for (int r = row_ + 1; r < ROWS; ++r) grid_[static_cast<std::size_t>(r)] = blank_row();
        } else if (final_byte == 'm' || (final_byte == 'q' && inter == " ") ||
                   (params == "?25" && (final_byte == 'h' || final_byte == 'l'))) {
            // attributes and cursor looks: nothing on the grid
        } else {
            unexpected_.push_back(std::string(b.substr(i, j - i + 1)));
        }
        return j;
    }

    bool utf8_;
    std::vector<std::vector<std::string>> grid_;
    int row_ = 0;
    int col_ = 0;
    bool wrap_ = false;
    int top_ = 0;
    int bottom_ = ROWS - 1;
    std::vector<std::string> scrollback_;
    std::vector<std::string> unexpected_;
};

using test::Pty;

// What arrives at the reading end, until it stays quiet for `quiet_ms`
// (a pipe has it all at once; a pty hands it over a moment later).
std::string drain(int fd, int quiet_ms = 0) { return test::read_until_quiet(fd, quiet_ms); }

// A pipe for a screen to write to, its ends closed when it goes.
struct Pipe {
    Pipe() { ok = ::pipe(fds) == 0; }
    ~Pipe() {
        close_writer();
        if (fds[0] >= 0) ::close(fds[0]);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int reader() const { return fds[0]; }
    int writer() const { return fds[1]; }
    // The end of what was written: a drain then reads it all and stops.
    void close_writer() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }

    int fds[2] = {-1, -1};
    bool ok = false;
};

// A console mode whose clock is `*now`, in milliseconds.
ConsoleMode mode_for_test(bool plain, bool utf8, const std::int64_t* now) {
    ConsoleMode mode;
    mode.plain = plain;
    mode.utf8 = utf8;
    mode.now_ms = [now] { return *now; };
    return mode;
}

// A console screen on a raw pty, driven as a terminal whatever the
// environment says, its output replayed on a MiniTerminal.
class TerminalScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        ASSERT_TRUE(pty_.make_raw());
        screen_ = make_console_screen(pty_.slave(), mode_for_test(false, false, &now_));
    }
    // A new screen on a fresh terminal; what the old screen sent when it
    // went is not replayed on it.
    void reopen(bool utf8) {
        screen_.reset();
        pump();
        term_ = MiniTerminal(utf8);
        raw_.clear();
        screen_ = make_console_screen(pty_.slave(), mode_for_test(false, utf8, &now_));
    }
    void TearDown() override { screen_.reset(); }
    // What the start-up shows: the banner, the caller's line below it and
    // the status line, the window narrowed after each.
    void start_up() {
        screen_->clear_window();
        screen_->write("\033[0;1;33mq\033[5;35mTRAK\033[0;1m: \033[0;32mqTRAK Protocol Driver "
                       "\033[1;37mv1.0 ");
        screen_->write("\n\033[0m");
        screen_->set_window(0, 4, 79, 21);
        screen_->write("\033[0;1;33mCaller \033[37m: Jane Doe\n\033[0m");
        screen_->set_window(0, 6, 79, 21);
        screen_->write_status("\x1b[0;30;47m COM1         |  Connect Rate 19200\x1b[0m\n");
    }
    // Replays everything sent so far: a marker written behind it comes out
    // of the pty after it, so the wait ends exactly when all has arrived.
    void pump() {
        static const std::string MARK = "\033_sync\033\\";
        ASSERT_EQ(::write(pty_.slave(), MARK.data(), MARK.size()), static_cast<ssize_t>(MARK.size()));
        std::string got;
        std::time_t give_up = std::time(nullptr) + 30;
        while (got.find(MARK) == std::string::npos && std::time(nullptr) < give_up) {
            got += pty_.receive(50);
        }
        std::size_t at = got.find(MARK);
        ASSERT_NE(at, std::string::npos);
        got.erase(at, MARK.size());
        raw_ += got;
        term_.feed(got);
    }
    void expect_cursors_agree() {
        pump();
        CursorPos model = screen_->cursor();
        EXPECT_EQ(term_.cursor().row, model.row);
        EXPECT_EQ(term_.cursor().column, model.column);
        EXPECT_TRUE(term_.unexpected().empty()) << term_.unexpected().front();
    }

    Pty pty_{Pty::Master::blocking, Pty::Slave::opened};
    std::int64_t now_ = 0;
    std::unique_ptr<Screen> screen_;
    MiniTerminal term_;
    std::string raw_;
};

// One cursor-rule case: the window, where the cursor stands, the text, and
// where the cursor must end up.
struct CursorCase {
    const char* what;
    int left, top, right, bottom;
    CursorPos start;
    std::string text;
    CursorPos end;
};

const std::vector<CursorCase>& cursor_cases() {
    static const std::vector<CursorCase> cases = {
        {"outside above: moved to the window's top row", 0, 4, 79, 21, {1, 0}, "abc", {4, 3}},
        {"outside below: moved to the window's bottom row", 0, 4, 79, 21, {23, 7}, "ab", {21, 9}},
        {"wraps after column 79", 0, 4, 79, 21, {4, 78}, "abc", {5, 1}},
        {"wrap on the bottom row scrolls", 0, 4, 79, 21, {21, 78}, "abc", {21, 1}},
        {"\\r returns to the first column", 0, 4, 79, 21, {10, 5}, "ab\r", {10, 0}},
        {"\\n starts the next row at its first column", 0, 4, 79, 21, {10, 5}, "ab\n", {11, 0}},
        {"\\n on the bottom row scrolls", 0, 4, 79, 21, {21, 5}, "\n", {21, 0}},
        {"a full row then \\n leaves a blank row", 0, 4, 79, 21, {4, 0},
         std::string(80, 'a') + "\n", {6, 0}},
        {"attribute sequences take no columns", 0, 4, 79, 21, {10, 0},
         "\033[0;1;33mab\033[5;35m\033[0m", {10, 2}},
        {"narrow window wraps at its own right column", 10, 5, 19, 8, {5, 18}, "abc", {6, 11}},
        {"narrow window: nearest row and column", 10, 5, 19, 8, {0, 0}, "x", {5, 11}},
        {"narrow window: bottom right corner scrolls", 10, 5, 19, 8, {20, 30}, "x", {8, 10}},
    };
    return cases;
}

TEST(ConsoleScreenModel, CursorFollowsTheWindowRules) {
    Pipe pipe;
    ASSERT_TRUE(pipe.ok);
    for (const CursorCase& c : cursor_cases()) {
        auto s = make_console_screen(pipe.writer());
        s->set_window(c.left, c.top, c.right, c.bottom);
        s->set_cursor(c.start);
        s->write(c.text);
        EXPECT_EQ(s->cursor().row, c.end.row) << c.what;
        EXPECT_EQ(s->cursor().column, c.end.column) << c.what;
        drain(pipe.reader());
    }
}

TEST(ConsoleScreenModel, WindowThatDoesNotFitThePageIsRefused) {
    Pipe pipe;
    ASSERT_TRUE(pipe.ok);
    auto s = make_console_screen(pipe.writer());
    s->set_window(0, 4, 79, 21);
    s->set_window(0, 10, 79, 5);   // top below bottom
    s->set_window(0, 4, 80, 21);   // past the last column
    s->set_window(-1, 4, 79, 21);
    s->set_cursor({1, 0});
    s->write("a");
    EXPECT_EQ(s->cursor().row, 4);
    EXPECT_EQ(s->cursor().column, 1);
    s.reset();
}

// A pipe is never a terminal: the plain stream whatever the environment.
TEST(ConsoleScreenPlain, TextsGoOutAsPlainLinesWithoutAnyEscapeSequence) {
    Pipe pipe;
    ASSERT_TRUE(pipe.ok);
    {
        auto s = make_console_screen(pipe.writer());
        s->clear_window();
        s->write("\033[0;1;33mq\033[5;35mTRAK\033[0;1m: ");
        s->write("\n\033[0m");
        s->set_window(0, 4, 79, 21);
        s->set_cursor({1, 0});
        s->write("a\rb\n");
        s->write(std::string(85, 'x'));
        s->write_status("\x1b[0;30;47m COM1 \xb3 x\x1b[0m\n");
        s->set_cursor_shape(6, 7);
    }
    pipe.close_writer();
    // The text "\r" would overwrite is a line of its own; the status line
    // goes out before the line still waiting for its end, and that one at
    // the end. B3h is no UTF-8 and no ASCII: '?' on any console.
    EXPECT_EQ(drain(pipe.reader()), "qTRAK: \na\nb\n COM1 ? x\n" + std::string(85, 'x') + "\n");
}

TEST(ConsoleScreenPlain, ForeignControlBytesAreShownAsQuestionMarks) {
    Pipe pipe;
    ASSERT_TRUE(pipe.ok);
    {
        auto s = make_console_screen(pipe.writer());
        // As a name from the line might carry them: a title change, a
        // screen clear, a bell, a cut sequence at the end.
        s->write("a\033]0;x\007b\033[2Jc\033[1");
    }
    pipe.close_writer();
    EXPECT_EQ(drain(pipe.reader()), "a?]0;x?b?[2Jc?[1\n");
}

TEST_F(TerminalScreenTest, StartUpLayoutKeepsBannerCallerAndStatusLine) {
    start_up();
    for (int i = 1; i <= 30; ++i) screen_->write("line " + std::to_string(i) + "\n");
    expect_cursors_agree();

    EXPECT_EQ(term_.row(0), "qTRAK: qTRAK Protocol Driver v1.0");
    for (int r : {1, 2, 3, 5, 22, 24}) EXPECT_EQ(term_.row(r), "") << "row " << r;
    EXPECT_EQ(term_.row(4), "Caller : Jane Doe");
    EXPECT_EQ(term_.row(23), " COM1         |  Connect Rate 19200");
    // 30 lines through rows 6-21: the last 15 above the empty bottom row.
    for (int r = 6; r <= 20; ++r) {
        EXPECT_EQ(term_.row(r), "line " + std::to_string(r + 10)) << "row " << r;
    }
    EXPECT_EQ(term_.row(21), "");
    EXPECT_EQ(term_.top(), 6);
    EXPECT_EQ(term_.bottom(), 21);
}

TEST_F(TerminalScreenTest, TerminalCursorMatchesTheModelInEveryCase) {
    for (const CursorCase& c : cursor_cases()) {
        reopen(false);
        screen_->clear_window();
        screen_->set_window(c.left, c.top, c.right, c.bottom);
        screen_->set_cursor(c.start);
        screen_->write(c.text);
        pump();
        EXPECT_EQ(term_.cursor().row, c.end.row) << c.what;
        EXPECT_EQ(term_.cursor().column, c.end.column) << c.what;
        EXPECT_TRUE(term_.unexpected().empty()) << c.what;
    }
}

// Where text lands on a real terminal: a fresh screen, cleared or not,
// the window (rows `top` to 21, all columns), texts written each at a
// cursor or where the last one ended, and the rows and raw bytes the
// terminal must then show.
struct PlacementCase {
    const char* what;
    bool clear;
    int top;
    std::vector<std::pair<std::optional<CursorPos>, std::string>> writes;
    std::vector<std::pair<int, std::string>> rows;
    std::vector<std::string> raw_has;  // byte strings the terminal was sent
};

TEST_F(TerminalScreenTest, TextLandsWhereTheModelSays) {
    const PlacementCase cases[] = {
        // The bottom-row wrap scrolls rows 4-21 up by one: the 80 x of row
        // 4 are gone, the 5 of row 5 moved up, nothing above the window
        // moved.
        {"wrap and scroll",
         true,
         4,
         {{CursorPos{4, 0}, std::string(85, 'x')}, {CursorPos{21, 75}, "ABCDEFGH"}},
         {{3, ""}, {4, std::string(5, 'x')}, {20, std::string(75, ' ') + "ABCDE"}, {21, "FGH"}},
         {}},
        {"carriage return overwrites from the window's first column",
         false,
         4,
         {{std::nullopt, "Receiving 1000\rSent"}},
         {{4, "Sentiving 1000"}},
         {}},
        {"a cursor outside the window is moved in",
         false,
         6,
         {{CursorPos{1, 40}, "A"}, {CursorPos{24, 10}, "B"}},
         {{1, ""}, {6, std::string(40, ' ') + "A"}, {21, std::string(10, ' ') + "B"}, {24, ""}},
         {}},
        {"attribute sequences reach the terminal and take no columns",
         false,
         4,
         {{std::nullopt, "\033[0;1;33mab\033[5;35mcd\033[0m"}},
         {{4, "abcd"}},
         {"\033[0;1;33m", "ab\033[5;35mcd\033[0m"}},
    };
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.what);
        reopen(false);
        if (c.clear) screen_->clear_window();
        screen_->set_window(0, c.top, 79, 21);
        for (const auto& [at, text] : c.writes) {
            if (at) screen_->set_cursor(*at);
            screen_->write(text);
        }
        expect_cursors_agree();
        for (const auto& [row, text] : c.rows) EXPECT_EQ(term_.row(row), text) << "row " << row;
        for (const std::string& bytes : c.raw_has) EXPECT_NE(raw_.find(bytes), std::string::npos);
    }
}

TEST_F(TerminalScreenTest, ForeignSequencesNeverReachTheTerminal) {
    screen_->set_window(0, 4, 79, 21);
    screen_->write("Getting a\033]0;owned\007b\033[2J\033[6n");
    expect_cursors_agree();
    EXPECT_EQ(term_.row(4), "Getting a?]0;owned?b?[2J?[6n");
    EXPECT_EQ(raw_.find("\033]"), std::string::npos);
    EXPECT_EQ(raw_.find("\033[2J"), std::string::npos);
    EXPECT_EQ(raw_.find("\033[6n"), std::string::npos);
}

TEST_F(TerminalScreenTest, ClearWindowClearsOnlyTheWindowRows) {
    for (int r = 0; r < SCREEN_ROWS - 1; ++r) screen_->write("row " + std::to_string(r) + "\n");
    screen_->set_window(0, 4, 79, 21);
    screen_->clear_window();
    expect_cursors_agree();
    for (int r = 4; r <= 21; ++r) EXPECT_EQ(term_.row(r), "") << "row " << r;
    EXPECT_EQ(term_.row(3), "row 3");
    EXPECT_EQ(term_.row(22), "row 22");
    EXPECT_EQ(screen_->cursor().row, 4);
    EXPECT_EQ(screen_->cursor().column, 0);
}

TEST_F(TerminalScreenTest, ExitRestoresScrollRegionCursorAndShape) {
    screen_->set_window(0, 6, 79, 21);
    screen_->set_cursor_shape(0, 7);  // a block
    screen_->set_cursor_shape(0x20, 0);  // hidden
    screen_->write("x");
    pump();
    ASSERT_EQ(term_.top(), 6);
    run_restore_actions();
    pump();
    EXPECT_EQ(term_.top(), 0);
    EXPECT_EQ(term_.bottom(), SCREEN_ROWS - 1);
    // The cursor goes below the text, not to the home that resetting the
    // region jumps to, nor beside the text.
    EXPECT_EQ(term_.cursor().row, 7);
    EXPECT_EQ(term_.cursor().column, 0);
    EXPECT_EQ(term_.row(6), "x");
    std::size_t reset = raw_.rfind("\033[0m\033[r");
    ASSERT_NE(reset, std::string::npos);
    std::string tail = raw_.substr(reset);
    EXPECT_NE(tail.find("\033[?25h"), std::string::npos);
    EXPECT_NE(tail.find("\033[0 q"), std::string::npos);
}

TEST_F(TerminalScreenTest, StatusLineGoesToRow23AndTheCursorComesBack) {
    screen_->set_window(0, 4, 79, 21);
    screen_->write("abc");
    screen_->write_status("\x1b[0;30;47m COM2 \x1b[0m\n");
    screen_->write("d");
    expect_cursors_agree();
    EXPECT_EQ(term_.row(23), " COM2");
    EXPECT_EQ(term_.row(24), "");
    EXPECT_EQ(term_.row(4), "abcd");
}

// ---- what a text may show: a name from the line never commands the console ----

struct FilterCase {
    const char* what;
    std::string text;   // as a name from the line might hold it
    bool utf8;          // the console decodes UTF-8
    std::string shown;  // what reaches the console
};

const std::vector<FilterCase>& filter_cases() {
    static const std::vector<FilterCase> cases = {
        {"ASCII", "A.ZIP", false, "A.ZIP"},
        {"ASCII on UTF-8", "A.ZIP", true, "A.ZIP"},
        {"Latin-1 byte, console not UTF-8", "CAF\xC9.TXT", false, "CAF?.TXT"},
        {"Latin-1 byte is not UTF-8", "CAF\xC9.TXT", true, "CAF?.TXT"},
        {"UTF-8 e acute", "CAF\xC3\xA9", true, "CAF\xC3\xA9"},
        {"UTF-8 e acute, console not UTF-8", "CAF\xC3\xA9", false, "CAF??"},
        {"U+009B, the 8-bit CSI, as UTF-8 C2 9B", "a\xC2\x9B" "2Jb", true, "a?2Jb"},
        {"C2 9B, console not UTF-8", "a\xC2\x9B" "2Jb", false, "a??2Jb"},
        {"U+0085 NEL", "a\xC2\x85" "b", true, "a?b"},
        {"U+00A0, first after the C1 block", "a\xC2\xA0" "b", true, "a\xC2\xA0" "b"},
        {"raw 9Bh on UTF-8", "a\x9B" "2Jb", true, "a?2Jb"},
        {"raw 9Bh, console not UTF-8", "a\x9B" "2Jb", false, "a?2Jb"},
        {"box drawing E2 94 82", "\xE2\x94\x82 x", true, "\xE2\x94\x82 x"},
        {"four bytes, U+1F600", "\xF0\x9F\x98\x80!", true, "\xF0\x9F\x98\x80!"},
        {"overlong C0 80", "a\xC0\x80" "b", true, "a??b"},
        {"overlong E0 80 AF", "a\xE0\x80\xAF" "b", true, "a???b"},
        {"overlong F0 8F BF BF", "a\xF0\x8F\xBF\xBF" "b", true, "a????b"},
        {"surrogate ED A0 80", "a\xED\xA0\x80" "b", true, "a???b"},
        {"above U+10FFFF: F4 90 80 80", "a\xF4\x90\x80\x80" "b", true, "a????b"},
        {"lead F5", "a\xF5\x80" "b", true, "a??b"},
        {"truncated E2 94 at the end", "a\xE2\x94", true, "a??"},
        {"truncated E2 94 before ASCII", "a\xE2\x94" "b", true, "a??b"},
        {"stray continuation byte", "a\x80" "b", true, "a?b"},
        {"ESC ] title sequence from a name", "a\033]0;owned\007b", true, "a?]0;owned?b"},
        {"screen clear and cursor query", "\033[2J\033[6n", true, "?[2J?[6n"},
        {"DEL and BEL", "a\x7F\x07" "b", false, "a??b"},
    };
    return cases;
}

// Columns the text takes: one a character.
int columns_of(const std::string& shown, bool utf8) {
    int n = 0;
    for (char c : shown) {
        if (!utf8 || (static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

TEST(ConsoleScreenFilter, PlainStreamShowsOnlyWhatTheConsoleCannotTakeAsACommand) {
    std::int64_t now = 0;
    for (const FilterCase& c : filter_cases()) {
        Pipe pipe;
        ASSERT_TRUE(pipe.ok);
        {
            auto s = make_console_screen(pipe.writer(), mode_for_test(true, c.utf8, &now));
            s->write("Getting " + c.text + "\n");
        }
        pipe.close_writer();
        EXPECT_EQ(drain(pipe.reader()), "Getting " + c.shown + "\n") << c.what;
    }
}

TEST_F(TerminalScreenTest, TerminalGetsOnlyCharactersAndEachTakesOneColumn) {
    for (const FilterCase& c : filter_cases()) {
        reopen(c.utf8);
        screen_->set_window(0, 4, 79, 21);
        screen_->write(c.text);
        pump();
        EXPECT_EQ(term_.row(4), c.shown) << c.what;
        EXPECT_EQ(screen_->cursor().column, columns_of(c.shown, c.utf8)) << c.what;
        EXPECT_EQ(term_.cursor().column, screen_->cursor().column) << c.what;
        EXPECT_TRUE(term_.unexpected().empty()) << c.what << ": " << term_.unexpected().front();
    }
}

TEST_F(TerminalScreenTest, MultiByteCharactersWrapAtTheEightiethColumn) {
    reopen(true);
    screen_->set_window(0, 4, 79, 21);
    std::string bars;
    for (int i = 0; i < SCREEN_COLUMNS; ++i) bars += "\xE2\x94\x82";
    screen_->write(bars + "\xC3\xA9");
    expect_cursors_agree();
    EXPECT_EQ(term_.row(4), bars);
    EXPECT_EQ(term_.row(5), "\xC3\xA9");
    EXPECT_EQ(screen_->cursor().row, 5);
    EXPECT_EQ(screen_->cursor().column, 1);
}

// ---- the mode: terminal or plain, UTF-8 or not ----

// Sets an environment variable (nullptr: unsets it) for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ConsoleMode, Utf8IsTheFirstLocaleVariableSet) {
    struct Case {
        const char* lc_all;
        const char* lc_ctype;
        const char* lang;
        bool utf8;
    };
    const Case cases[] = {
        {nullptr, nullptr, "en_US.UTF-8", true},
        {nullptr, nullptr, "de_DE.utf8", true},
        {nullptr, nullptr, "C", false},
        {nullptr, nullptr, "en_US.ISO-8859-1", false},
        {nullptr, nullptr, nullptr, false},
        {"C", nullptr, "en_US.UTF-8", false},   // LC_ALL first
        {nullptr, "POSIX", "en_US.UTF-8", false},  // then LC_CTYPE
        {"", "C.UTF-8", "C", true},             // an empty one is not set
    };
    for (const Case& c : cases) {
        ScopedEnv all("LC_ALL", c.lc_all);
        ScopedEnv ctype("LC_CTYPE", c.lc_ctype);
        ScopedEnv lang("LANG", c.lang);
        EXPECT_EQ(locale_is_utf8(), c.utf8)
            << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-") << " "
            << (c.lang ? c.lang : "-");
    }
}

TEST(ConsoleMode, PlainOffATerminalWithNoColorOrOnADumbTerminal) {
    Pty pty(Pty::Master::blocking, Pty::Slave::opened);
    ASSERT_TRUE(pty.ok());
    const int tty = pty.slave();
    Pipe pipe;
    ASSERT_TRUE(pipe.ok);
    struct Case {
        const char* what;
        bool terminal;
        const char* no_color;
        const char* term;
        bool plain;
    };
    const Case cases[] = {
        {"terminal", true, nullptr, "xterm-256color", false},
        {"terminal without TERM", true, nullptr, nullptr, false},
        {"pipe", false, nullptr, "xterm", true},
        {"NO_COLOR set", true, "1", "xterm", true},
        {"NO_COLOR empty counts as unset", true, "", "xterm", false},
        {"TERM=dumb", true, nullptr, "dumb", true},
    };
    for (const Case& c : cases) {
        ScopedEnv no_color("NO_COLOR", c.no_color);
        ScopedEnv term("TERM", c.term);
        EXPECT_EQ(console_mode_for(c.terminal ? tty : pipe.writer()).plain, c.plain) << c.what;
    }
}

// ---- holding the texts until the run waits ----

// A console in hold mode writes nothing until it is flushed (the run does
// before every sleep), until enough gathers, until the oldest text has
// waited long enough, or at the end; what it writes then is exactly what
// it would have written call by call.
TEST(HeldConsoleTest, TextsWaitForAFlushTheirSizeTheirAgeOrTheEnd) {
    struct Step {
        std::int64_t at_ms;
        std::string text;   // written at at_ms; empty: flush()
        std::string out;    // on the pipe right after
    };
    const std::string big = std::string(CONSOLE_HOLD_BYTES, 'x') + "\n";
    const struct {
        const char* what;
        std::vector<Step> steps;
        std::string at_end;  // once the screen goes away
    } cases[] = {
        {"flush", {{0, "a\n", ""}, {10, "b\n", ""}, {20, "", "a\nb\n"}}, ""},
        {"size", {{0, "a\n", ""}, {1, big, "a\n" + big}}, ""},
        {"age", {{0, "a\n", ""}, {CONSOLE_HOLD_MS - 1, "b\n", ""}, {CONSOLE_HOLD_MS, "c\n", "a\nb\nc\n"}}, ""},
        {"end", {{0, "a\n", ""}, {5, "b", ""}}, "a\nb\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pipe pipe;
        ASSERT_TRUE(pipe.ok);
        std::int64_t now = 0;
        ConsoleMode mode = mode_for_test(true, false, &now);
        mode.hold = true;
        auto screen = make_console_screen(pipe.writer(), std::move(mode));
        for (const Step& step : c.steps) {
            now = step.at_ms;
            if (step.text.empty()) {
                screen->flush();
            } else {
                screen->write(step.text);
            }
            EXPECT_EQ(drain(pipe.reader()), step.out) << "at " << step.at_ms;
        }
        screen.reset();
        EXPECT_EQ(drain(pipe.reader()), c.at_end);
    }
}

// ---- plain mode: one line per event ----

// A plain console screen on a pipe, on a clock the test moves.
class PlainScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pipe_.ok);
        screen_ = make_console_screen(pipe_.writer(), mode_for_test(true, false, &now_));
    }
    void TearDown() override { screen_.reset(); }
    // What has come out so far.
    std::string output() { return drain(pipe_.reader()); }
    void write(const char* format, long value) {
        char text[128];
        std::snprintf(text, sizeof text, format, value);
        screen_->write(text);
    }

    Pipe pipe_;
    std::int64_t now_ = 0;
    std::unique_ptr<Screen> screen_;
};

TEST_F(PlainScreenTest, SendersOffsetPerBlockBecomesOneLineAnInterval) {
    screen_->write("Waiting For Start\r");
    screen_->write("Sending A.ZIP, Size 8192000\n");
    for (long block = 0; block < 1000; ++block) {
        write("Offset %-8ld\r", block * 8192);
        now_ += 10;  // 1000 blocks in 10 s
    }
    screen_->write("\rEnd Of Transfer, ");
    screen_->write(" 1624 CPS\n");
    EXPECT_EQ(output(),
              "Waiting For Start\n"
              "Sending A.ZIP, Size 8192000\n"
              "Offset 0\n"
              "Offset 4096000\n"  // block 500, 5 s on
              "End Of Transfer,  1624 CPS\n");
}

TEST_F(PlainScreenTest, ReceiversTextsEachShowOnceAndItsOffsetsAnInterval) {
    screen_->write("Priming Sender\r");
    now_ += 100;
    screen_->write("Waiting For FCB              \r");  // new wording: at once
    screen_->write("Getting in/A.ZIP, Size 90000\n");
    for (long block = 0; block < 11; ++block) {
        write("\rOffset %ld\r", block * 8192);
        now_ += 1000;
    }
    screen_->write("Data Stream Error at 90112   \n");
    write("\rOffset %ld\r", 90112);  // after a line: at once
    screen_->write("\rEnd Of File,  ");
    screen_->write(" 900 CPS\n");
    EXPECT_EQ(output(),
              "Priming Sender\n"
              "Waiting For FCB\n"
              "Getting in/A.ZIP, Size 90000\n"
              "Offset 0\n"
              "Offset 40960\n"
              "Offset 81920\n"
              "Data Stream Error at 90112   \n"
              "Offset 90112\n"
              "End Of File,   900 CPS\n");
}

TEST_F(PlainScreenTest, LineWaitingForItsEndGoesOutAtFinishAndAtExit) {
    screen_->write("\rEnd Of Transfer, ");
    EXPECT_EQ(output(), "");
    screen_->finish();
    EXPECT_EQ(output(), "End Of Transfer, \n");
    screen_->write("Received Abort");
    run_restore_actions();
    EXPECT_EQ(output(), "Received Abort\n");
}

TEST_F(PlainScreenTest, TextThatNeverEndsGoesOutInPiecesOfBoundedLength) {
    screen_->write(std::string(10000, 'n'));
    screen_->finish();
    const std::string out = output();
    EXPECT_EQ(std::count(out.begin(), out.end(), 'n'), 10000);
    std::size_t start = 0;
    for (std::size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
        EXPECT_LE(end - start, 4096u);
        start = end + 1;
    }
    EXPECT_EQ(start, out.size());
}

TEST_F(PlainScreenTest, ProgressIsALineAnIntervalAndAtOnceForANewFileOrTheEnd) {
    for (std::int64_t done = 0; done < 100000; done += 1000) {
        screen_->progress(done, 100000, 2000, static_cast<std::int32_t>((100000 - done) / 2000));
        now_ += 500;  // 100 calls in 50 s
    }
    screen_->progress(100000, 100000, 2000, 0);
    screen_->progress(100000, 100000, 2000, 0);  // the end only once
    screen_->progress(0, 500, 0, -1);             // the next file
    EXPECT_EQ(output(),
              "0%  0 of 100000 bytes  2000 CPS  0:50 left\n"
              "10%  10000 of 100000 bytes  2000 CPS  0:45 left\n"
              "20%  20000 of 100000 bytes  2000 CPS  0:40 left\n"
              "30%  30000 of 100000 bytes  2000 CPS  0:35 left\n"
              "40%  40000 of 100000 bytes  2000 CPS  0:30 left\n"
              "50%  50000 of 100000 bytes  2000 CPS  0:25 left\n"
              "60%  60000 of 100000 bytes  2000 CPS  0:20 left\n"
              "70%  70000 of 100000 bytes  2000 CPS  0:15 left\n"
              "80%  80000 of 100000 bytes  2000 CPS  0:10 left\n"
              "90%  90000 of 100000 bytes  2000 CPS  0:05 left\n"
              "100%  100000 of 100000 bytes  2000 CPS  0:00 left\n"
              "0%  0 of 500 bytes  0 CPS  --:-- left\n");
}

TEST_F(PlainScreenTest, ProgressFiguresFromTheWireAreShownSafely) {
    struct Case {
        std::int64_t done, total;
        std::int32_t cps, seconds_left;
        const char* shown;
    };
    const Case cases[] = {
        {512, 1024, 1600, 1, "50%  512 of 1024 bytes  1600 CPS  0:01 left"},
        {1023, 1024, 1600, 0, "99%  1023 of 1024 bytes  1600 CPS  0:00 left"},
        {3000, 0, 100, -1, "3000 bytes  100 CPS  --:-- left"},     // size not known
        {5000, 4000, 100, 0, "100%  5000 of 4000 bytes  100 CPS  0:00 left"},  // grew
        {-7, 4000, -3, -1, "0%  0 of 4000 bytes  0 CPS  --:-- left"},
        {1, 2, 1, 3725, "50%  1 of 2 bytes  1 CPS  1:02:05 left"},
        {INT64_MAX - 1, INT64_MAX, 2147483647, 2147483647,
         "99%  9223372036854775806 of 9223372036854775807 bytes  2147483647 CPS  "
         "596523:14:07 left"},
    };
    for (const Case& c : cases) {
        screen_->progress(c.done, c.total, c.cps, c.seconds_left);
        EXPECT_EQ(output(), std::string(c.shown) + "\n");
        now_ += PLAIN_PROGRESS_INTERVAL_MS;
    }
}

// ---- a terminal at the end of the run, and at its start ----

TEST_F(TerminalScreenTest, FinishKeepsTheTextsAndExitLeavesTheCursorBelowThem) {
    start_up();
    screen_->write("Sending A.ZIP, Size 1000\n");
    screen_->progress(500, 1000, 100, 5);
    screen_->write("Offset 0       \r");
    screen_->write("\rEnd Of Transfer, ");
    screen_->write(" 1000 CPS\n");
    screen_->finish();
    screen_->set_cursor_shape(6, 7);
    run_restore_actions();
    pump();
    EXPECT_TRUE(term_.unexpected().empty()) << term_.unexpected().front();
    EXPECT_EQ(term_.row(0), "qTRAK: qTRAK Protocol Driver v1.0");
    EXPECT_EQ(term_.row(4), "Caller : Jane Doe");
    EXPECT_EQ(term_.row(6), "Sending A.ZIP, Size 1000");
    EXPECT_EQ(term_.row(7), "End Of Transfer,  1000 CPS");
    // Below the texts nothing of ours is left for the shell to write over.
    for (int r = 8; r < SCREEN_ROWS; ++r) EXPECT_EQ(term_.row(r), "") << "row " << r;
    EXPECT_EQ(term_.cursor().row, 8);
    EXPECT_EQ(term_.cursor().column, 0);
    EXPECT_EQ(term_.top(), 0);
    EXPECT_EQ(term_.bottom(), SCREEN_ROWS - 1);
}

TEST_F(TerminalScreenTest, ExitPutsTheCursorOnTheRowBelowTheLastText) {
    struct Case {
        const char* what;
        int top, bottom;
        CursorPos start;
        std::string text;
        int last_text_row;  // where the last text stands after the exit
        int cursor_row;
    };
    const Case cases[] = {
        {"texts end mid-window", 6, 21, {6, 0}, "a\nb\n", 7, 8},
        {"text without line end", 6, 21, {6, 0}, "a\nb", 7, 8},
        {"\\r back over a text", 6, 21, {6, 0}, "Waiting For Start\r", 6, 7},
        {"scrolled window: last row left blank", 6, 21, {21, 0}, "a\nb\n", 20, 21},
        {"wrapped onto the window's bottom row", 6, 21, {20, 0}, std::string(81, 'w'), 21, 22},
        {"text on the page's last row: the page moves up", 0, 24, {24, 0}, "z", 23, 24},
    };
    for (const Case& c : cases) {
        reopen(false);
        screen_->clear_window();
        screen_->set_window(0, c.top, 79, c.bottom);
        screen_->set_cursor(c.start);
        screen_->write(c.text);
        screen_->finish();
        run_restore_actions();
        pump();
        EXPECT_NE(term_.row(c.last_text_row), "") << c.what;
        for (int r = c.last_text_row + 1; r < SCREEN_ROWS; ++r) {
            EXPECT_EQ(term_.row(r), "") << c.what << ", row " << r;
        }
        EXPECT_EQ(term_.cursor().row, c.cursor_row) << c.what;
        EXPECT_EQ(term_.cursor().column, 0) << c.what;
        EXPECT_TRUE(term_.unexpected().empty()) << c.what;
    }
}

TEST_F(TerminalScreenTest, StartUpClearScrollsTheUsersScreenIntoTheScrollback) {
    std::string before;
    for (int i = 0; i < 30; ++i) before += "user line " + std::to_string(i) + "\r\n";
    term_.feed(before);  // what the terminal showed when the run began
    ASSERT_EQ(term_.row(0), "user line 6");
    screen_->clear_window();
    expect_cursors_agree();
    std::vector<std::string> lines;
    for (const std::string& line : term_.scrollback()) {
        if (!line.empty()) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 30u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], "user line " + std::to_string(i));
    }
    for (int r = 0; r < SCREEN_ROWS; ++r) EXPECT_EQ(term_.row(r), "") << "row " << r;
    EXPECT_EQ(screen_->cursor().row, 0);
}

// ---- the progress row ----

TEST_F(TerminalScreenTest, ProgressRowIsPacedAndTheWindowKeepsItsCursorAndColours) {
    screen_->set_window(0, 4, 79, 21);
    screen_->write_status("\x1b[0;30;47m COM1 \x1b[0m\n");
    screen_->write("\033[0;1;33mSending A.ZIP ");  // yellow stays in force
    struct Step {
        std::int64_t at_ms, done, total;
        const char* row;  // row 24 afterwards
    };
    const Step steps[] = {
        {0, 0, 1000, "0%  0 of 1000 bytes  100 CPS  0:10 left"},
        {100, 100, 1000, "0%  0 of 1000 bytes  100 CPS  0:10 left"},  // too soon
        {300, 300, 1000, "30%  300 of 1000 bytes  100 CPS  0:10 left"},
        {310, 1000, 1000, "100%  1000 of 1000 bytes  100 CPS  0:10 left"},  // the end
        {320, 0, 50, "0%  0 of 50 bytes  100 CPS  0:10 left"},            // the next file
        {330, 10, 50, "0%  0 of 50 bytes  100 CPS  0:10 left"},           // too soon
    };
    for (const Step& step : steps) {
        now_ = step.at_ms;
        screen_->progress(step.done, step.total, 100, 10);
        pump();
        EXPECT_EQ(term_.row(PROGRESS_ROW), step.row) << "at " << step.at_ms;
    }
    screen_->write("x");
    expect_cursors_agree();
    EXPECT_EQ(term_.row(4), "Sending A.ZIP x");
    EXPECT_EQ(term_.row(STATUS_ROW), " COM1");
    // After its own default colours the window's yellow is put back.
    const std::size_t last = raw_.rfind("left");
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(raw_.find("\033[0;1;33m", last), std::string::npos);
}

// A terminal narrower than the page: the status line loses blanks, then
// its last fields; the progress row shortens the name in the middle, then
// leaves out the total, the CPS and the bytes. Neither ever reaches the
// terminal's last column, from 40 columns up.
TEST_F(TerminalScreenTest, StatusAndProgressFitANarrowTerminal) {
    const std::string status =
        "\x1b[0;30;47m COM1         |        Connect Rate 115200        |        Uart Rate "
        "115200    \x1b[0m\n";
    const std::string name = "A_VERY_LONG_FILE_NAME_FOR_A_NARROW_TERMINAL.ZIP";
    struct Case {
        int columns;
        const char* status_row;
        const char* progress_row;
    };
    const Case cases[] = {
        {80, " COM1         |        Connect Rate 115200        |        Uart Rate 115200",
         "A_VERY_LONG~ERMINAL.ZIP  44%  470000 of 1048576 bytes sent  1624 CPS  0:12 left"},
        {60, " COM1    |    Connect Rate 115200    |   Uart Rate 115200",
         "A_VERY_~AL.ZIP  44%  470000 bytes sent  1624 CPS  0:12 left"},
        {50, " COM1  |  Connect Rate 115200  | Uart Rate 115200",
         "A_VERY_~AL.ZIP  44%  470000 bytes sent  0:12 left"},
        {40, " COM1 | Connect Rate 115200", "A_VERY_LONG~ERMINAL.ZIP  44%  0:12 left"},
        // Below 40 what fits is kept.
        {20, " COM1", "A~P  44%  0:12 left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        screen_.reset();
        pump();
        term_ = MiniTerminal();
        raw_.clear();
        ConsoleMode mode = mode_for_test(false, false, &now_);
        mode.columns = [&c] { return c.columns; };
        screen_ = make_console_screen(pty_.slave(), std::move(mode));
        screen_->set_window(0, 4, 79, 21);
        screen_->write_status(status);
        screen_->progress(Progress{470000, 1048576, 1624, 12, name, true, ProgressStage::moving});
        pump();
        EXPECT_EQ(term_.row(STATUS_ROW), c.status_row);
        EXPECT_EQ(term_.row(PROGRESS_ROW), c.progress_row);
        EXPECT_LE(term_.row(STATUS_ROW).size(), static_cast<std::size_t>(c.columns));
        EXPECT_LT(term_.row(PROGRESS_ROW).size(), static_cast<std::size_t>(c.columns));
    }
}

// A sender's row says what was sent; once all of it is, that it waits for
// the receiver; "done" only when the end is confirmed.
TEST_F(PlainScreenTest, ASendersProgressSaysSentThenWaitingThenDone) {
    screen_->progress(Progress{4096, 8192, 1000, 4, "A.ZIP", true, ProgressStage::moving});
    screen_->progress(Progress{8192, 8192, 1000, 0, "A.ZIP", true, ProgressStage::sent});
    screen_->progress(Progress{8192, 8192, 1000, 0, "A.ZIP", true, ProgressStage::done});
    screen_->progress(Progress{8192, 8192, 1000, 0, "/up/B.ZIP", false, ProgressStage::done});
    EXPECT_EQ(output(),
              "A.ZIP  50%  4096 of 8192 bytes sent  1000 CPS  0:04 left\n"
              "A.ZIP  100%  8192 of 8192 bytes sent  1000 CPS  waiting for the receiver\n"
              "A.ZIP  100%  8192 of 8192 bytes sent  1000 CPS  done\n"
              "/up/B.ZIP  100%  8192 of 8192 bytes  1000 CPS  done\n");
}

TEST(ScreenAccess, ShowFormatsAnyLengthThroughTheGivenScreen) {
    test::RecordingScreen rec;
    std::string name(600, 'n');
    show(rec, "Getting %s, Size %ld\n", name.c_str(), 12345L);
    show(rec, "%d%%", 7);
    EXPECT_EQ(rec.text(), "Getting " + name + ", Size 12345\n7%");
}

TEST(ScreenAccess, WithoutAScreenOutputIsDropped) {
    show(null_screen(), "nothing %d\n", 1);
    null_screen().write("dropped");
    EXPECT_EQ(null_screen().cursor().row, 0);
}

}  // namespace
}  // namespace qtrak
