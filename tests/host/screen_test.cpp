#include "host/screen.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "host/exit.h"
#include "session/run.h"
#include "support/pty.h"
#include "support/recording_screen.h"

namespace qtrak {
namespace {

// Just enough of a VT100 to replay what the console screen sends to a
// terminal: printable bytes with the pending wrap at the last column, CR,
// LF scrolling the region at its bottom margin, CUP, DECSTBM (which homes
// the cursor), EL, and SGR / cursor-style sequences that change nothing
// here. Anything else is noted as unexpected.
class MiniTerminal {
public:
    static constexpr int ROWS = SCREEN_ROWS;
    static constexpr int COLS = SCREEN_COLUMNS;

    MiniTerminal() : grid_(ROWS, std::string(COLS, ' ')) {}

    void feed(std::string_view bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            char c = bytes[i];
            if (c == '\033') {
                i = escape(bytes, i);
            } else if (c == '\r') {
                col_ = 0;
                wrap_ = false;
            } else if (c == '\n') {
                line_feed();
            } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                unexpected_.push_back(std::string(1, c));
            } else {
                if (wrap_) {
                    col_ = 0;
                    line_feed();
                }
                grid_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(col_)] = c;
                if (col_ == COLS - 1) {
                    wrap_ = true;
                } else {
                    ++col_;
                }
            }
        }
    }

    // A row with its trailing blanks taken off.
    std::string row(int r) const {
        std::string s = grid_[static_cast<std::size_t>(r)];
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
    CursorPos cursor() const { return {row_, col_}; }
    int top() const { return top_; }
    int bottom() const { return bottom_; }
    const std::vector<std::string>& unexpected() const { return unexpected_; }

private:
    void line_feed() {
        wrap_ = false;
        if (row_ == bottom_) {
            for (int r = top_; r < bottom_; ++r) {
                grid_[static_cast<std::size_t>(r)] = grid_[static_cast<std::size_t>(r + 1)];
            }
            grid_[static_cast<std::size_t>(bottom_)] = std::string(COLS, ' ');
        } else if (row_ < ROWS - 1) {
            ++row_;
        }
    }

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
            grid_[static_cast<std::size_t>(row_)] = std::string(COLS, ' ');
        } else if (final_byte == 'm' || (final_byte == 'q' && inter == " ") ||
                   (params == "?25" && (final_byte == 'h' || final_byte == 'l'))) {
            // attributes and cursor looks: nothing on the grid
        } else {
            unexpected_.push_back(std::string(b.substr(i, j - i + 1)));
        }
        return j;
    }

    std::vector<std::string> grid_;
    int row_ = 0;
    int col_ = 0;
    bool wrap_ = false;
    int top_ = 0;
    int bottom_ = ROWS - 1;
    std::vector<std::string> unexpected_;
};

using test::Pty;
using test::read_until_quiet;

// A console screen on a raw pty, its output replayed on a MiniTerminal.
class TerminalScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        ASSERT_TRUE(pty_.make_raw());
        screen_ = make_console_screen(pty_.slave());
    }
    void TearDown() override { screen_.reset(); }
    // Replays everything sent so far: a marker written behind it comes out
    // of the pty after it, so the wait ends exactly when all has arrived.
    void pump() {
        static const std::string MARK = "\033_sync\033\\";
        ASSERT_EQ(::write(pty_.slave(), MARK.data(), MARK.size()),
                  static_cast<ssize_t>(MARK.size()));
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
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    for (const CursorCase& c : cursor_cases()) {
        auto s = make_console_screen(fds[1]);
        s->set_window(c.left, c.top, c.right, c.bottom);
        s->set_cursor(c.start);
        s->write(c.text);
        EXPECT_EQ(s->cursor().row, c.end.row) << c.what;
        EXPECT_EQ(s->cursor().column, c.end.column) << c.what;
        read_until_quiet(fds[0]);
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(ConsoleScreenModel, WindowThatDoesNotFitThePageIsRefused) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto s = make_console_screen(fds[1]);
    s->set_window(0, 4, 79, 21);
    s->set_window(0, 10, 79, 5);   // top below bottom
    s->set_window(0, 4, 80, 21);   // past the last column
    s->set_window(-1, 4, 79, 21);
    s->set_cursor({1, 0});
    s->write("a");
    EXPECT_EQ(s->cursor().row, 4);
    EXPECT_EQ(s->cursor().column, 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(ConsoleScreenPlain, TextGoesOutAsGivenWithoutCursorControl) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        auto s = make_console_screen(fds[1]);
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
    ::close(fds[1]);
    EXPECT_EQ(read_until_quiet(fds[0]),
              "\033[0;1;33mq\033[5;35mTRAK\033[0;1m: \n\033[0ma\rb\n" + std::string(85, 'x') +
                  "\x1b[0;30;47m COM1 \xb3 x\x1b[0m\n");
    ::close(fds[0]);
}

TEST(ConsoleScreenPlain, ForeignControlBytesAreShownAsQuestionMarks) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        auto s = make_console_screen(fds[1]);
        // As a name from the line might carry them: a title change, a
        // screen clear, a bell, a cut sequence at the end.
        s->write("a\033]0;x\007b\033[2Jc\033[1");
    }
    ::close(fds[1]);
    EXPECT_EQ(read_until_quiet(fds[0]), "a?]0;x?b?[2Jc?[1");
    ::close(fds[0]);
}

