/*
 * Checks what a run writes about its transfers and how it closes down: the CPS figure on the
 * console, the transfer log, the list of sent files, the per-node CPS log, the wording of each
 * file's ending and the steps of end_session. The fixture points the paths into a temporary
 * directory and runs on a virtual clock, so times are compared exactly, in hundredths of a second.
 * Tables of cases drive most tests, with the expected text or number in the row. end_session
 * closes the current port, so a loop that calls it again must first put in a fresh line with
 * new_line. The drain tests use a port whose queue follows a script of time, which makes stalls
 * and stop signals repeatable.
 */
#include "session/logs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/signals.h"
#include "port/clock.h"
#include "protocol/timeouts.h"
#include "virtual_port.h"
#include "support/program_fixture.h"

namespace qtrak::test {
namespace {

// Every log of the run points into a fresh directory, so no test ever
// touches the default transfer log at the root.
class LogsTest : public ProgramTest {
protected:
    // Members are built before this body runs, so the directory already exists when its path is
    // taken. The board directory needs its trailing slash because the CPS log's name is joined
    // straight onto it.
    LogsTest() {
        s().log_path = dir.file("qTRAK.LOG");
        s().board_dir = dir.path() + "/";
    }

    // A fresh simulated line as the current port (the previous one may have
    // been closed by end_session).
    void new_line() {
        // Earlier lines stay owned by the vector instead of being replaced. When the vector grows
        // it moves the pointers and not the lines, so the address held in port remains valid.
        lines_.push_back(std::make_unique<SimLine>(clock));
        port = lines_.back().get();
        set_current_port(std::make_unique<vline::VirtualPort>(*port));
    }

    // The names come in whatever order the file system yields them. The callers compare against an
    // empty or one-name list, so a test that expects several names would have to sort first.
    std::vector<std::string> entries(const std::string& path) const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }
    std::vector<std::string> dir_entries() const { return entries(dir.path()); }

    // The time of the last recorded call of `op` (with `result`, if given),
    // -1 when there was none.
    std::int64_t last_call_time(const std::string& op, std::optional<long> result = {}) const {
        // The scan runs forward and overwrites the time at each match, so the last match wins.
        // Asking for "tx_pending" with result 0 thus gives the last moment the queue was reported
        // empty.
        std::int64_t t = -1;
        for (const auto& c : port->calls()) {
            if (c.op == op && (!result || c.result == *result)) t = c.t;
        }
        return t;
    }

