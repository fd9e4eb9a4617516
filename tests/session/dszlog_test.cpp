// The DSZ log: the line layout, how a BBS reads it back, one whole line per
// append when nodes write at once, and logs that cannot be written.
#include "session/dszlog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "host/files.h"
#include "protocol/frame.h"
#include "session/batch.h"
#include "session/logs.h"
#include "support/e2e.h"
#include "support/env_var.h"
#include "support/program_fixture.h"
#include "support/scripted_receiver.h"
#include "support/scripted_sender.h"
#include "support/pattern.h"

namespace qtrak::test {
namespace {

// Pairs a record with the exact text it must become. The text leaves out the closing CR LF, which
// the test adds, so the table stays readable.
struct LineCase {
    // Becomes the last part of the test's name through the generator lambda, so it must be unique
    // in the table and hold just letters, digits and underscores.
    const char* what;
    DszRecord record;
    const char* line;
};

// gtest finds this by argument-dependent lookup. Without it a failing case would be shown as a
// dump of the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.what; }

class DszLineTest : public ::testing::TestWithParam<LineCase> {};

// Compares the whole string, blanks included, so the column widths are under test too: bytes are
// right-aligned in 6 places, rate in 5, cps in 4, errors in 3, the constant 0 in 5 and the block
// size in 4, with one blank before each. 46532 therefore follows Z after two blanks, while
// ten-digit 5000000000 overflows its column and still keeps its single blank.
TEST_P(DszLineTest, HasDszLayout) {
    EXPECT_EQ(dszlog_line(GetParam().record), std::string(GetParam().line) + "\r\n");
}

// Each control character in a name turns into one question mark, counted by character and not by
// byte: CR LF gives two marks, but the two bytes C2 85 and the three bytes E2 80 A8 give one each.
// Those literals are split before b, c and d because a hex escape would otherwise swallow the
// letter as another digit. An empty name also becomes a question mark, since a blank-separated
// reader would take -1 for the name if the field were missing.
INSTANTIATE_TEST_SUITE_P(
    Dszlog, DszLineTest,
    ::testing::Values(
        LineCase{"received_usual_sizes_keep_dsz_columns",
                 {DSZ_RECEIVED, 46532, 2400, 234, 0, 8192, "/up/DSZ.ZIP"},
                 "Z  46532  2400 bps  234 cps   0 errors     0 8192 /up/DSZ.ZIP -1"},
        LineCase{"sent", {DSZ_SENT, 123456, 38400, 3600, 2, 8192, "files/FILE.ZIP"},
                 "z 123456 38400 bps 3600 cps   2 errors     0 8192 files/FILE.ZIP -1"},
        LineCase{"wide_numbers_push_columns_but_stay_apart",
                 {DSZ_RECEIVED, 5'000'000'000LL, 115200, 11520, 1234, 8192, "/up/BIG.ISO"},
                 "Z 5000000000 115200 bps 11520 cps 1234 errors     0 8192 /up/BIG.ISO -1"},
        LineCase{"error_carries_the_bytes_that_went_through",
                 {DSZ_ERROR, 16384, 9600, 900, 6, 8192, "/up/PART.ZIP"},
                 "E  16384  9600 bps  900 cps   6 errors     0 8192 /up/PART.ZIP -1"},
        LineCase{"lost_line", {DSZ_LOST_LINE, 8192, 14400, 1400, 0, 8192, "A.ZIP"},
                 "L   8192 14400 bps 1400 cps   0 errors     0 8192 A.ZIP -1"},
        LineCase{"skipped", {DSZ_SKIPPED, 0, 28800, 0, 0, 8192, "/up/HAVE.ZIP"},
                 "s      0 28800 bps    0 cps   0 errors     0 8192 /up/HAVE.ZIP -1"},
        LineCase{"negative_figures_show_as_zero", {DSZ_ERROR, -5, -1, -3, -2, -1, "X"},
                 "E      0     0 bps    0 cps   0 errors     0    0 X -1"},
        LineCase{"control_characters_in_a_name_cannot_break_the_line",
                 {DSZ_SENT, 10, 2400, 10, 0, 8192, "evil\r\nZ 1 2 bps\t\x7f"},
                 "z     10  2400 bps   10 cps   0 errors     0 8192 evil??Z 1 2 bps?? -1"},
        LineCase{"c1_controls_and_unicode_line_separators_cannot_break_the_line",
                 {DSZ_RECEIVED, 10, 2400, 10, 0, 8192,
                  "/up/a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d\xC2\x80.ZIP"},
                 "Z     10  2400 bps   10 cps   0 errors     0 8192 /up/a?b?c?d?.ZIP -1"},
        LineCase{"empty_name_keeps_the_field", {DSZ_SENT, 1, 2400, 1, 0, 8192, ""},
                 "z      1  2400 bps    1 cps   0 errors     0 8192 ? -1"}),
    [](const auto& p) { return std::string(p.param.what); });

// How BBS software reads a DSZ log line: blank-separated fields, and the
// rule that 0 bytes or a code of E, L or s means the file did not go
// through.
struct ReadBack {
    // Stays false if a field is missing or of the wrong kind. The other members may then be half
    // filled, so tests look at this one first.
    bool parsed = false;
    char code = 0;
    long long bytes = -1;
    long rate = -1;
    long cps = -1;
    int errors = -1;
    int block = -1;
    std::string name;
    // Starts at 0 and not at -1 like the other numbers, because -1 is the value a good line
    // carries and a default must not pass for it.
    long serial = 0;
    bool transferred = false;
};

// Takes a line with or without its CR LF, since stream extraction skips white space. It is more
// lenient than the layout: any run of blanks counts as one separator, so column widths must be
// checked elsewhere.
ReadBack read_back(const std::string& line) {
    ReadBack r;
    std::istringstream in(line);
    std::string code, bps, cps_word, errors_word;
    int flows = -1;
    // The chain stops at the first field that does not fit. A name with a blank in it fails here:
    // for "a b.ZIP" the name would be "a" and the serial number would have to be read from
    // "b.ZIP".
    if (!(in >> code >> r.bytes >> r.rate >> bps >> r.cps >> cps_word >> r.errors >> errors_word >>
          flows >> r.block >> r.name >> r.serial)) {
        return r;
    }
    std::string rest;
    // Twelve fields in the right places are not enough: the three unit words must match, the code
    // must be a single character, and nothing but white space may follow the serial number.
    r.parsed = code.size() == 1 && bps == "bps" && cps_word == "cps" && errors_word == "errors" &&
               flows == 0 && !(in >> rest);
    r.code = code[0];
    // Both halves of the rule are needed. A received file of 0 bytes has the good code Z but does
    // not count, and a skipped file does not count even if its line shows 12345 bytes.
    r.transferred = r.bytes != 0 && r.code != 'E' && r.code != 'L' && r.code != 's';
    return r;
}

TEST(Dszlog, BbsReaderGetsEveryFieldBackAndTheTransferRule) {
    struct Case {
        DszRecord record;
        bool transferred;
    };
    // The second case uses a byte count beyond 32 bits and the largest 32-bit value for rate and
    // cps, so a narrower type on the way would show. The 0-byte Z case and the skipped case with
    // 12345 bytes test the two halves of the transfer rule apart from each other.
    const Case cases[] = {
        {{DSZ_RECEIVED, 46532, 2400, 234, 0, 8192, "/up/A.ZIP"}, true},
        {{DSZ_SENT, 999'999'999'999LL, 2'147'483'647, 2'147'483'647, 99999, 8192, "B.ZIP"}, true},
        {{DSZ_RECEIVED, 0, 2400, 0, 0, 8192, "/up/EMPTY.TXT"}, false},
        {{DSZ_ERROR, 16384, 9600, 900, 6, 8192, "/up/PART.ZIP"}, false},
        {{DSZ_LOST_LINE, 8192, 14400, 1400, 0, 8192, "C.ZIP"}, false},
        {{DSZ_SKIPPED, 12345, 28800, 0, 0, 8192, "/up/HAVE.ZIP"}, false},
    };
    for (const Case& c : cases) {
        const std::string line = dszlog_line(c.record);
        const ReadBack r = read_back(line);
        // Fatal, because comparing the fields of a line that did not parse would only add
        // misleading failures.
        ASSERT_TRUE(r.parsed) << line;
        EXPECT_EQ(r.code, c.record.code) << line;
        EXPECT_EQ(r.bytes, c.record.bytes) << line;
        EXPECT_EQ(r.rate, c.record.rate) << line;
        EXPECT_EQ(r.cps, c.record.cps) << line;
        EXPECT_EQ(r.errors, c.record.errors) << line;
        EXPECT_EQ(r.block, c.record.block_size) << line;
        EXPECT_EQ(r.name, c.record.name) << line;
        EXPECT_EQ(r.serial, -1) << line;
        EXPECT_EQ(r.transferred, c.transferred) << line;
    }
}

TEST(Dszlog, AppendCreatesTheFileAndAddsAfterWhatIsThere) {
    TempDir dir;
    const std::string path = dir.file("DSZ.LOG");
    const DszRecord a{DSZ_RECEIVED, 100, 2400, 100, 0, 8192, "/up/A"};
    const DszRecord b{DSZ_SENT, 200, 2400, 200, 0, 8192, "B"};
    ASSERT_TRUE(dszlog_append(path, a));
    ASSERT_TRUE(dszlog_append(path, b));
    // Demands the plain concatenation of both lines, so the first append must add no heading and
    // the second must neither truncate nor separate.
    EXPECT_EQ(read_file(path), dszlog_line(a) + dszlog_line(b));
}

// Two nodes logging at once: every line arrives whole, none is lost.
TEST(Dszlog, TwoWritersAtOnceInterleaveOnlyWholeLines) {
    TempDir dir;
    const std::string path = dir.file("DSZ.LOG");
    constexpr int LINES = 3000;
    // Long names make a line that is split in two writes likely to show.
    const std::string names[2] = {"/node1/" + std::string(300, 'a'), "/node2/" + std::string(300, 'b')};
    pid_t children[2];
    for (int w = 0; w < 2; ++w) {
        // The children are processes and not threads, so they share no lock or buffer in memory,
        // just the file, as two nodes would.
        children[w] = fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            bool ok = true;
            for (int i = 0; i < LINES; ++i) {
                // The append stands before "&& ok" so that it still runs after an earlier failure;
                // the other way round, one failure would end the child's writing. The counter goes
                // into bytes and cps, which lets the parent check number and order afterwards.
                ok = dszlog_append(path, {DSZ_RECEIVED, i, 2400, i, 0, 8192, names[w]}) && ok;
            }
            // Ends the child without destructors, exit handlers or flushing of inherited stdio
            // buffers. Returning instead would let the child run on into the parent's checks and
            // the tests that follow.
            _exit(ok ? 0 : 1);
        }
    }
    // Both children must have ended before the log is read, or lines still to come would be
    // counted as lost.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Status 0 means that each append in that child reported success. A child killed by a
        // signal fails on the first half of the condition.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string text = read_file(path);
    std::map<std::string, std::vector<long long>> seen;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find("\r\n", from);
        ASSERT_NE(end, std::string::npos) << "a line without its end";
        const std::string line = text.substr(from, end - from);
        const ReadBack r = read_back(line);
        ASSERT_TRUE(r.parsed) << "broken line: " << line.substr(0, 80);
        // Builds the line again from the fields read back. This catches damage that the lenient
        // reader accepts, such as lost padding.
        ASSERT_EQ(line + "\r\n", dszlog_line({DSZ_RECEIVED, r.bytes, 2400, static_cast<std::int32_t>(r.cps), 0, 8192, r.name}));
        seen[r.name].push_back(r.bytes);
        from = end + 2;
    }
    for (const std::string& name : names) {
        // A name that never turned up gets an empty list here, which then fails the size check.
        const auto& got = seen[name];
        ASSERT_EQ(got.size(), static_cast<std::size_t>(LINES));
        // Lines of the two nodes may mix in any order, but within one node they must run 0, 1, 2
        // and so on up to 2999. That rules out losses, duplicates and swaps.
        for (int i = 0; i < LINES; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
    }
}

TEST(Dszlog, UnwritableLogsFailAtOnceWithTheReason) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        int err;
    };
    // The causes arise at different steps: a missing directory, a directory as target and an empty
    // path fail on opening, whereas /dev/full opens normally and refuses the write. ENXIO is what
    // a non-blocking open for writing gives on a fifo that nobody reads.
    const Case cases[] = {
        {dir.file("missing/DSZ.LOG"), ENOENT},
        {dir.path(), EISDIR},
        {"/dev/full", ENOSPC},
        // No reader: a blocking open would hold the transfer up for ever.
        {fifo, ENXIO},
        {"", ENOENT},
    };
    const DszRecord r{DSZ_RECEIVED, 1, 2400, 1, 0, 8192, "/up/A"};
    for (const Case& c : cases) {
        // Cleared for each case so that an ENOENT left by an earlier one cannot satisfy a later
        // one.
        errno = 0;
        EXPECT_FALSE(dszlog_append(c.path, r)) << c.path;
        // The caller needs the reason after the append has returned, so cleaning up inside it must
        // not overwrite errno.
        EXPECT_EQ(errno, c.err) << c.path;
    }
}

TEST(Dszlog, PathComesFromTheEnvironment) {
    const char* old = std::getenv("DSZLOG");
    // Copied before the first setenv, because changing the environment may invalidate the pointer
    // that getenv returned. From here on the pointer serves just to tell whether the variable was
    // set.
    const std::string saved = old ? old : "";
    setenv("DSZLOG", "/tmp/x/DSZ.LOG", 1);
    EXPECT_EQ(dszlog_path(), "/tmp/x/DSZ.LOG");
    setenv("DSZLOG", "", 1);
    // An empty variable and an unset one give the same answer, an empty path, so callers have one
    // condition to test for no log.
    EXPECT_EQ(dszlog_path(), "");
    unsetenv("DSZLOG");
    EXPECT_EQ(dszlog_path(), "");
    if (old) setenv("DSZLOG", saved.c_str(), 1);
}

// ---- the session's log: one line per file offered, as a BBS reads it -------

// The lines of a DSZ log, each read back as a BBS reads it.
std::vector<ReadBack> read_log(const std::string& path) {
    std::vector<ReadBack> lines;
    const std::string text = read_file(path);
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find("\r\n", from);
        // ADD_FAILURE is used since the fatal ASSERT macros need a function returning void. The
        // break is essential: npos + 2 wraps round to 1, and the loop would start over near the
        // beginning of the text.
        if (end == std::string::npos) {
            ADD_FAILURE() << "a line without its end: " << text.substr(from);
            break;
        }
        lines.push_back(read_back(text.substr(from, end - from)));
        EXPECT_TRUE(lines.back().parsed) << text.substr(from, end - from);
        from = end + 2;
    }
    return lines;
}

// The multiplication wraps at 32 bits and moves neighbouring seeds far apart; adding 1 turns seed
// 0 into 1. The resume case relies on equal arguments giving equal bytes.
Bytes random_content(std::size_t n, std::uint32_t seed) { return lcg_bytes(n, seed * 2654435761u + 1u); }

// Both the stamp the scripted sender offers and the one put on the partial copy, so the two agree.
constexpr DosStamp STAMP{7375, 28079};
// Not a multiple of the 8192-byte block: blocks start at 0, 8192, 16384 and 24576, and the last
// holds 5424 bytes. The byte counts expected for broken transfers follow from these offsets.
constexpr std::size_t FILE_SIZE = 30000;

// Declared early because the two types need each other: EndingCase holds a pointer to a member
// function of the fixture, and the fixture has EndingCase as its parameter type.
class DszEndingTest;

// One way a file can end, on either side, and the line it must leave.
struct EndingCase {
    const char* what;
    // The scenario to play. The test body calls it on itself, so each scenario has to be a public
    // member without arguments.
    void (DszEndingTest::*run)();
    char code;
    // What this call moved, which can be less than the file's size: a resumed file counts just its
    // remainder.
    long long bytes;
    int errors;
    // The path the line names: under the working directory when receiving
    // (made whole), as given when sending.
    const char* name;
    bool receiving;
    bool transferred;  // by the BBS's rule
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.what; }

// The run works in its own directory, receives into "up/" (a relative
// upload directory, so that the log must make the path whole), and sends
// from "files/". DSZLOG names a file there.
class DszEndingTest : public ProgramTest, public ::testing::WithParamInterface<EndingCase> {
public:
    // The members below are initialised before this body runs, so the directory exists and DSZLOG
    // is set by now.
    DszEndingTest() {
        port->line_rate = 0;
        std::filesystem::create_directory(dir.file("up"));
        std::filesystem::create_directory(dir.file("files"));
        s().upload_dir = "up/";
        s().log_path = dir.file("qTRAK.LOG");
        // The log's rate column must show this figure, and the upper bound on cps in the test,
        // 3840, is a tenth of it.
        s().connect_rate = 38400;
        dir.write("files/A.ZIP", std::string(FILE_SIZE, 'a'));
    }

