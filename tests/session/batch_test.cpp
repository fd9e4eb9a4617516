/*
 * Checks how file specifications turn into a batch of files on the wire. Two table tests call
 * dir_part and name_part directly, without a port. The others use a fixture that creates files in
 * a temporary directory, runs a batch against a scripted receiver on the test port, and then
 * compares the names and contents that arrived, the screen text or the session state. Files and
 * receiver answers have to be set up before the send call, because the checks run only after it
 * has returned.
 */
#include "session/batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "port/serial_port.h"
#include "protocol/frame.h"
#include "support/program_fixture.h"
#include "support/scripted_receiver.h"
#include "support/wire.h"

namespace qtrak::test {
namespace {

using Reply = ScriptedReceiver::Reply;
using Answer = ScriptedReceiver::Answer;

// ---- splitting specifications ------------------------------------------------

struct DirCase {
    const char* spec;
    int result;
    // For result 0 this is the sentinel text, since the function must leave the buffer alone when
    // it finds no prefix.
    const char* prefix;  // what the buffer holds afterwards
};

TEST(DirPart, PrefixEndsAtTheLastSeparatorOrADrive) {
    const DirCase cases[] = {
        {"C:\\FILES\\*.ZIP", 1, "C:\\FILES\\"},
        {"sub/dir/*.txt", 1, "sub/dir/"},
        {"a\\b/c*", 1, "a\\b/"},      // both separators count; the last one wins
        {"a/b\\c*", 1, "a/b\\"},
        {"/abs/x", 1, "/abs/"},
        {"A:*.ZIP", 1, "A:"},
        {"*.ZIP", 0, "untouched"},
        {"foo:*.txt", 0, "untouched"},  // a colon that is no drive is part of a name
        {"", 0, "untouched"},
    };
    for (const auto& c : cases) {
        // A fresh sentinel per case shows both outcomes: it survives a result of 0, and on 1 it is
        // replaced, not appended to.
        std::string prefix = "untouched";
        EXPECT_EQ(dir_part(c.spec, prefix), c.result) << c.spec;
        EXPECT_EQ(prefix, c.prefix) << c.spec;
    }
}

TEST(NamePart, BareNameAfterTheLastSeparatorOrTheDrive) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\FILES\\A.ZIP", "A.ZIP"},
        {"D:\\DOCS/READ.TXT", "READ.TXT"},
        {"sub/x.txt", "x.txt"},
        {"A:FILE.ZIP", "FILE.ZIP"},
        {"FILE.ZIP", "FILE.ZIP"},
        {"foo:bar", "foo:bar"},
    };
    for (const auto& [path, name] : cases) {
        // The output starts non-empty so that a name_part that appended, or returned early on a
        // bare name such as FILE.ZIP, would fail.
        std::string out = "left over from before";
        name_part(path, out);
        EXPECT_EQ(out, name) << path;
    }
}

// ---- whole batches on a directory tree ----------------------------------------

// The test works inside its own directory; the scripted receiver completes
// every file at once unless told otherwise.
class BatchTest : public ProgramTest {
protected:
    BatchTest() {
        port->line_rate = 0;
        // The log sits in the same directory as the files to send, so a test with a pattern as
        // wide as *.* there could match it too.
        s().log_path = dir.file("qTRAK.LOG");
    }

    // The content repeats the path given here, directory included, so data_of can tell apart two
    // files that arrive under the same bare name.
    void make(const std::string& name) { dir.write(name, "content of " + name); }
    void make_dir(const std::string& name) { std::filesystem::create_directories(dir.file(name)); }

    // Names announced for the files the receiver took, in order.
    std::vector<std::string> received() const {
        std::vector<std::string> names;
        for (const auto& f : rx.files()) {
            // A non-fatal check: an incomplete file fails the test, but its name still goes into
            // the list the caller compares.
            EXPECT_TRUE(f.complete) << f.header.name;
            names.push_back(f.header.name);
        }
        return names;
    }
    // Index i counts in order of arrival. at() throws when fewer files came, which fails the test
    // instead of reading past the end.
    std::string data_of(std::size_t i) const {
        return std::string(rx.files().at(i).data.begin(), rx.files().at(i).data.end());
    }

    TempDir dir{true};
    // Attaches to the base fixture's port, which exists before this member is built and outlives
    // it.
    ScriptedReceiver rx{*port};
};