    TempDir dir;

private:
    // Owns each line made by new_line until the test ends, also after its port was closed, so that
    // its recorded calls can still be read.
    std::vector<std::unique_ptr<SimLine>> lines_;
};

// ---- CPS arithmetic -------------------------------------------------------

std::int32_t value_of(int weekday, int hour, int minute, int second, int hundredths) {
    // Turns a weekday and time of day into the hundredths value that log_transfer takes. Weekday 1
    // is Monday and 7 is Sunday. The value starts again each week, which has 7 * 24 * 3600 * 100 =
    // 60480000 hundredths, so a later moment can have a smaller value.
    return hsec_of(LocalTime{weekday, hour, minute, second, hundredths});
}

// start and end are time values in hundredths. The expected cps is bytes divided by the whole
// seconds between them, with one second as the least divisor.
struct CpsCase {
    const char* name;
    std::int32_t bytes;
    std::int32_t start;
    std::int32_t end;
    std::int32_t cps;
};

// GoogleTest finds this overload by the argument's type and prints the case name in its messages.
// Without it a failing case would show up as a dump of raw bytes.
void PrintTo(const CpsCase& c, std::ostream* os) { *os << c.name; }

// A moment in the middle of the week, so the spans added to it stay clear of the weekly wrap. It
// is computed at start-up, in order of definition, and must therefore stay above the tables that
// use it.
const std::int32_t WED = value_of(3, 10, 0, 0, 0);

// Hundredths are cut to whole seconds before dividing: 7650 gives 76, and 123456 / 76 is 1624
// after dropping the fraction. A span of 199 still counts as 1 second and yields 5000, while 200
// counts as 2 and yields 2500.
const CpsCase CPS_CASES[] = {
    {"WorkedExample76Seconds", 123456, WED, WED + 7650, 1624},
    {"NoTimeAtAllCountsAsOneSecond", 5000, WED, WED, 5000},
    {"UnderOneSecondCountsAsOne", 5000, WED, WED + 99, 5000},
    {"HundredthsBeyondWholeSecondsAreDropped", 5000, WED, WED + 199, 5000},
    {"TwoSeconds", 5000, WED, WED + 200, 2500},
    // Sunday 23:59:00.00 to Monday 00:00:16.50 is 76.5 s, although the
    // time value falls back by a week in between.
    {"AcrossTheWeekWrap", 123456, value_of(7, 23, 59, 0, 0), value_of(1, 0, 0, 16, 50), 1624},
    // A clock set back during the transfer: no meaningful span, no
    // division by a negative count, the file counts as one second.
    {"ClockSetBackCountsAsOneSecond", 5000, WED + 500, WED, 5000},
};

// Joins the log fixture, which supplies session, screen and clock, with the table's parameter.
class CpsFigure : public LogsTest, public ::testing::WithParamInterface<CpsCase> {};

// The counters start at 100 and 1 instead of zero, so an implementation that overwrote them would
// fail where one that adds passes.
TEST_P(CpsFigure, ShowsFigureAndAddsToCounters) {
    const CpsCase& c = GetParam();
    s().cps_total = 100;
    s().files_done = 1;
    log_transfer(c.bytes, c.start, c.end);
    EXPECT_EQ(screen_text(), " " + std::to_string(c.cps) + " CPS\n");
    EXPECT_EQ(s().cps_total, 100 + c.cps);
    EXPECT_EQ(s().files_done, 2);
}

// The name becomes part of the test's name, for which GoogleTest accepts only letters, digits and
// underscores, without duplicates. A new row needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(LogTransfer, CpsFigure, ::testing::ValuesIn(CPS_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// Takes the span of the AcrossTheWeekWrap row from real clock readings instead of computed values.
// 7650 hundredths after Sunday 23:59:00 is Monday 00:00:16.50, so the same 1624 must come out.
TEST_F(LogsTest, CpsFromVirtualClockReadingsAcrossTheWeekWrap) {
    clock.set(VirtualClock::at(7, 23, 59, 0, 0));
    const std::int32_t start = now_hsec(0);
    clock.advance(7650);
    const std::int32_t end = now_hsec(0);
    ASSERT_LT(end, start) << "the readings must straddle the wrap for this test";
    log_transfer(123456, start, end);
    EXPECT_EQ(screen_text(), " 1624 CPS\n");
}

// ---- transfer log line ----------------------------------------------------

struct LineCase {
    const char* name;
    char direction;
    const char* file;
    std::int32_t bytes;
    std::int32_t cps;
    // A string object and not a plain pointer, because the first row puts its text together from
    // counted runs of blanks.
    std::string line;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// The name is padded to 12 characters, the byte count to 8 and the CPS to 5, with one blank after
// each. "A.ZIP" has 5 characters, so 7 blanks of padding and the separator make 8. Longer values
// are not cut but push the rest to the right. The literals are split after some hex escapes
// because a following letter such as D would otherwise be read as another hex digit.
const LineCase LINE_CASES[] = {
    // S A.ZIP, eight blanks, 123456, three blanks, Bytes at 1624, two
    // blanks, CPS.
    {"WorkedExampleSpacing", 'S', "A.ZIP", 123456, 1624,
     "S A.ZIP" + std::string(8, ' ') + "123456" + std::string(3, ' ') + "Bytes at 1624" +
         std::string(2, ' ') + "CPS\r\n"},
    {"ExactlyTwelveCharactersNoShift", 'R', "ABCDEFGH.ZIP", 1, 1,
     "R ABCDEFGH.ZIP 1        Bytes at 1     CPS\r\n"},
    {"LongNameWrittenWholeColumnsShift", 'R', "/bbs/upload/A-VERY-LONG-NAME.ZIP", 42, 7,
     "R /bbs/upload/A-VERY-LONG-NAME.ZIP 42       Bytes at 7     CPS\r\n"},
    {"WideNumbersWrittenWhole", 'S', "B.ARC", 123456789, 1234567,
     "S B.ARC        123456789 Bytes at 1234567 CPS\r\n"},
    // A name never breaks the line, by the rules of any reader.
    {"ControlsAndLineSeparatorsShowAsOneMarkEach", 'R',
     "/up/A\nB\rC\x7f" "D\xC2\x85" "E\xE2\x80\xA8" "F\xE2\x80\xA9" "G\xC2\x9F" "H.ZIP", 1, 1,
     "R /up/A?B?C?D?E?F?G?H.ZIP 1        Bytes at 1     CPS\r\n"},
    {"OtherCodePageBytesAndOtherUnicodeStay", 'R', "/up/CAF\x90\x85.ZIP\xC3\xA9\xE2\x80\xA6", 1, 1,
     "R /up/CAF\x90\x85.ZIP\xC3\xA9\xE2\x80\xA6 1        Bytes at 1     CPS\r\n"},
};

// Needs no session, directory or clock: the line depends on nothing but the four arguments.
class TransferLogLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(TransferLogLine, MatchesTheFixedColumns) {
    const LineCase& c = GetParam();
    EXPECT_EQ(transfer_log_line(c.direction, c.file, c.bytes, c.cps), c.line);
}

INSTANTIATE_TEST_SUITE_P(LogTransfer, TransferLogLine, ::testing::ValuesIn(LINE_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// The text written beforehand must survive, which shows that the log is opened for appending. The
// second name has 18 characters or fewer columns to spare than the field offers, so a single blank
// follows it.
TEST_F(LogsTest, TransferLogAppendsOneCrLfLinePerFileWithDirectionLetter) {
    dir.write("qTRAK.LOG", "earlier run\r\n");
    s().sending = 1;
    // log_transfer takes no file name or direction. It reads both from the session, so they must
    // be set before the call.
    s().current_file = "A.ZIP";
    log_transfer(123456, WED, WED + 7650);
    s().sending = 0;
    s().current_file = "/bbs/upload/B.ARC";
    log_transfer(3000, WED, WED + 100);
    EXPECT_EQ(dir.read("qTRAK.LOG"),
              "earlier run\r\n"
              "S A.ZIP        123456   Bytes at 1624  CPS\r\n"
              "R /bbs/upload/B.ARC 3000     Bytes at 3000  CPS\r\n");
    EXPECT_EQ(screen_text(), " 1624 CPS\n 3000 CPS\n") << "the log is written silently";
}

// Either missing setting alone is enough to suppress the line, and then not even an empty log file
// may appear.
TEST_F(LogsTest, NoTransferLogLineWithoutLogPathOrCurrentFile) {
    struct Case {
        const char* name;
        bool clear_log_path;
        bool clear_current_file;
    };
    for (const Case c : {Case{"no log path", true, false}, Case{"no current file", false, true}}) {
        SCOPED_TRACE(c.name);
        // Both fields are set again in each round, so the one emptied for the first case is filled
        // for the second.
        s().log_path = c.clear_log_path ? "" : dir.file("qTRAK.LOG");
        s().current_file = c.clear_current_file ? "" : "A.ZIP";
        s().files_done = 0;
        log_transfer(1000, WED, WED + 100);
        EXPECT_EQ(s().files_done, 1) << "the counters still count the file";
        EXPECT_TRUE(dir_entries().empty());
    }
}

// Log files that cannot be opened change nothing else: same counters, no
// file anywhere. Each is named on the console once for the run, however
// often it is written to.
TEST_F(LogsTest, UnwritableLogPathsLeaveTheSessionUndisturbedAndAreNamedOnce) {
    // Opening a directory for writing fails even for a privileged user, so this case does not
    // depend on file permissions. The other case fails because the parent directory is absent.
    std::filesystem::create_directory(dir.file("a-directory"));
    struct Case {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {dir.file("missing/qTRAK.LOG"), "No such file or directory"},
        {dir.file("a-directory"), "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        screen.clear_text();
        // Both logs get the same path. The first transfer reports it, and neither the sent-file
        // list nor the second transfer may report it again, so the message belongs to the path and
        // not to the kind of log. The next case has a new path and gets its own message.
        s().log_path = c.path;
        s().tran_log_path = c.path;
        s().current_file = "A.ZIP";
        s().files_done = 0;
        s().cps_total = 0;
        log_transfer(1000, WED, WED + 100);
        log_sent_file("A.ZIP");
        log_transfer(1000, WED, WED + 100);
        EXPECT_EQ(screen_text(), " 1000 CPS\ncan't write " + c.path + ": " + c.reason +
                                     "\n 1000 CPS\n");
        EXPECT_EQ(s().files_done, 2);
        EXPECT_EQ(s().cps_total, 2000);
        // The directory made above must be the sole entry, which shows that the missing parent was
        // not created on the way.
        EXPECT_EQ(dir_entries(), std::vector<std::string>{"a-directory"});
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("a-directory")));
    }
}

// ---- list of sent files ---------------------------------------------------

// What a host reads as the speed: this call's bytes over its time, never
// above the line's rate.
TEST(LineBoundedCps, IsTheCallsBytesOverItsTimeAtMostTheLinesRate) {
    // moved holds the bytes of this call, not the file's size, and rate is the line's speed with 0
    // for unknown. The unit of elapsed_hsec is a hundredth of a second.
    struct Case {
        const char* what;
        std::int64_t moved;
        std::int32_t elapsed_hsec;
        std::int32_t rate;
        std::int32_t cps;
    };
    // A byte counts as ten bits on the line, so 115200 bounds the figure at 11520. Unlike the
    // console figure, fractions of a second count here: 1000 bytes in 30 hundredths are 1000 * 100
    // / 30 = 3333. With no time elapsed the bound itself is the answer, as in 2400 / 10 = 240.
    const Case cases[] = {
        {"a file at the line's pace", 115200, 1000, 115200, 11520},
        {"slower than the line", 50000, 1000, 115200, 5000},
        // The whole 50 MB file over a call that moved 40 KB of it in 4 s.
        {"a resumed file counts only this call's part", 40000, 400, 115200, 10000},
        {"a small file in a fraction of a second", 1000, 30, 115200, 3333},
        {"faster than the line is cut to it", 1000000, 100, 115200, 11520},
        {"no time at all", 1000, 0, 2400, 240},
        {"no rate: no bound", 1000000, 100, 0, 1000000},
        {"nothing moved", 0, 500, 9600, 0},
    };
    for (const Case& c : cases) {
        // The start is 1000 and not 0, so a function that used the end time alone instead of the
        // difference would give wrong figures.
        EXPECT_EQ(line_bounded_cps(c.moved, 1000, 1000 + c.elapsed_hsec, c.rate), c.cps) << c.what;
    }
}

// ---- how each file ended ---------------------------------------------------

TEST(EndingText, SaysHowEachFileEndedInOurOwnWords) {
    // The text depends on the ending and its cause together, and for some endings also on which
    // side we are. bytes supplies the offset of a lost line, and waited_hsec the seconds of a
    // missing answer.
    struct Case {
        Ending ending;
        Cause cause;
        bool sending;
        std::int32_t bytes;
        std::int32_t waited_hsec;
        const char* name;
        const char* text;
    };
    // An empty name drops the "name: " part as well. Waits are shown in seconds, so 4000
    // hundredths read as 40. Ending::failed with Cause::line_lost reads the same as
    // Ending::line_lost. A key abort or a signal is our own doing, so the sending flag decides
    // whether sender or receiver is named. Two rows expect an empty text: a file not sent for an
    // unknown cause, and the end of the batch.
    const Case cases[] = {
        {Ending::completed, Cause::unknown, true, 1000, 0, "A.ZIP", "A.ZIP: completed"},
        {Ending::skipped, Cause::unknown, true, 0, 0, "A.ZIP", "A.ZIP: skipped by the receiver"},
        {Ending::skipped, Cause::holds_file, false, 0, 0, "/up/A.ZIP",
         "/up/A.ZIP: skipped by the receiver (it holds the file)"},
        {Ending::skipped, Cause::cannot_create, true, 0, 0, "A.ZIP",
         "A.ZIP: skipped by the receiver (it cannot create the file)"},
        {Ending::skipped, Cause::cannot_resume, false, 0, 0, "A.ZIP",
         "A.ZIP: skipped by the receiver (it cannot write on its copy)"},
        {Ending::skipped, Cause::in_use, true, 0, 0, "A.ZIP",
         "A.ZIP: skipped by the receiver (another transfer holds it)"},
        {Ending::skipped, Cause::bad_header, false, 0, 0, "", "skipped by the receiver (unusable file header)"},
        {Ending::line_lost, Cause::unknown, true, 49152, 0, "A.ZIP", "A.ZIP: line lost at offset 49152"},
        {Ending::failed, Cause::line_lost, true, 0, 0, "A.ZIP", "A.ZIP: line lost at offset 0"},
        {Ending::failed, Cause::no_answer, true, 0, 4000, "A.ZIP", "A.ZIP: no answer after 40 seconds"},
        {Ending::failed, Cause::no_answer, false, 0, 2000, "", "no answer after 20 seconds"},
        {Ending::unacknowledged, Cause::no_answer, true, 5000, 9000, "A.ZIP",
         "A.ZIP: no answer after 90 seconds (all of it sent)"},
        {Ending::failed, Cause::too_many_errors, true, 100, 0, "A.ZIP",
         "A.ZIP: gave up after too many errors"},
        {Ending::cancelled, Cause::too_many_errors, false, 100, 0, "A.ZIP",
         "A.ZIP: gave up after too many errors"},
        {Ending::failed, Cause::by_receiver, true, 100, 0, "A.ZIP", "A.ZIP: cancelled by the receiver"},
        {Ending::cancelled, Cause::by_receiver, false, 100, 0, "A.ZIP",
         "A.ZIP: cancelled by the receiver"},
        {Ending::key_abort, Cause::unknown, true, 100, 0, "A.ZIP", "A.ZIP: cancelled by the sender"},
        {Ending::key_abort, Cause::unknown, false, 100, 0, "A.ZIP", "A.ZIP: cancelled by the receiver"},
        {Ending::signalled, Cause::unknown, true, 100, 0, "A.ZIP", "A.ZIP: cancelled by the sender"},
        {Ending::failed, Cause::cannot_read, true, 100, 0, "A.ZIP",
         "A.ZIP: cancelled by the sender (the file cannot be read)"},
        {Ending::not_sent, Cause::cannot_read, true, 0, 0, "A.ZIP",
         "A.ZIP: not sent (the file cannot be read)"},
        {Ending::not_sent, Cause::too_large, true, 0, 0, "BIG.DAT",
         "BIG.DAT: not sent (too large to send)"},
        {Ending::not_sent, Cause::unknown, true, 0, 0, "A.ZIP", ""},
        {Ending::batch_over, Cause::unknown, false, 0, 0, "", ""},
        {Ending::failed, Cause::unknown, true, 0, 0, "A.ZIP", "A.ZIP: failed"},
    };
    for (const Case& c : cases) {
        FileOutcome o;
        o.ending = c.ending;
        o.cause = c.cause;
        o.bytes = c.bytes;
        o.waited_hsec = c.waited_hsec;
        o.name = c.name;
        // The expected text doubles as the label, since the rows have no title of their own.
        EXPECT_EQ(ending_text(o, c.sending), c.text) << c.text;
    }
}

// The summary counts what the endings said; /A turns a run with a file
// that did not complete into exit code 1, and leaves the rest alone.
TEST_F(LogsTest, SummaryCountsTheEndingsAndAllCompletedDecidesTheExitCode) {
    // error_level_before is 0 for a run that transferred something and 1 for one that did not.
    // error_level is the exit status expected after the batch is finished.
    struct Case {
        const char* what;
        std::vector<Ending> endings;
        bool all;
        int error_level_before;
        const char* summary;
        int error_level;
    };
    // A lost line counts as failed. not_sent and batch_over count nowhere, so they cannot raise
    // the exit code even with /A. A skipped file does raise it, from 0 to 1, but just when /A was
    // given.
    const Case cases[] = {
        {"nothing offered", {}, true, 1, "Files: 0 completed, 0 skipped, 0 failed\n", 1},
        {"all completed, /A", {Ending::completed, Ending::completed}, true, 0,
         "Files: 2 completed, 0 skipped, 0 failed\n", 0},
        {"one skipped", {Ending::completed, Ending::skipped}, false, 0,
         "Files: 1 completed, 1 skipped, 0 failed\n", 0},
        {"one skipped, /A", {Ending::completed, Ending::skipped}, true, 0,
         "Files: 1 completed, 1 skipped, 0 failed\n", 1},
        {"one failed, /A", {Ending::completed, Ending::line_lost}, true, 0,
         "Files: 1 completed, 0 skipped, 1 failed\n", 1},
        {"missing and batch end not counted, /A",
         {Ending::completed, Ending::not_sent, Ending::batch_over}, true, 0,
         "Files: 1 completed, 0 skipped, 0 failed\n", 0},
    };
    for (const Case& c : cases) {
        // All rows share one program state, so the counts of the row before must be cleared or
        // they would add up.
        prog.files_completed = prog.files_skipped = prog.files_failed = 0;
        s().all_completed = c.all;
        s().error_level = c.error_level_before == 0 ? ExitCode::transferred
                                                    : ExitCode::nothing_transferred;
        screen.clear_text();
        // report_ending does the counting for each file, and finish_batch then prints the totals
        // and settles the exit code. The order matters, because the summary reads what the reports
        // left behind.
        for (const Ending e : c.endings) {
            FileOutcome o;
            o.ending = e;
            o.name = "F";
            report_ending(prog, o, true);
        }
        finish_batch(prog);
        const std::string text = screen_text();
        // Compares just the end of the console text, since the reports may print lines before the
        // summary. The min keeps the start position from wrapping below zero when the text is
        // shorter than expected; substr would then throw instead of letting the comparison fail.
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), std::strlen(c.summary))),
                  c.summary)
            << c.what;
        EXPECT_EQ(exit_status(s().error_level), c.error_level) << c.what;
    }
}