    // Receiving: ScriptedSender offers UP.BIN.
    void receive_whole() { receive_with([](ScriptedSender&) {}); }
    void receive_over_a_damaged_block() {
        receive_with([](ScriptedSender& far) {
            far.tamper = [](int index, FrameHead&, Bytes& block) {
                // XOR with a nonzero value changes the byte whatever it held, so the block is sure
                // to be damaged. One block is hit, which matches the single error expected.
                if (index == 1) block[0] ^= 0x55;
                return true;
            };
        });
    }
    void receive_until_the_line_drops() {
        // Offset 20000 lies within the third block, which runs from 16384 to 24576. The expected
        // 16384 bytes are thus the two whole blocks; the 3616 bytes of the third do not count.
        receive_with([](ScriptedSender& far) { far.hang_up_at_offset = 20000; });
    }
    void receive_from_a_sender_that_stalls() {
        receive_with([](ScriptedSender& far) { far.stall_at_offset = 8192; });
    }
    // A shorter copy with the sender's stamp: resumed, so this call moves
    // only the rest.
    void receive_the_rest_of_a_partial_copy() {
        // Must have the same size and seed as the content in receive_with, or the 10000 bytes on
        // disk would not be the start of the file on offer.
        const Bytes content = random_content(FILE_SIZE, 7);
        dir.write("up/UP.BIN", std::string(content.begin(), content.begin() + 10000));
        {
            // The stamp is set after the content is written, since writing would change it. The
            // inner scope destroys the File before the transfer begins.
            File held = File::open_update(dir.file("up/UP.BIN"));
            held.set_stamp(STAMP);
        }
        receive_whole();
    }
    void receive_a_file_already_held() {
        // As long as the file on offer but filled with x, so the skip this case expects cannot
        // come from comparing contents.
        dir.write("up/UP.BIN", std::string(FILE_SIZE, 'x'));
        receive_whole();
    }

