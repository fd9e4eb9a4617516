// Signals that end a real run mid-file, over qtrak-line: the run ends
// cleanly and says so, the far end is told, the partial file is a stamped
// prefix that a second call resumes to an identical file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "support/e2e.h"
#include "support/pairings.h"
#include "support/temp_dir.h"

namespace qtrak::test {
namespace {

namespace fs = std::filesystem;

// The senders' files are dated 1994, on an even second (DOS stamps count
// two-second steps), so a received date is told apart from "now".
constexpr std::time_t FILE_DATE = 760'000'000;
constexpr std::size_t FIRST_SIZE = 20'000;
constexpr std::size_t SECOND_SIZE = 160'000;
// Far enough into the second file that blocks are on disk, far from its end.
constexpr std::uintmax_t SIGNAL_AT_BYTES = 40'000;
// Paced, so that a signal lands mid-file: 200 KB/s, under a second a file.
const std::vector<std::string> PACED = {"--rate", "2000000", "--seed", "1"};

std::string signal_text(const char* name) {
    return std::string("Received ") + name + " Signal, Ending Transfer\n";
}

long count_of(const std::string& text, const std::string& what) {
    long n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class SignalE2E : public ::testing::Test {
protected:
    SignalE2E() {
        fs::create_directories(dir.file("send"));
        fs::create_directories(dir.file("recv"));
        fs::create_directories(dir.file("bbs"));
    }

    // Each command notes its pid: the shell's, which exec hands to qtrak.
    std::string sender(const std::string& batch) const {
        return "cd send && echo $$ > ../a.pid && BRAXEN=" + shell_quote(dir.file("bbs")) +
               " exec " + shell_quote(qtrak_bin()) + " /B115200 /P1 /N1" + pairing.sender_option() + " /S " +
               batch + " > ../a.screen 2>&1";
    }
    std::string receiver(const std::string& shell_prefix = "") const {
        return shell_prefix + "echo $$ > b.pid && BRAXEN=" + shell_quote(dir.file("bbs")) +
               " exec " + shell_quote(qtrak_bin()) + " /B115200 /P1 /N2" + pairing.receiver_option() +
               " /Urecv /R > b.screen 2>&1";
    }

    std::string put(const std::string& name, std::size_t size, std::uint32_t seed) const {
        const std::string content = random_bytes(size, seed);
        write_file(dir.file("send/" + name), content);
        const struct timespec times[2] = {{0, UTIME_OMIT}, {FILE_DATE, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, dir.file("send/" + name).c_str(), times, 0), 0);
        return content;
    }
    std::uintmax_t received_size(const std::string& name) const {
        std::error_code ec;
        const auto n = fs::file_size(dir.file("recv/" + name), ec);
        return ec ? 0 : n;
    }
    std::string got(const std::string& name) const { return read_file(dir.file("recv/" + name)); }
    std::string screen(char side) const {
        return read_file(dir.file(std::string(1, side) + ".screen"));
    }
    // The end's pid once its shell has written it whole.
    pid_t pid_of(char side) const {
        pid_t pid = -1;
        wait_until([&] {
            const std::string text = read_file(dir.file(std::string(1, side) + ".pid"));
            if (text.empty() || text.back() != '\n') return false;
            pid = static_cast<pid_t>(std::stol(text));
            return true;
        });
        return pid;
    }
    bool has_file(const std::string& name) const { return fs::exists(dir.file(name)); }
    std::string context(const LineResult& r) const {
        return r.output + "\n--- sender screen:\n" + screen('a') + "\n--- receiver screen:\n" +
               screen('b');
    }

    TempDir dir;
    Pairing pairing = PAIRINGS[0];
};

// What the test does once the signal has gone to its end.
enum class Then {
    nothing,               // the far end ends by itself, having been told
    kill_sender,           // a killed receiver tells nobody: the sender goes too
};

struct SignalCase {
    const char* what;
    int sig;
    char target;       // 'a' the sender, 'b' the receiver
    const char* name;  // the signal's name on the console; null: none
    Then then;
    // A first file goes through before the signal: both ends then exit 0
    // and have something in their logs. Each file costs the protocol's
    // pauses, so only some cases send one.
    bool after_a_file;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.what; }

class SignalMidFile : public SignalE2E,
                      public ::testing::WithParamInterface<std::tuple<SignalCase, Pairing>> {};

TEST_P(SignalMidFile, EndsCleanlyTellsTheFarEndAndASecondCallResumesToAnIdenticalFile) {
    const SignalCase& c = std::get<0>(GetParam());
    pairing = std::get<1>(GetParam());
    const bool clean = c.sig != SIGKILL;
    const std::string first = put("A.BIN", FIRST_SIZE, 21);
    const std::string second = put("B.BIN", SECOND_SIZE, 22);

    // The second call is quick on both ends.
    auto line = start_line(PACED, sender(c.after_a_file ? "A.BIN B.BIN" : "B.BIN"), receiver(),
                           dir.path());
    ASSERT_TRUE(wait_until([&] { return received_size("B.BIN") >= SIGNAL_AT_BYTES; }))
        << "the second file never got going";
    const pid_t a = pid_of('a');
    const pid_t b = pid_of('b');
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_EQ(::kill(c.target == 'a' ? a : b, c.sig), 0);
    switch (c.then) {
    case Then::nothing: break;
    case Then::kill_sender: ::kill(a, SIGKILL); break;
    }
    const LineResult r = line.get();
    ASSERT_TRUE(r.parsed) << r.output;
    EXPECT_EQ(r.output.find("stopped by --timeout"), std::string::npos)
        << "an end was left waiting out its time-outs: " << context(r);

    const std::string a_screen = screen('a');
    const std::string b_screen = screen('b');
    const std::string rlog = read_file(dir.file("bbs/qTRAK2.LOG"));
    EXPECT_EQ(rlog.find("B.BIN"), std::string::npos) << "an unfinished file is never logged";
    if (clean) {
        // error_level as ever: 0 when a file went through, else 1.
        const int code = c.after_a_file ? 0 : 1;
        EXPECT_EQ(r.exit_a, code) << context(r);
        EXPECT_EQ(r.exit_b, code) << context(r);
        const std::string& mine = c.target == 'a' ? a_screen : b_screen;
        const std::string& theirs = c.target == 'a' ? b_screen : a_screen;
        EXPECT_EQ(count_of(mine, signal_text(c.name)), 1) << context(r);
        EXPECT_EQ(count_of(mine, "Received Abort Request From The Keyboard"), 0);
        if (c.target == 'b') {
            EXPECT_EQ(count_of(theirs, "Signal, Ending Transfer"), 0) << "the sender ended on its own";
            EXPECT_EQ(count_of(theirs, "End Of Transfer"), c.after_a_file ? 1 : 0);
        } else {
            // The sender's abort ends the file at the receiver at once.
            EXPECT_EQ(count_of(theirs, "Received Abort Request From The Sender"), 1) << context(r);
            EXPECT_EQ(count_of(theirs, "Premature End Of File"), 0) << context(r);
        }
        // The sessions ended through their own end: the first file in both
        // transfer logs and in the list of sent files, a CPS log each.
        if (c.after_a_file) {
            EXPECT_TRUE(got("A.BIN") == first);
            EXPECT_NE(rlog.find("R recv/A.BIN"), std::string::npos) << rlog;
            EXPECT_NE(read_file(dir.file("bbs/qTRAK1.LOG")).find("S A.BIN"), std::string::npos);
            EXPECT_EQ(read_file(dir.file("bbs/TRAN1.Log")), "A.BIN\r\n");
            EXPECT_TRUE(has_file("bbs/CPS1.LOG"));
            EXPECT_TRUE(has_file("bbs/CPS2.LOG"));
        } else {
            EXPECT_FALSE(has_file("bbs/CPS2.LOG")) << "no file went through";
        }
    } else {
        EXPECT_EQ(r.exit_b, 128 + SIGKILL);
        EXPECT_EQ(count_of(b_screen, "Signal, Ending Transfer"), 0);
    }

    // The partial file: a true prefix, dated as the sender's file.
    const auto partial = received_size("B.BIN");
    EXPECT_GE(partial, SIGNAL_AT_BYTES);
    EXPECT_LT(partial, SECOND_SIZE);
    EXPECT_TRUE(got("B.BIN") == second.substr(0, partial)) << "the partial file is a prefix";
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("recv/B.BIN").c_str(), &st), 0);
    EXPECT_NEAR(static_cast<double>(st.st_mtime), static_cast<double>(FILE_DATE), 2.0);