// Each call appends one line, so three calls leave three names in call order. Nothing may reach
// the console.
TEST_F(LogsTest, SentFileListGetsBareNamesInOrderWithCrLf) {
    s().tran_log_path = dir.file("TRAN5.Log");
    for (const char* name : {"A.ZIP", "B.ARC", "C.TXT"}) log_sent_file(name);
    EXPECT_EQ(dir.read("TRAN5.Log"), "A.ZIP\r\nB.ARC\r\nC.TXT\r\n");
    EXPECT_EQ(screen_text(), "");
}

// The three-byte and the two-byte separator each become one question mark. Left as they are, they
// could make a reader of the list see one name as two.
TEST_F(LogsTest, SentFileListKeepsOneLineForANameWithALineSeparator) {
    s().tran_log_path = dir.file("TRAN5.Log");
    log_sent_file("A\xE2\x80\xA8" "B\xC2\x85.ZIP");
    log_sent_file("C.TXT");
    EXPECT_EQ(dir.read("TRAN5.Log"), "A?B?.ZIP\r\nC.TXT\r\n");
}

// An empty path turns the list off; no file may be created under some default name.
TEST_F(LogsTest, NoSentFileListWithoutItsPath) {
    s().tran_log_path.clear();
    log_sent_file("A.ZIP");
    EXPECT_TRUE(dir_entries().empty());
}