    // Sending: ScriptedReceiver takes files/A.ZIP.
    void send_whole() { send_with([](ScriptedReceiver&) {}); }
    void send_with_a_restart() {
        send_with([](ScriptedReceiver& far) {
            bool asked = false;
            // The flag is captured by value in a mutable lambda, so it lives on in the stored
            // callable after this setup function has returned. A reference to the local would
            // dangle.
            far.intercept = [&far, asked](const WireEvent& ev) mutable {
                // Acts once, on the data frame at 8192. Without the flag the frame sent again from
                // that offset would trigger another restart, and so on without end. The log must
                // still show 30000 bytes, not counting the repeated part twice, and 1 error.
                if (asked || !ev.is_frame || ev.head.type != FRAME_DATA || ev.head.offset != 8192) {
                    return false;
                }
                asked = true;
                far.reply_frame(FRAME_RESTART, 8192);
                return true;
            };
        });
    }
    void send_to_a_receiver_that_skips() {
        send_with([](ScriptedReceiver& far) {
            far.answer_header = [](const ScriptedReceiver::Header&, int) {
                return ScriptedReceiver::Answer{ScriptedReceiver::Reply::Skip, 0};
            };
        });
    }
    void send_to_a_receiver_that_refuses() {
        send_with([](ScriptedReceiver& far) {
            far.answer_header = [](const ScriptedReceiver::Header&, int) {
                return ScriptedReceiver::Answer{ScriptedReceiver::Reply::Abort, 0};
            };
        });
    }
    void send_to_a_receiver_that_never_confirms() {
        // The data all gets through and just the confirmation of the end is withheld, so the line
        // carries the full 30000 bytes together with code E.
        send_with([](ScriptedReceiver& far) { far.ack_eof = false; });
    }
    void send_until_the_line_drops() {
        send_with([this](ScriptedReceiver& far) {
            far.intercept = [this](const WireEvent& ev) {
                // The line is cut when the block starting at 8192 is seen. That block counts as
                // sent, hence the expected 8192 + 8192 = 16384 bytes.
                if (ev.is_frame && ev.head.type == FRAME_DATA && ev.head.offset == 8192) {
                    port->hang_up();
                }
                return false;
            };
        });
    }

protected:
    template <class Setup>
    void receive_with(Setup setup) {
        // Lives on this stack frame until receive_file returns, so hooks that refer to it stay
        // valid for the whole transfer. Setup comes before start, so the fault is in place before
        // the first frame.
        ScriptedSender far(clock, *port, "UP.BIN", random_content(FILE_SIZE, 7), STAMP);
        setup(far);
        far.start();
        receive_file();
    }
    template <class Setup>
    void send_with(Setup setup) {
        ScriptedReceiver far(*port);
        setup(far);
        send_one_spec("files/*.ZIP");
    }