using Names = std::vector<std::string>;

TEST_F(BatchTest, WildcardsMatchWithoutCaseInSortedOrder) {
    make("b.zip");
    make("A.ZIP");
    make("C.Zip");
    make("d.txt");
    send_one_spec("*.ZIP");
    // The order is by byte value, not by letter: 'A' is 65, 'C' is 67 and 'b' is 98, so b.zip
    // comes last. Ignoring case applies to matching only.
    EXPECT_EQ(received(), (Names{"A.ZIP", "C.Zip", "b.zip"}));
    EXPECT_EQ(data_of(2), "content of b.zip");
    EXPECT_EQ(s().error_level, ExitCode::transferred);
}

TEST_F(BatchTest, SpecificationsGoOutInArgumentOrder) {
    make("Z.ZIP");
    make("A.ZIP");
    make("READ1.TXT");
    make("-Y");
    make("@Z");
    // Every argument is a specification, also one that looks like an option
    // or a list file.
    const std::vector<std::string> args{"qtrak", "/S", "READ*.TXT", "*.ZIP",
                                        dir.path() + "/READ1.TXT", "-Y", "@Z"};
    // The 2 is the index of the first specification, past the program name and /S.
    send_file_specs(args, 2);
    // Sorting stays within one specification: READ*.TXT goes first, then *.ZIP gives A before Z.
    // READ1.TXT appears twice because a file named by two specifications is sent twice.
    EXPECT_EQ(received(), (Names{"READ1.TXT", "A.ZIP", "Z.ZIP", "READ1.TXT", "-Y", "@Z"}));
}

TEST_F(BatchTest, DirectoryPrefixWithEitherSeparatorSendsBareNames) {
    make_dir("sub/deep");
    make("sub/deep/A.ZIP");
    make("sub/deep/B.ZIP");
    const std::string specs[] = {"sub/deep/*.ZIP", "sub\\deep\\*.ZIP", "sub/deep\\*.zip",
                                 dir.path() + "/sub/deep/*.ZIP"};
    for (const auto& spec : specs) send_one_spec(spec);
    const Names one{"A.ZIP", "B.ZIP"};
    Names all;
    // Four specifications, each yielding A.ZIP and B.ZIP, make eight expected names.
    for (int i = 0; i < 4; ++i) all.insert(all.end(), one.begin(), one.end());
    EXPECT_EQ(received(), all);
    for (std::size_t i = 0; i < rx.files().size(); ++i) {
        // The announced name is bare, while the content names sub/deep, which proves the file was
        // opened through its directory prefix.
        EXPECT_EQ(data_of(i), "content of sub/deep/" + rx.files()[i].header.name) << i;
    }
}

TEST_F(BatchTest, DriveWithoutDirectoryMeansTheCurrentOneAndTheNameAfterTheColon) {
    make("FILE.ZIP");
    send_one_spec("A:*.ZIP");
    EXPECT_EQ(received(), (Names{"FILE.ZIP"}));
    EXPECT_EQ(data_of(0), "content of FILE.ZIP");
}

TEST_F(BatchTest, ColonInAHostNameIsNoDrive) {
    make("foo:1.txt");
    send_one_spec("foo:*.txt");
    // The name must arrive whole; taking foo: for a drive would cut it to 1.txt.
    EXPECT_EQ(received(), (Names{"foo:1.txt"}));
}

TEST_F(BatchTest, SubdirectoryThatMatchesIsNotSentAHiddenFileIs) {
    make_dir("DIR.ZIP");
    make(".HIDDEN.ZIP");
    make("A.ZIP");
    send_one_spec("*.ZIP");
    // The star also matches a leading dot, and '.' (46) sorts before 'A' (65).
    EXPECT_EQ(received(), (Names{".HIDDEN.ZIP", "A.ZIP"}));
}