// ---- CPS log --------------------------------------------------------------

TEST_F(LogsTest, CpsLogHoldsTheAverageWithoutLineEnd) {
    // The node number forms the file name: node 2 writes CPS2.LOG in the board directory.
    s().node = 2;
    s().current_file = "A.ZIP";
    // One second each, so the figures are 1000 and 3001. Their sum 4001 divided by 2 files is 2000
    // with the half dropped.
    log_transfer(1000, WED, WED + 100);
    log_transfer(3001, WED, WED + 100);
    dir.write("CPS2.LOG", "123456789\r\n");  // a longer figure of an earlier run
    end_session();
    EXPECT_EQ(dir.read("CPS2.LOG"), "2000") << "(1000 + 3001) / 2, the earlier text replaced";
}

// With no board directory the name is relative, so the file lands in the process's current
// directory. Entering a temporary one first keeps the file out of wherever the tests were started.
TEST_F(LogsTest, CpsLogInCurrentDirectoryWithoutBoardDir) {
    TempDir cwd(/*enter=*/true);
    s().board_dir.clear();
    s().node = 2;
    s().cps_total = 3000;
    s().files_done = 1;
    end_session();
    EXPECT_EQ(cwd.read("CPS2.LOG"), "3000");
}

// Node -1 means that none was set. With no completed file there is no average to form, as the
// division would be by zero. In both cases the figure of an earlier run must stay as it was.
TEST_F(LogsTest, NoCpsLogWithoutNodeOrWithoutCompletedFile) {
    struct Case {
        const char* name;
        std::int16_t node;
        std::int16_t files_done;
    };
    for (const Case c : {Case{"no node", -1, 2}, Case{"no file completed", 2, 0}}) {
        SCOPED_TRACE(c.name);
        // A directory of its own for each case, so that its listing shows exactly what this round
        // left there.
        TempDir board;
        board.write("CPS2.LOG", "777");  // an earlier run's figure
        s().board_dir = board.path() + "/";
        s().node = c.node;
        s().files_done = c.files_done;
        s().cps_total = 4000;
        end_session();
        EXPECT_EQ(board.read("CPS2.LOG"), "777");
        EXPECT_EQ(entries(board.path()), std::vector<std::string>{"CPS2.LOG"})
            << "no CPS-1.LOG either";
        // The call above closed the port, and the next round needs an open one.
        new_line();
    }
}