    // Must stay declared before the variable below, whose initialiser asks it for a path; members
    // are initialised in the order of declaration.
    TempDir dir{true};
    EnvVar dszlog{"DSZLOG", dir.file("DSZ.LOG").c_str()};
};

TEST_P(DszEndingTest, EveryEndingLeavesOneLineTheBbsReadsRight) {
    const EndingCase& c = GetParam();
    (this->*c.run)();
    const std::vector<ReadBack> lines = read_log(dir.file("DSZ.LOG"));
    // Fatal, because the next line takes the first entry. Two lines for one file would be as wrong
    // as none.
    ASSERT_EQ(lines.size(), 1u) << read_file(dir.file("DSZ.LOG"));
    const ReadBack& r = lines[0];
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.rate, 38400);
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(r.block, 8192);
    const std::string name =
        c.receiving ? (std::filesystem::current_path() / c.name).string() : std::string(c.name);
    EXPECT_EQ(r.name, name);
    EXPECT_EQ(r.transferred, c.transferred);
    // A completed file's figure is this call's, and no more than the line
    // carries at 38400 bit/s, however fast the simulated line took it.
    if (c.transferred) {
        EXPECT_GT(r.cps, 0);
        EXPECT_LE(r.cps, 3840);
    } else {
        // A transfer that did not complete shows 0 even if data moved, as with the lost line that
        // carries 16384 bytes.
        EXPECT_EQ(r.cps, 0);
    }
}