TEST_F(TerminalScreenTest, StartUpLayoutKeepsBannerCallerAndStatusLine) {
    screen_->clear_window();
    screen_->write("\033[0;1;33mq\033[5;35mTRAK\033[0;1m: \033[0;32mqTRAK Protocol Driver "
                   "\033[1;37mv1.0 ");
    screen_->write("\n\033[0m");
    screen_->set_window(0, 4, 79, 21);
    screen_->write("\033[0;1;33mCaller \033[37m: Jane Doe\n\033[0m");
    screen_->set_window(0, 6, 79, 21);
    screen_->write_status("\x1b[0;30;47m COM1         |  Connect Rate 19200\x1b[0m\n");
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
        MiniTerminal fresh;
        term_ = fresh;
        screen_ = make_console_screen(pty_.slave());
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

TEST_F(TerminalScreenTest, WrapAndScrollPutTheTextWhereTheModelSays) {
    screen_->clear_window();
    screen_->set_window(0, 4, 79, 21);
    screen_->set_cursor({4, 0});
    screen_->write(std::string(85, 'x'));
    screen_->set_cursor({21, 75});
    screen_->write("ABCDEFGH");
    expect_cursors_agree();
    // The bottom-row wrap scrolled rows 4-21 up by one: the 80 x of row 4
    // are gone, the 5 of row 5 moved up, nothing above the window moved.
    EXPECT_EQ(term_.row(3), "");
    EXPECT_EQ(term_.row(4), std::string(5, 'x'));
    EXPECT_EQ(term_.row(20), std::string(75, ' ') + "ABCDE");
    EXPECT_EQ(term_.row(21), "FGH");
}

TEST_F(TerminalScreenTest, CarriageReturnOverwritesFromTheWindowsFirstColumn) {
    screen_->set_window(0, 4, 79, 21);
    screen_->write("Receiving 1000\rSent");
    expect_cursors_agree();
    EXPECT_EQ(term_.row(4), "Sentiving 1000");
}

TEST_F(TerminalScreenTest, CursorOutsideTheWindowIsMovedIn) {
    screen_->set_window(0, 6, 79, 21);
    screen_->set_cursor({1, 40});
    screen_->write("A");
    screen_->set_cursor({24, 10});
    screen_->write("B");
    expect_cursors_agree();
    EXPECT_EQ(term_.row(1), "");
    EXPECT_EQ(term_.row(6), std::string(40, ' ') + "A");
    EXPECT_EQ(term_.row(21), std::string(10, ' ') + "B");
    EXPECT_EQ(term_.row(24), "");
}

TEST_F(TerminalScreenTest, AttributeSequencesReachTheTerminalAndTakeNoColumns) {
    screen_->set_window(0, 4, 79, 21);
    screen_->write("\033[0;1;33mab\033[5;35mcd\033[0m");
    expect_cursors_agree();
    EXPECT_EQ(term_.row(4), "abcd");
    EXPECT_NE(raw_.find("\033[0;1;33m"), std::string::npos);
    EXPECT_NE(raw_.find("ab\033[5;35mcd\033[0m"), std::string::npos);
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
    // The cursor is left where the program left it, not at the home that
    // resetting the region jumps to.
    EXPECT_EQ(term_.cursor().row, 6);
    EXPECT_EQ(term_.cursor().column, 1);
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