// A log that cannot be written is reported on the console and has no other effect: the exit code
// stays and the port is still closed.
TEST_F(LogsTest, CpsLogInMissingDirectoryStillEndsNormally) {
    s().board_dir = dir.file("missing") + "/";
    s().node = 2;
    s().files_done = 1;
    s().cps_total = 1000;
    s().error_level = ExitCode::transferred;
    EXPECT_EQ(end_session(), ExitCode::transferred);
    EXPECT_TRUE(port->closed());
    EXPECT_TRUE(dir_entries().empty());
    EXPECT_NE(screen_text().find("can't write " + dir.file("missing") +
                                 "/CPS2.LOG: No such file or directory\n"),
              std::string::npos)
        << screen_text();
}

// ---- end of session -------------------------------------------------------

TEST_F(LogsTest, ExitCodeIsErrorLevel) {
    for (const ExitCode level : {ExitCode::transferred, ExitCode::nothing_transferred}) {
        SCOPED_TRACE(exit_status(level));
        // Both levels are tried, so a fixed return value could not pass.
        s().error_level = level;
        EXPECT_EQ(end_session(), level);
        new_line();
    }
}

// The window is cleared first, which also brings the cursor to its top left corner. The adapter is
// then detected, and the cursor shape follows from the answer.
TEST_F(LogsTest, ScreenWindowClearedThenCursorShapeByAdapter) {
    struct Case {
        bool monochrome;
        const char* shape;
    };
    for (const Case c : {Case{true, "shape 11 12"}, Case{false, "shape 6 7"}}) {
        SCOPED_TRACE(c.shape);
        screen.monochrome = c.monochrome;
        end_session();
        const auto& ev = screen.events();
        // Guards the subtraction below, which would step before the start of a shorter list. The
        // assertion leaves the test instead of going on.
        ASSERT_GE(ev.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(ev.end() - 3, ev.end()),
                  (std::vector<std::string>{"clear", "detect", c.shape}));
        EXPECT_EQ(screen.cursor().row, screen.window().top);
        EXPECT_EQ(screen.cursor().column, screen.window().left);
        new_line();
    }
}