// The byte counts follow from FILE_SIZE and the 8192-byte blocks: the resumed file logs 30000 -
// 10000 = 20000, the stalled one a single block. Each scenario's name also becomes a test name, so
// it must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Session, DszEndingTest,
    ::testing::Values(
        EndingCase{"received", &DszEndingTest::receive_whole, 'Z', FILE_SIZE, 0, "up/UP.BIN",
                   true, true},
        EndingCase{"received_over_a_damaged_block", &DszEndingTest::receive_over_a_damaged_block,
                   'Z', FILE_SIZE, 1, "up/UP.BIN", true, true},
        // The block cut short by the hang-up was asked for again first.
        EndingCase{"receiving_line_lost", &DszEndingTest::receive_until_the_line_drops, 'L',
                   16384, 1, "up/UP.BIN", true, false},
        EndingCase{"receiving_cancelled", &DszEndingTest::receive_from_a_sender_that_stalls,
                   'E', 8192, 1, "up/UP.BIN", true, false},
        EndingCase{"received_the_rest_of_a_partial_copy",
                   &DszEndingTest::receive_the_rest_of_a_partial_copy, 'Z', FILE_SIZE - 10000, 0,
                   "up/UP.BIN", true, true},
        EndingCase{"received_file_already_held", &DszEndingTest::receive_a_file_already_held,
                   's', 0, 0, "up/UP.BIN", true, false},
        EndingCase{"sent", &DszEndingTest::send_whole, 'z', FILE_SIZE, 0, "files/A.ZIP", false,
                   true},
        EndingCase{"sent_with_a_restart", &DszEndingTest::send_with_a_restart, 'z', FILE_SIZE, 1,
                   "files/A.ZIP", false, true},
        EndingCase{"sent_file_skipped", &DszEndingTest::send_to_a_receiver_that_skips, 's', 0, 0,
                   "files/A.ZIP", false, false},
        EndingCase{"sent_file_refused", &DszEndingTest::send_to_a_receiver_that_refuses, 'E', 0,
                   0, "files/A.ZIP", false, false},
        // Every byte went out, but the end was never confirmed.
        EndingCase{"sent_file_never_confirmed",
                   &DszEndingTest::send_to_a_receiver_that_never_confirms, 'E', FILE_SIZE, 0,
                   "files/A.ZIP", false, false},
        EndingCase{"sending_line_lost", &DszEndingTest::send_until_the_line_drops, 'L', 16384,
                   0, "files/A.ZIP", false, false}),
    [](const auto& p) { return std::string(p.param.what); });