TEST_F(BatchTest, SpecificationMatchingNothingSendsNothingAndReturns) {
    make("A.ZIP");
    send_one_spec("NOSUCH.*");
    // A single specification without a match stays silent; the message comes from send_file_specs,
    // which sees the whole argument list.
    EXPECT_EQ(screen_text(), "");
    const std::vector<std::string> args{"qtrak", "/S", "NOSUCH.*", "nodir/*.*"};
    send_file_specs(args, 2);
    // Lets time pass so that anything sent late would still be heard before the check.
    clock.advance(100);
    EXPECT_TRUE(rx.heard().empty());
    // The message repeats the specifications as typed, joined by blanks. A directory that does not
    // exist counts as no match, not as an error of its own.
    EXPECT_EQ(screen_text(), "no file matched NOSUCH.* nodir/*.*\n");
    EXPECT_EQ(s().error_level, ExitCode::nothing_transferred);
}

// Only a batch whose every specification matched nothing says so; the
// specifications that did match went out.
TEST_F(BatchTest, NoFileMatchedIsToldOnlyWhenNothingMatchedAtAll) {
    make("A.ZIP");
    const std::vector<std::string> args{"qtrak", "/S", "NOSUCH.*", "a.zip"};
    send_file_specs(args, 2);
    EXPECT_EQ(received(), (Names{"A.ZIP"}));
    EXPECT_EQ(screen_text().find("no file matched"), std::string::npos) << screen_text();

    struct Case {
        const char* what;
        std::string list;
        std::string message;
    };
    // The two messages differ by whether the list held any specification: the first has two that
    // match nothing, the second has none because blank lines do not count.
    const Case cases[] = {
        {"list whose lines match nothing", "NOSUCH.*\r\nNONE.TXT\r\n",
         "no file matched the lines of LIST.TXT\n"},
        {"list of blank lines", "\r\n\r\n", "list file LIST.TXT names no file\n"},
    };
    for (const Case& c : cases) {
        // Screen text accumulates, so the output of the preceding batch has to go before an exact
        // comparison.
        screen.clear_text();
        dir.write("LIST.TXT", c.list);
        const std::vector<std::string> list_args{"qtrak", "/S", "@LIST.TXT"};
        send_list_file(list_args, 2);
        EXPECT_EQ(screen_text(), c.message) << c.what;
    }
}

TEST_F(BatchTest, FileTheReceiverSkipsLetsTheBatchGoOn) {
    make("A.ZIP");
    make("B.ZIP");
    make("C.ZIP");
    rx.answer_header = [](const ScriptedReceiver::Header& h, int) {
        return h.name == "B.ZIP" ? Answer{Reply::Skip} : Answer{};
    };
    send_one_spec("*.ZIP");
    EXPECT_EQ(received(), (Names{"A.ZIP", "C.ZIP"}));
    // offers() counts the skipped B.ZIP as well, which shows C.ZIP was offered after the skip and
    // B.ZIP not a second time.
    EXPECT_EQ(rx.offers(), 3);
}

TEST_F(BatchTest, FailedFileEndsTheSessionAndTheRestIsNotOffered) {
    make("A.ZIP");
    make("B.ZIP");
    make("C.ZIP");
    rx.answer_header = [](const ScriptedReceiver::Header& h, int) {
        return h.name == "B.ZIP" ? Answer{Reply::Abort} : Answer{};
    };
    // The return value tells the caller to stop; the test then calls end_session itself to get the
    // exit code, which reflects that A.ZIP was sent before the abort.
    EXPECT_EQ(send_one_spec("*.ZIP"), BatchEnd::session_ends);
    EXPECT_EQ(end_session(), ExitCode::transferred) << "A went through";
    EXPECT_EQ(received(), (Names{"A.ZIP"}));
    EXPECT_EQ(rx.offers(), 2) << "C must not be offered";
    EXPECT_EQ(current_port(), nullptr);
}

TEST_F(BatchTest, CarrierLostAfterACompletedFileEndsTheSession) {
    make("A.ZIP");
    make("B.ZIP");
    // The end acknowledgement arrives one byte short; the sender takes it
    // when its head-read time is up, and the carrier drops meanwhile, so
    // it is gone by the time the file is complete.
    rx.ack_eof = false;
    rx.intercept = [&](const WireEvent& ev) {
        if (ev.is_frame && ev.head.type == FRAME_EOF) {
            Bytes ack = frame_bytes(FRAME_EOF_ACK);
            ack.pop_back();
            port->inject(ack);
            port->hang_up_at(clock.ticks() + 500);
        }
        return false;
    };
    EXPECT_EQ(send_one_spec("*.ZIP"), BatchEnd::session_ends);
    EXPECT_EQ(end_session(), ExitCode::transferred) << "A completed";
    ASSERT_EQ(rx.files().size(), 1u);
    EXPECT_EQ(s().files_done, 1);
    const std::string text = screen_text();
    // First and last occurrence coincide only if the text appears no more than once; an offer of
    // B.ZIP would add a second one.
    EXPECT_EQ(text.find("Waiting For Start"), text.rfind("Waiting For Start"))
        << "B must not be offered";
}