// The order is what counts here. Closing before the queue is empty would lose bytes, so the close
// must come a full pause after the query that reported 0.
TEST_F(LogsTest, DrainsQueuedOutputThenPausesThenCloses) {
    // At 40 bytes per hundredth the 400 queued bytes need 10 hundredths, long enough for the drain
    // to be visible on the clock.
    port->line_rate = 40;
    const std::vector<std::uint8_t> out(400, 0x55);
    current_port()->write_buffer(out.data(), static_cast<std::uint16_t>(out.size()));
    const std::int64_t start = clock.ticks();
    end_session();

    EXPECT_EQ(port->wire().size(), out.size()) << "every queued byte reached the line";
    const std::int64_t drained = last_call_time("tx_pending", 0);
    ASSERT_GE(drained, 0) << "the drain must go on until tx_pending reports 0";
    EXPECT_EQ(drained - start, 10) << "400 bytes at 40 per hundredth";
    // The last byte may not reach the line later than the moment the queue was reported empty.
    EXPECT_LE(port->wire().back().t, drained);
    EXPECT_EQ(last_call_time("close_port"), drained + CLOSE_PAUSE_HSEC);
    EXPECT_EQ(port->count_calls("close_port"), 1);
}

// Carrier gone: the drain ends at once; the pause and the close still follow.
TEST_F(LogsTest, DrainEndsAtOnceWithoutCarrier) {
    // At this rate the 1000 bytes would need 1000 hundredths, so a drain that ignored the lost
    // carrier would show clearly in the closing time.
    port->line_rate = 1;
    const std::vector<std::uint8_t> out(1000, 0x55);
    current_port()->write_buffer(out.data(), static_cast<std::uint16_t>(out.size()));
    port->hang_up();
    const std::int64_t start = clock.ticks();
    end_session();
    EXPECT_EQ(port->count_calls("tx_pending"), 1);
    // One hundredth passes before the drain gives up; after it comes the usual pause.
    EXPECT_EQ(last_call_time("close_port") - start, 1 + CLOSE_PAUSE_HSEC);
}