// A batch of files gets one line each, in order; a run without DSZLOG
// writes none.
class DszSessionTest : public ProgramTest {
protected:
    // DSZLOG is left to the tests, because each needs a different setting: a usable path, none, or
    // one that cannot be written.
    DszSessionTest() {
        port->line_rate = 0;
        s().log_path.clear();
        s().connect_rate = 2400;
        dir.write("A.TXT", "first");
        dir.write("B.TXT", "second");
        dir.write("C.TXT", "third");
    }

    TempDir dir{true};
    ScriptedReceiver far{*port};
};

TEST_F(DszSessionTest, BatchGetsOneLinePerFileInOrder) {
    EnvVar dszlog("DSZLOG", dir.file("DSZ.LOG").c_str());
    // Skipping the middle file shows that a skip neither ends the batch nor shifts the lines of
    // the files around it.
    far.answer_header = [](const ScriptedReceiver::Header& h, int) {
        return ScriptedReceiver::Answer{h.name == "B.TXT" ? ScriptedReceiver::Reply::Skip
                                                          : ScriptedReceiver::Reply::Restart,
                                        0};
    };
    // The last pattern matches no file and must leave no line, which is why three lines are
    // expected from two patterns. args[2] is the first pattern.
    const std::vector<std::string> args{"qtrak", "/S", "*.TXT", "NOSUCH.*"};
    send_file_specs(args, 2);
    const std::vector<ReadBack> lines = read_log(dir.file("DSZ.LOG"));
    ASSERT_EQ(lines.size(), 3u);
    const std::pair<char, const char*> expected[] = {
        {'z', "A.TXT"}, {'s', "B.TXT"}, {'z', "C.TXT"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i].code, expected[i].first) << i;
        EXPECT_EQ(lines[i].name, expected[i].second) << i;
    }
    // "first" and "third" are both five bytes long.
    EXPECT_EQ(lines[0].bytes, 5);
    EXPECT_EQ(lines[2].bytes, 5);
}