// ---- list files -------------------------------------------------------------

TEST_F(BatchTest, ListFileLinesAreSpecificationsBlankLinesPassedOver) {
    const std::string long_dir(120, 'd');
    make_dir("sub");
    make_dir(long_dir);
    make("A.ZIP");
    make("sub/B.ZIP");
    make("C.TXT");
    make(long_dir + "/LONG.DAT");
    // CR LF, a blank line, LF only, a line past any DOS width, and a last
    // line without a line end.
    dir.write("LIST.TXT", "A.ZIP\r\n\r\nsub\\B.ZIP\n\n" + long_dir + "/LONG.DAT\r\nC.TXT");
    const std::vector<std::string> args{"qtrak", "/S", "@LIST.TXT"};
    send_list_file(args, 2);
    // The two blank lines yield nothing, and the other four lines arrive in list order under bare
    // names, including the last one without a line end.
    EXPECT_EQ(received(), (Names{"A.ZIP", "B.ZIP", "LONG.DAT", "C.TXT"}));
    EXPECT_EQ(data_of(1), "content of sub/B.ZIP");
}

TEST_F(BatchTest, ListFileWithAPathAndWildcardLines) {
    make_dir("lists");
    make("X1.ZIP");
    make("X2.ZIP");
    dir.write("lists/list.txt", "X*.ZIP\n");
    const std::vector<std::string> args{"qtrak", "/S", "@lists\\list.txt"};
    send_list_file(args, 2);
    // Lines are resolved against the current directory, not the list's own: X1.ZIP and X2.ZIP lie
    // beside lists, not in it.
    EXPECT_EQ(received(), (Names{"X1.ZIP", "X2.ZIP"}));
}

TEST_F(BatchTest, MissingListFileExitsWithFourPortClosedNothingSent) {
    make("A.ZIP");
    const std::vector<std::string> args{"qtrak", "/S", "@NOFILE.LST"};
    // Goes through send_mode, since the exit code and the closed port are checked here, not just
    // the reading of the list.
    EXPECT_EQ(send_mode(args, 2), ExitCode::no_list_file);
    EXPECT_EQ(current_port(), nullptr) << "port closed";
    EXPECT_TRUE(port->closed());
    EXPECT_TRUE(rx.heard().empty());
    EXPECT_EQ(screen_text(), "list file NOFILE.LST: No such file or directory\n");
}

TEST_F(BatchTest, ListFileThatCannotBeReadIsAnEmptyBatch) {
    // A write-only sysctl is found by the search but refuses to open, even
    // for root.
    const std::string list = "/proc/sys/vm/drop_caches";
    // Probes whether this system really refuses the read; where the file opens or does not exist,
    // the test is skipped because it would prove nothing.
    const int fd = ::open(list.c_str(), O_RDONLY);
    if (fd >= 0) ::close(fd);
    if (fd >= 0 || !std::filesystem::exists(list)) GTEST_SKIP() << "no unreadable file here";
    const std::vector<std::string> args{"qtrak", "/S", "@" + list};
    send_list_file(args, 2);
    clock.advance(100);
    EXPECT_TRUE(rx.heard().empty());
    // Unlike a missing list, one that is found but cannot be read leaves the port open and only
    // prints a message.
    EXPECT_NE(current_port(), nullptr);
    EXPECT_EQ(screen_text(), "can't read list file " + list + ": Permission denied\n");
}

TEST_F(BatchTest, EmptyListFileSendsNothingAndReturns) {
    dir.write("EMPTY.LST", "");
    const std::vector<std::string> args{"qtrak", "/S", "@EMPTY.LST"};
    send_list_file(args, 2);
    // A list of zero bytes gives no lines at all, so nothing may reach the receiver.
    EXPECT_TRUE(rx.heard().empty());
}

}  // namespace
}  // namespace qtrak::test