// A line whose queue empties by a script of virtual time and that always
// reports carrier (a device without modem lines).
// What the test looks at after the run has closed (and destroyed) it.
struct DrainSeen {
    // -1 marks an event that has not happened. The record lives in the test, outside the port,
    // because it is read after the port is gone.
    std::int64_t closed_at = -1;
    std::int64_t last_pending_at = -1;
};

// Stands in for a device whose queue is just a function of time. Nothing has to be written to it,
// and its overrides either follow the script or give fixed answers.
class ScriptedDrainPort final : public SerialPort {
public:
    // The clock and the record are held by reference, so both must outlive the port. The script
    // receives the clock's own ticks, and the caller has to subtract its starting time.
    ScriptedDrainPort(VirtualClock& clock, std::function<std::int32_t(std::int64_t)> pending, DrainSeen& seen)
        : clock_(clock), pending_(std::move(pending)), seen_(seen) {}

protected:
    // The script is asked twice on purpose: first to see whether to wait, then for the answer that
    // holds after the wait. With one byte left at 9999 and none at 10000, the query made at 9999
    // waits one hundredth and reports 0 at 10000. Error codes are not zero either, so they also
    // cost one hundredth.
    std::int32_t do_queued(Queue which) override {
        if (which == Queue::tx_free) return PORT_UNSUPPORTED;
        if (which != Queue::tx_pending) return 0;
        // Like a real port with bytes queued (or a driver that fails), wait a
        // moment before answering.
        if (pending_(clock_.ticks()) != 0) clock_.idle();
        seen_.last_pending_at = clock_.ticks();
        return pending_(clock_.ticks());
    }
    int do_close_port() override {
        seen_.closed_at = clock_.ticks();
        return 0;
    }
    // Carrier is reported in each case, so a drain on this port cannot end for lack of it.
    int do_modem_status() override { return MODEM_DCD; }
    // Reading, writing and clearing have no effect, which leaves the script in sole control of the
    // queue.
    int do_read(std::uint8_t*, std::uint16_t, bool) override { return 0; }
    int do_write(const std::uint8_t*, std::uint16_t) override { return 0; }
    int do_clear_tx() override { return 0; }

private:
    VirtualClock& clock_;
    std::function<std::int32_t(std::int64_t)> pending_;
    DrainSeen& seen_;
};