TEST_F(DszSessionTest, WithoutDszlogNoLogIsWritten) {
    EnvVar dszlog("DSZLOG", nullptr);
    const std::vector<std::string> args{"qtrak", "/S", "*.TXT"};
    send_file_specs(args, 2);
    // Shows that the batch really ran; otherwise the missing log would prove nothing.
    EXPECT_EQ(far.files().size(), 3u);
    EXPECT_FALSE(dir.exists("DSZ.LOG"));
}

// A log that cannot be written is named once and the batch goes on as if
// there were none.
TEST_F(DszSessionTest, UnwritableDszlogIsNamedOnceAndTheTransferGoesOn) {
    // The directory "missing" is never created, so each attempt to open the log fails with ENOENT,
    // whose system text ends the expected message.
    const std::string log = dir.file("missing/DSZ.LOG");
    EnvVar dszlog("DSZLOG", log.c_str());
    const std::vector<std::string> args{"qtrak", "/S", "*.TXT"};
    send_file_specs(args, 2);
    ASSERT_EQ(far.files().size(), 3u);
    for (const auto& f : far.files()) EXPECT_TRUE(f.complete) << f.header.name;
    const std::string text = screen_text();
    const std::string named = "can't write DSZLOG " + log + ": No such file or directory\n";
    const std::size_t at = text.find(named);
    EXPECT_NE(at, std::string::npos) << text;
    // Searches again from just behind the first hit. If there was none, at + 1 wraps to 0 and this
    // search finds nothing either, so just the check above fails.
    EXPECT_EQ(text.find(named, at + 1), std::string::npos) << "named once: " << text;
    // The trouble with the log must not leak into the result: the exit code and the file count are
    // those of a good batch.
    EXPECT_EQ(s().error_level, ExitCode::transferred);
    EXPECT_EQ(s().files_done, 3);
}