    pairing = PAIRINGS[3];
    const LineResult again = run_line({"--rate", "0"}, sender("B.BIN"), receiver(), dir.path());
    EXPECT_EQ(again.exit_a, 0) << context(again);
    EXPECT_EQ(again.exit_b, 0) << context(again);
    EXPECT_TRUE(got("B.BIN") == second);
    EXPECT_NE(screen('a').find("Restart At Offset " + std::to_string(partial)), std::string::npos)
        << context(again);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalMidFile,
    ::testing::Combine(::testing::Values(
        SignalCase{"HangupToTheReceiver", SIGHUP, 'b', "Hangup", Then::nothing, false},
        SignalCase{"TerminateToTheReceiver", SIGTERM, 'b', "Terminate", Then::nothing, true},
        SignalCase{"InterruptToTheReceiver", SIGINT, 'b', "Interrupt", Then::nothing, false},
        SignalCase{"QuitToTheReceiver", SIGQUIT, 'b', "Quit", Then::nothing, false},
        SignalCase{"TerminateToTheSender", SIGTERM, 'a', "Terminate", Then::nothing, true},
        SignalCase{"KillOfTheReceiver", SIGKILL, 'b', nullptr, Then::kill_sender, false}),
                       ::testing::ValuesIn(PAIRINGS)),
    [](const auto& p) { return std::string(std::get<0>(p.param).what) + std::get<1>(p.param).name; });

TEST_F(SignalE2E, SignalDuringTheReceiversStartUpReadEndsItBeforeTheReadWould) {
    // No sender: the receiver sits in its 30-second read for the first byte.
    auto line = start_line(PACED, "", receiver(), dir.path());
    const pid_t b = pid_of('b');
    ASSERT_GT(b, 0);
    ASSERT_TRUE(wait_until([&] { return screen('b').find("Priming Sender") != std::string::npos; }));
    // Into the read that follows the text.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto sent_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(b, SIGINT), 0);
    const LineResult r = line.get();
    const auto took = std::chrono::steady_clock::now() - sent_at;
    ASSERT_TRUE(r.parsed) << r.output;
    EXPECT_LT(took, std::chrono::seconds(25)) << "the signal waited for the read to time out";
    EXPECT_EQ(r.exit_b, 1) << r.output;
    EXPECT_EQ(count_of(screen('b'), signal_text("Interrupt")), 1) << screen('b');
    // CAN twice for the sender it was waiting for, then the answer to the
    // end of the batch.
    EXPECT_EQ(r.ba_bytes, 4) << r.output;
}

TEST_F(SignalE2E, FileSizeLimitIsADiskWriteErrorThatCancelsNotAKill) {
    const std::string content = put("BIG.BIN", SECOND_SIZE, 23);
    // 100 blocks of 512 bytes (sh counts ulimit -f in those).
    const LineResult r = run_line({"--rate", "0"}, sender("BIG.BIN"), receiver("ulimit -f 100 && "),
                                  dir.path());
    ASSERT_TRUE(r.parsed) << r.output;
    EXPECT_EQ(r.exit_b, 1) << "SIGXFSZ must not end the receiver: " << context(r);
    EXPECT_EQ(r.exit_a, 1) << context(r);
    EXPECT_EQ(r.output.find("stopped by --timeout"), std::string::npos) << context(r);
    EXPECT_NE(screen('b').find("Disk Write Error, Canceling Transfer."), std::string::npos)
        << context(r);
    const auto kept = received_size("BIG.BIN");
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, 100u * 512u);
    EXPECT_TRUE(got("BIG.BIN") == content.substr(0, kept));
}

}  // namespace
}  // namespace qtrak::test