// The signal fields have defaults, so rows without a signal can stop after drain_ends. pending is
// a plain function pointer, to which a lambda converts only if it captures nothing.
struct StallCase {
    const char* name;
    // Bytes still queued, by hundredths since end_session began.
    std::int32_t (*pending)(std::int64_t);
    std::int64_t drain_ends;  // hundredths since end_session began
    int sig = 0;               // a stop signal: the pause is then skipped
    std::int64_t sig_at = -1;  // when it comes; -1: pending from the start
    const char* shown = "";    // its name on the console
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

// The slow drain loses its last byte at 200 * 50 = 10000. In the stuck one 300 - t / 10 reaches
// 100 at 2000, and the stall limit runs from there. The casts give the lambdas the 32-bit return
// type that the pointer requires.
const StallCase STALL_CASES[] = {
    // tx_pending that cannot say (a driver without it, a failing driver).
    {"UnsupportedEndsTheDrainAtOnce", [](std::int64_t) { return PORT_UNSUPPORTED; }, 1},
    {"DriverErrorEndsTheDrainAtOnce", [](std::int64_t) { return PORT_DRIVER_ERROR; }, 1},
    {"NeverDrainsEndsAfterStallLimit", [](std::int64_t) { return 500; }, DRAIN_STALL_HSEC},
    // One byte per 50 hundredths from 200: 100 s in all, but never 60 s
    // without progress, so it must not be cut short.
    {"SlowSteadyDrainIsNotCut",
     [](std::int64_t t) { return static_cast<std::int32_t>(std::max<std::int64_t>(0, 200 - t / 50)); },
     10000},
    // 300 down to 100 over 20 s, then stuck: the limit counts from the last
    // byte that left.
    {"StallCountsFromLastProgress",
     [](std::int64_t t) { return static_cast<std::int32_t>(std::max<std::int64_t>(100, 300 - t / 10)); },
     2000 + DRAIN_STALL_HSEC},
    // The stop that ends the run still lets its last frames leave a slow
    // line; after a hang-up signal the line is likely gone, so one stall
    // limit in all; a stop that comes while the drain waits ends it.
    {"TerminatePendingStillDrainsASlowLineWhole",
     [](std::int64_t t) { return static_cast<std::int32_t>(std::max<std::int64_t>(0, 200 - t / 50)); },
     10000, SIGTERM, -1, "Terminate"},
    {"HangupPendingGivesASlowLineOneStallLimitInAll",
     [](std::int64_t t) { return static_cast<std::int32_t>(std::max<std::int64_t>(0, 200 - t / 50)); },
     DRAIN_STALL_HSEC, SIGHUP, -1, "Hangup"},
    {"StopWhileDrainingEndsTheDrain", [](std::int64_t) { return 500; }, 1000, SIGINT, 1000,
     "Interrupt"},
};

class DrainStall : public LogsTest, public ::testing::WithParamInterface<StallCase> {};

// Checks both when the drain stops asking and when the port closes, so a wrong limit and a wrong
// pause show up separately.
TEST_P(DrainStall, EndsOnlyAfterNoProgressForTheLimit) {
    const StallCase& c = GetParam();
    const std::int64_t start = clock.ticks();
    auto script = c.pending;
    DrainSeen line;
    // Replaces the fixture's line. The wrapper subtracts the starting time, since the table's
    // scripts count from the beginning of end_session.
    set_current_port(std::make_unique<ScriptedDrainPort>(
        clock, [script, start](std::int64_t t) { return script(t - start); }, line));
    s().error_level = ExitCode::transferred;
    // A drain without a stall limit would never end on this line.
    clock.on_tick([this, start] {
        // Ten limits lie beyond the end of each row, so the exception comes up just when the drain
        // hangs, and turns an endless loop into a failure.
        if (clock.ticks() - start > 10 * DRAIN_STALL_HSEC) throw std::runtime_error("drain never ended");
    });
    // A negative time means that the signal is already pending when the session ends. Otherwise
    // the clock delivers it while the drain is waiting, which is a different path through
    // end_session.
    if (c.sig != 0 && c.sig_at < 0) set_stop_signal(c.sig);
    if (c.sig != 0 && c.sig_at >= 0) signal_at(start + c.sig_at, c.sig);
    EXPECT_EQ(end_session(), ExitCode::transferred) << "error_level, signal or not";
    EXPECT_EQ(line.last_pending_at - start, c.drain_ends);
    // After a signal the port closes in the same hundredth as the last query, without the pause.
    EXPECT_EQ(line.closed_at - start, c.drain_ends + (c.sig != 0 ? 0 : CLOSE_PAUSE_HSEC));
    // No transfer named the signal, so the session's end does, once.
    const std::string shown = std::string("Received ") + c.shown + " Signal, Ending Transfer\n";
    EXPECT_EQ(screen_text().find("Signal, Ending Transfer") != std::string::npos, c.sig != 0);
    if (c.sig != 0) {
        EXPECT_NE(screen_text().find(shown), std::string::npos) << screen_text();
        // Searching from the front and from the back finds the same place only if the message
        // occurs once.
        EXPECT_EQ(screen_text().find(shown), screen_text().rfind(shown));
    }
}

INSTANTIATE_TEST_SUITE_P(EndSession, DrainStall, ::testing::ValuesIn(STALL_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qtrak::test