// Two real programs over qtrak-line, each with its own DSZ log: the
// receiver names the whole local path, the sender the path it was given.
TEST(DszlogProgram, BothEndsLogEveryFileOfARealBatch) {
    namespace fs = std::filesystem;
    TempDir dir;
    fs::create_directories(dir.file("send/files"));
    fs::create_directories(dir.file("recv"));
    const std::string fresh = random_bytes(70000, 11);
    const std::string held = random_bytes(5000, 12);
    write_file(dir.file("send/files/NEW.BIN"), fresh);
    write_file(dir.file("send/files/HELD.BIN"), held);
    write_file(dir.file("recv/HELD.BIN"), held);
    // Gives the receiver's copy the same time as the original, on top of equal size and content,
    // so that it counts as already held. It has to follow the writes, which set new times.
    fs::last_write_time(dir.file("recv/HELD.BIN"),
                        fs::last_write_time(dir.file("send/files/HELD.BIN")));
    // Runs inside send/, so the paths given are relative and the log goes one level up. The quotes
    // keep the shell from expanding the pattern, leaving that to the program, and exec puts the
    // program in the shell's place.
    const std::string sender = "cd send && DSZLOG=../a.dsz exec " + shell_quote(qtrak_bin()) +
                               " /B115200 /P1 /Q /S 'files/*' > ../a.screen 2>&1";
    const std::string receiver = "DSZLOG=" + shell_quote(dir.file("b.dsz")) + " exec " +
                                 shell_quote(qtrak_bin()) +
                                 " /B115200 /P1 /Q /Urecv /R > b.screen 2>&1";
    const LineResult r = run_line({"--rate", "0"}, sender, receiver, dir.path());
    const std::string context = r.output + "\n--- a:\n" + read_file(dir.file("a.screen")) +
                                "\n--- b:\n" + read_file(dir.file("b.screen"));
    EXPECT_EQ(r.exit_a, 0) << context;
    EXPECT_EQ(r.exit_b, 0) << context;
    // Compared inside EXPECT_TRUE so that a mismatch does not print 70000 binary bytes.
    EXPECT_TRUE(read_file(dir.file("recv/NEW.BIN")) == fresh);

    // Symbolic links are resolved because the receiver makes its relative upload directory whole
    // from its working directory, and the temporary directory may be reached through a link.
    const std::string recv = (fs::canonical(dir.path()) / "recv").string();
    struct Want {
        char code;
        long long bytes;
        std::string name;
        bool transferred;
    };
    // HELD.BIN comes first in both logs although NEW.BIN was created first. The same two files
    // differ between the logs in the code for a completed transfer, z against Z, and in the form
    // of the path.
    const std::pair<std::string, std::vector<Want>> logs[] = {
        {"a.dsz", {{'s', 0, "files/HELD.BIN", false}, {'z', 70000, "files/NEW.BIN", true}}},
        {"b.dsz",
         {{'s', 0, recv + "/HELD.BIN", false}, {'Z', 70000, recv + "/NEW.BIN", true}}},
    };
    for (const auto& [log, wants] : logs) {
        SCOPED_TRACE(log);
        const std::vector<ReadBack> lines = read_log(dir.file(log));
        // Fatal, because the loop below indexes the lines by the number wanted.
        ASSERT_EQ(lines.size(), wants.size()) << read_file(dir.file(log)) << context;
        for (std::size_t i = 0; i < wants.size(); ++i) {
            EXPECT_EQ(lines[i].code, wants[i].code) << i;
            EXPECT_EQ(lines[i].bytes, wants[i].bytes) << i;
            EXPECT_EQ(lines[i].rate, 115200) << i;
            EXPECT_EQ(lines[i].name, wants[i].name) << i;
            EXPECT_EQ(lines[i].transferred, wants[i].transferred) << i;
        }
    }
}

}  // namespace
}  // namespace qtrak::test
