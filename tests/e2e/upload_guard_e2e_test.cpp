// What only real processes on a real host can show about a receiving run:
// two nodes receiving one name into one upload directory, a file renamed
// away under a running receiver, an earlier call's bytes left on the line,
// and a line that floods. In every case no file is reported complete that
// is not the sender's, and every run ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qtrak::test {
namespace {

namespace fs = std::filesystem;

// Dated 1994 on an even second: both senders announce the same stamp.
constexpr std::time_t FILE_DATE = 760'000'000;
// Paced like a fast modem, so a second run starts while the first is mid-file.
const std::vector<std::string> MODEM = {"--rate", "115200"};

long count_of(const std::string& text, const std::string& what) {
    long n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Which ends run with /Q.
struct Pairing {
    const char* what;
    bool quick_sender;
    bool quick_receiver;
};

void PrintTo(const Pairing& p, std::ostream* os) { *os << p.what; }

const Pairing PAIRINGS[] = {
    {"plain_plain", false, false},
    {"quick_sender", true, false},
    {"quick_receiver", false, true},
    {"quick_quick", true, true},
};

class UploadGuardE2E : public ::testing::TestWithParam<Pairing> {
protected:
    UploadGuardE2E() {
        fs::create_directories(dir.file("up"));
        fs::create_directories(dir.file("bbs"));
    }

    // Pair `n` sends send<n>/`name` and receives into the shared up/, each
    // end with its own screen and DSZLOG.
    // The logs of node n live in bbs/; the senders are nodes 11 and 12.
    std::string sender(int n, const std::string& name) const {
        return "cd send" + std::to_string(n) + " && BRAXEN=" + shell_quote(dir.file("bbs") + "/") +
               " DSZLOG=../a" + std::to_string(n) + ".dsz exec " + shell_quote(qtrak_bin()) +
               " /B115200 /P1 /N1" + std::to_string(n) +
               (GetParam().quick_sender ? " /Q" : "") + " /S " + name + " > ../a" +
               std::to_string(n) + ".screen 2>&1";
    }
    std::string receiver(int n) const {
        return "BRAXEN=" + shell_quote(dir.file("bbs") + "/") + " DSZLOG=b" + std::to_string(n) +
               ".dsz exec " + shell_quote(qtrak_bin()) + " /B115200 /P1 /N" + std::to_string(n) +
               (GetParam().quick_receiver ? " /Q" : "") + " /Uup /R > b" +
               std::to_string(n) + ".screen 2>&1";
    }
    std::string put(int n, const std::string& name, std::size_t size, std::uint32_t seed) const {
        const std::string path = dir.file("send" + std::to_string(n) + "/" + name);
        fs::create_directories(fs::path(path).parent_path());
        const std::string content = random_bytes(size, seed);
        write_file(path, content);
        const struct timespec times[2] = {{0, UTIME_OMIT}, {FILE_DATE, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return content;
    }
    std::uintmax_t size_of(const std::string& name) const {
        std::error_code ec;
        const auto n = fs::file_size(dir.file(name), ec);
        return ec ? 0 : n;
    }
    std::string text(const std::string& name) const {
        return fs::exists(dir.file(name)) ? read_file(dir.file(name)) : std::string();
    }
    std::string context(const LineResult& r, int n) const {
        const std::string s = std::to_string(n);
        return r.output + "\n--- sender " + s + ":\n" + text("a" + s + ".screen") +
               "\n--- receiver " + s + ":\n" + text("b" + s + ".screen");
    }

    TempDir dir;
};

// Two nodes, one name, one upload directory, the second a moment after the
// first (issue: both resumed one inode and both reported success). The
// file is one sender's, whole, and only that pair says so; the other
// receiver turns the file down and its sender goes on.
TEST_P(UploadGuardE2E, TwoNodesReceivingOneNameLeaveOneSendersFileAndOneSuccess) {
    const std::string first = put(1, "FILE.ZIP", 200'000, 1);
    const std::string second = put(2, "FILE.ZIP", 200'000, 2);
    auto one = start_line(MODEM, sender(1, "FILE.ZIP"), receiver(1), dir.path());
    ASSERT_TRUE(wait_until([&] { return size_of("up/FILE.ZIP") >= 20'000; })) << "pair 1 never got going";
    auto two = start_line(MODEM, sender(2, "FILE.ZIP"), receiver(2), dir.path());
    const LineResult r1 = one.get();
    const LineResult r2 = two.get();

    EXPECT_EQ(r1.exit_a, 0) << context(r1, 1);
    EXPECT_EQ(r1.exit_b, 0) << context(r1, 1);
    EXPECT_EQ(r2.exit_a, 1) << context(r2, 2);
    EXPECT_EQ(r2.exit_b, 1) << context(r2, 2);
    EXPECT_TRUE(read_file(dir.file("up/FILE.ZIP")) == first) << "the first sender's file, whole";
    EXPECT_NE(text("b2.screen").find("Another Transfer Holds up/FILE.ZIP, Skipping."),
              std::string::npos)
        << context(r2, 2);
    EXPECT_EQ(count_of(text("b1.dsz"), "Z "), 1) << text("b1.dsz");
    EXPECT_EQ(count_of(text("b2.dsz"), "Z "), 0) << text("b2.dsz");
    EXPECT_EQ(count_of(text("a2.dsz"), "z "), 0) << text("a2.dsz");
    const std::string logs = text("bbs/qTRAK1.LOG") + text("bbs/qTRAK2.LOG");
    EXPECT_EQ(count_of(logs, "R up/FILE.ZIP"), 1) << logs;
    (void)second;
}

// A partial file renamed away and replaced while it is received (issue:
// reported complete, `Z`, exit 0, while the name held the other file).
TEST_P(UploadGuardE2E, AFileRenamedAwayAndReplacedMidTransferIsNeverReportedComplete) {
    const std::string content = put(1, "MOVED.BIN", 150'000, 3);
    auto run = start_line(MODEM, sender(1, "MOVED.BIN"), receiver(1), dir.path());
    ASSERT_TRUE(wait_until([&] { return size_of("up/MOVED.BIN") >= 30'000; }));
    fs::rename(dir.file("up/MOVED.BIN"), dir.file("up/AWAY.BIN"));
    write_file(dir.file("up/MOVED.BIN"), "another file");
    const LineResult r = run.get();

    EXPECT_EQ(r.exit_b, 1) << context(r, 1);
    EXPECT_EQ(r.exit_a, 1) << context(r, 1);
    EXPECT_NE(text("b1.screen").find("File Moved, Canceling Transfer."), std::string::npos)
        << context(r, 1);
    EXPECT_EQ(read_file(dir.file("up/MOVED.BIN")), "another file");
    EXPECT_EQ(count_of(text("b1.dsz"), "Z "), 0) << text("b1.dsz");
    EXPECT_EQ(count_of(text("a1.dsz"), "z "), 0) << text("a1.dsz");
    const std::string away = read_file(dir.file("up/AWAY.BIN"));
    EXPECT_EQ(away, content.substr(0, away.size())) << "what was received stays a prefix";
}

// An earlier call left its tail on the line (issue: a stale EOT or
// SENDER_READY taken for the new call's, and nothing moved). The new
// receiver throws it away when it opens the port.
TEST_P(UploadGuardE2E, AnEarlierCallsBytesOnTheLineDoNotBlockTheNextCall) {
    const std::string content = put(1, "NEXT.BIN", 30'000, 4);
    const pid_t line = start_shell(shell_quote(qtrak_line_bin()) +
                                       " --rate 115200 --link-a a.tty --link-b b.tty > line.out 2>&1",
                                   dir.path());
    ASSERT_GT(line, 0);
    ASSERT_TRUE(wait_for_path(dir.file("a.tty"), 10'000) && wait_for_path(dir.file("b.tty"), 10'000));
    // The tail of a stream, with the bytes a start-up takes for an answer
    // or the end of a batch among it, travels from A to B's input: some of
    // it is there when the receiver starts, the rest still on its way.
    std::string tail = random_bytes(3000, 5);
    tail += "\x04\xae\xae\x04";
    const int a = ::open(dir.file("a.tty").c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(a, 0);
    ASSERT_EQ(::write(a, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    ::usleep(800'000);  // the line's time for 3 KB at 115200, and then some

    const pid_t b = start_shell("export QTRAK_COM1=" + shell_quote(dir.file("b.tty")) + "; " + receiver(1),
                                dir.path());
    ASSERT_EQ(::write(a, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    ::close(a);
    ::usleep(800'000);
    const pid_t s = start_shell(
        "export QTRAK_COM1=" + shell_quote(dir.file("a.tty")) + "; " + sender(1, "NEXT.BIN"), dir.path());
    const int rb = wait_exit(b, 120'000);
    const int ra = wait_exit(s, 120'000);
    stop_group(b);
    stop_group(s);
    stop_group(line);
    EXPECT_EQ(rb, 0) << text("b1.screen");
    EXPECT_EQ(ra, 0) << text("a1.screen");
    EXPECT_TRUE(read_file(dir.file("up/NEXT.BIN")) == content) << text("b1.screen");
}

INSTANTIATE_TEST_SUITE_P(Pairings, UploadGuardE2E, ::testing::ValuesIn(PAIRINGS),
                         [](const auto& p) { return std::string(p.param.what); });

// A line that brings bytes faster than they are read (issue: a receiver on
// /dev/urandom spun a core in its flush for 776 s and ignored the first
// SIGTERM). A stop ends the run at once, from every side; left alone, the
// run ends when the protocol's windows run out. The flood holds offers and
// lead-ins but no EOT, CAN or RECEIVER_READY, which would end a start-up
// at once; zeros come from a device that cannot say how much it holds.
struct FloodCase {
    const char* what;
    const char* options;  // the mode and its arguments
    bool zeros;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.what; }

class FloodE2E : public ::testing::TestWithParam<FloodCase> {
protected:
    FloodE2E() {
        fs::create_directories(dir.file("up"));
        write_file(dir.file("F.BIN"), random_bytes(10'000, 6));
    }
    ~FloodE2E() override { stop_group(source_); }
    pid_t start() {
        std::string input = "/dev/zero";
        if (!GetParam().zeros) {
            input = dir.file("flood");
            EXPECT_EQ(::mkfifo(input.c_str(), 0600), 0);
            // As fast as a pipe takes it: SENDER_READY and SOH among other bytes.
            source_ = start_shell("exec yes \"$(printf '\\256\\001flood')\" > flood", dir.path());
        }
        return start_shell("QTRAK_COM1=- BRAXEN=./ exec " + shell_quote(qtrak_bin()) +
                               " /B115200 /P1 /N1 " + GetParam().options + " < " + input +
                               " > /dev/null 2> screen",
                           dir.path());
    }
    TempDir dir;
    pid_t source_ = -1;
};

TEST_P(FloodE2E, TheFirstStopSignalEndsTheRun) {
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    ::usleep(1'500'000);
    ASSERT_EQ(wait_exit(pid, 0), -1) << read_file(dir.file("screen"));
    ::kill(pid, SIGTERM);
    // A bound on the wait, not a measure: before, the run never ended.
    const int status = wait_exit(pid, 10'000);
    stop_group(pid);
    EXPECT_EQ(status, 1) << read_file(dir.file("screen"));
    EXPECT_NE(read_file(dir.file("screen")).find("Received Terminate Signal, Ending Transfer"),
              std::string::npos)
        << read_file(dir.file("screen"));
}

TEST_P(FloodE2E, LeftAloneTheRunEndsWhenItsWindowsRunOut) {
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    const int status = wait_exit(pid, 150'000);
    stop_group(pid);
    EXPECT_EQ(status, 1) << read_file(dir.file("screen"));
    EXPECT_TRUE(fs::is_empty(dir.file("up")));
}

INSTANTIATE_TEST_SUITE_P(Lines, FloodE2E,
                         ::testing::Values(FloodCase{"receiver", "/Uup /R", false},
                                           FloodCase{"quick_receiver", "/Q /Uup /R", false},
                                           FloodCase{"sender", "/S F.BIN", false},
                                           FloodCase{"quick_sender", "/Q /S F.BIN", false},
                                           FloodCase{"sender_on_zeros", "/S F.BIN", true},
                                           FloodCase{"quick_sender_on_zeros", "/Q /S F.BIN", true}),
                         [](const auto& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace qtrak::test
