// End-to-end tests of the line simulator: the built qtrak-line runs small shell
// commands on its two ends, and the tests compare what arrived with what was sent
// and with the counts in the machine-readable summary line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/temp_dir.h"

namespace qtrak {
namespace {

namespace fs = std::filesystem;

constexpr const char* LINE_BIN = QTRAK_LINE_BIN;
// Every run is bounded, so a relay that never ends fails the test instead of hanging it.
constexpr const char* SAFETY_TIMEOUT = "--timeout=20";
constexpr int SAFETY_TIMEOUT_MSEC = 25'000;

// Bytes a cooked tty would eat or change (NUL, ^C, ^D, XON/XOFF, CR/LF, DEL, ^Z, ^\),
// then seeded noise.
std::string line_bytes(size_t n, unsigned seed) {
    std::string s("\x00\x01\x03\x04\x11\x13\r\n\r\x7f\x1a\x1c\xff\x01", 14);
    std::mt19937 rng(seed);
    while (s.size() < n) s.push_back(static_cast<char>(rng() & 0xFF));
    s.resize(n);
    return s;
}

size_t differing_bytes(const std::string& a, const std::string& b) {
    size_t n = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += a[i] != b[i];
    return n;
}

// One qtrak-line process with its stdout and stderr on pipes.
class LineProcess {
public:
    LineProcess(const std::vector<std::string>& args, const std::string& cwd) {
        int out[2];
        int err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            close(out[0]);
            close(out[1]);
            close(err[0]);
            close(err[1]);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            std::vector<char*> argv;
            std::string bin = LINE_BIN;
            argv.push_back(bin.data());
            std::vector<std::string> copy = args;
            for (std::string& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }
    ~LineProcess() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) close(out_fd_);
        if (err_fd_ >= 0) close(err_fd_);
    }
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of stdout without its newline; empty at EOF or after timeout_msec.
    std::string read_stdout_line(int timeout_msec) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_msec);
        for (;;) {
            size_t nl = out_.find('\n', out_taken_);
            if (nl != std::string::npos) {
                std::string line = out_.substr(out_taken_, nl - out_taken_);
                out_taken_ = nl + 1;
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{out_fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            if (!read_into(out_fd_, out_)) return {};
        }
    }

    // Reads both pipes to their end and waits; the exit status, or -1 if the process
    // did not exit by itself within the safety bound.
    int finish() {
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(SAFETY_TIMEOUT_MSEC);
        bool out_open = true;
        bool err_open = true;
        while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
            pollfd p[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
            if (poll(p, 2, 1000) < 0 && errno != EINTR) break;
            if (p[0].revents != 0) out_open = read_into(out_fd_, out_);
            if (p[1].revents != 0) err_open = read_into(err_fd_, err_);
        }
        if (out_open || err_open) return -1;
        int st = 0;
        waitpid(pid_, &st, 0);
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    static bool read_into(int fd, std::string& s) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) s.append(buf, static_cast<size_t>(n));
        return n > 0 || (n < 0 && errno == EINTR);
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    size_t out_taken_ = 0;
    std::string err_;
};

// The parsed summary of a finished run.
struct Summary {
    int status = -1;  // qtrak-line's own exit status
    long long ab_bytes = -1, ba_bytes = -1, ab_faults = -1, ba_faults = -1;
    long long hangup = -1, exit_a = -2, exit_b = -2;
    std::string seed;
    std::string err;  // all of stderr, for failure messages
};

Summary summarize(LineProcess& p) {
    Summary s;
    s.status = p.finish();
    s.err = p.err();
    auto m = test::parse_line_summary(p.err());
    auto num = [&](const char* k, long long& v) {
        if (m.count(k)) v = std::stoll(m[k]);
    };
    num("ab_bytes", s.ab_bytes);
    num("ba_bytes", s.ba_bytes);
    num("ab_faults", s.ab_faults);
    num("ba_faults", s.ba_faults);
    num("hangup", s.hangup);
    num("exit_a", s.exit_a);
    num("exit_b", s.exit_b);
    s.seed = m.count("seed") ? m["seed"] : "";
    return s;
}

class QtrakLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(LINE_BIN).empty()) GTEST_SKIP() << "qtrak-line is not built";
        ASSERT_FALSE(dir_.path().empty());
    }

    Summary run(std::vector<std::string> args) {
        args.insert(args.begin(), SAFETY_TIMEOUT);
        LineProcess p(args, dir_.path());
        return summarize(p);
    }

    test::TempDir dir_;
};

// ---------------------------------------------------------------------------
// Clean line: every byte value arrives once, in order, both ways at once.

struct CleanCase {
    const char* name;
    std::vector<std::string> options;
    bool stdio;
    size_t bytes;            // each way
    long long stalls_ab;     // stalls fired; a stall delays but loses nothing
    double min_seconds;      // line time the rate imposes; 0 unpaced
};

void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }

class QtrakLineCleanTest : public QtrakLineTest, public ::testing::WithParamInterface<CleanCase> {};

TEST_P(QtrakLineCleanTest, CarriesEveryByteIntactAndInOrderBothWays) {
    const CleanCase& c = GetParam();
    const std::string a_src = line_bytes(c.bytes, 1);
    const std::string b_src = line_bytes(c.bytes, 2);
    dir_.write("a.src", a_src);
    dir_.write("b.src", b_src);
    const std::string n = std::to_string(c.bytes);
    // Each end writes in the background and reads the other's bytes.
    auto end_cmd = [&](char e) {
        std::string src = std::string(1, e) + ".src";
        std::string dst = std::string(1, e) + ".dst";
        if (c.stdio)
            return "test \"$QTRAK_COM1\" = - || exit 9; cat " + src + " & head -c " + n + " > " + dst +
                   "; wait";
        return "cat " + src + " > \"$QTRAK_COM1\" & head -c " + n + " < \"$QTRAK_COM1\" > " + dst +
               "; wait";
    };
    std::vector<std::string> args = c.options;
    if (c.stdio) {
        args.push_back("--stdio-a");
        args.push_back("--stdio-b");
    }
    args.insert(args.end(), {"-a", end_cmd('a'), "-b", end_cmd('b')});

    auto t0 = std::chrono::steady_clock::now();
    Summary s = run(args);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.exit_a, 0) << s.err;
    EXPECT_EQ(s.exit_b, 0) << s.err;
    EXPECT_TRUE(dir_.read("b.dst") == a_src) << "a to b damaged";
    EXPECT_TRUE(dir_.read("a.dst") == b_src) << "b to a damaged";
    EXPECT_EQ(s.ab_bytes, static_cast<long long>(c.bytes));
    EXPECT_EQ(s.ba_bytes, static_cast<long long>(c.bytes));
    EXPECT_EQ(s.ab_faults, c.stalls_ab);
    EXPECT_EQ(s.ba_faults, 0);
    EXPECT_EQ(s.hangup, 0);
    // Only a floor: pacing may never be faster than the line, and a slow machine
    // only makes the run longer.
    EXPECT_GE(took, c.min_seconds) << "line faster than its rate";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, QtrakLineCleanTest,
    ::testing::Values(
        CleanCase{"Unpaced", {"--rate=0"}, false, 100'000, 0, 0.0},
        CleanCase{"UnpacedStdio", {"--rate", "0"}, true, 50'000, 0, 0.0},
        // 4000 bytes at 115200 bit/s need 0.347 s of line time, plus 0.3 s latency.
        CleanCase{"Paced115200WithLatency", {"--rate", "115200", "--latency", "ab:300"}, false,
                  4000, 0, 0.60},
        // 1000 bytes at 19200 bit/s need 0.52 s.
        CleanCase{"Paced19200Stdio", {"--rate=19200"}, true, 1000, 0, 0.45},
        CleanCase{"StallsDelayWithoutLoss",
                  {"--rate=0", "--stall", "ab:100:150", "--stall=ab:3000:100", "--stall=ab:0:50"},
                  false, 20'000, 3, 0.25}),
    [](const ::testing::TestParamInfo<CleanCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Seeded faults: the counts match what arrived, and the seed reproduces them.

struct FaultCase {
    const char* name;
    std::vector<std::string> options;
    bool changes_length;  // drops shorten the stream; corruption keeps its length
    bool expect_faults;   // false: the fault is on the other direction only
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class QtrakLineFaultTest : public QtrakLineTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    static constexpr size_t BYTES = 50'000;

    // Sends BYTES from A to B unpaced; the hang-up after the last byte ends the
    // reader. What B received lands in dst.
    Summary send(const std::string& seed, const std::string& dst) {
        std::vector<std::string> args = {"--rate=0", "--seed", seed,
                                         "--hangup=ab:" + std::to_string(BYTES)};
        args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
        args.insert(args.end(), {"-a", "cat src > \"$QTRAK_COM1\"", "-b",
                                 "cat < \"$QTRAK_COM1\" > " + dst + "; true"});
        return run(args);
    }
};

TEST_P(QtrakLineFaultTest, CountsMatchTheDamageAndTheSeedReproducesIt) {
    const FaultCase& c = GetParam();
    const std::string src = line_bytes(BYTES, 3);
    dir_.write("src", src);

    Summary first = send("1234", "first");
    Summary again = send("1234", "again");
    Summary other = send("4321", "other");
    const std::string got = dir_.read("first");

    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.seed, "1234");
    EXPECT_EQ(first.ab_bytes, static_cast<long long>(BYTES)) << first.err;
    EXPECT_EQ(first.hangup, 1);
    EXPECT_EQ(first.ba_faults, 0);
    if (!c.expect_faults) {
        EXPECT_EQ(first.ab_faults, 0);
        EXPECT_TRUE(got == src);
        return;
    }
    ASSERT_GT(first.ab_faults, 0) << first.err;
    if (c.changes_length) {
        EXPECT_EQ(static_cast<long long>(got.size()), static_cast<long long>(BYTES) - first.ab_faults);
    } else {
        ASSERT_EQ(got.size(), BYTES);
        EXPECT_EQ(static_cast<long long>(differing_bytes(got, src)), first.ab_faults);
    }
    EXPECT_EQ(again.ab_faults, first.ab_faults) << "same seed, other faults";
    EXPECT_TRUE(dir_.read("again") == got) << "same seed, other damage";
    EXPECT_TRUE(dir_.read("other") != got) << "the seed does not drive the faults";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, QtrakLineFaultTest,
    ::testing::Values(FaultCase{"Drop", {"--drop", "0.01"}, true, true},
                      FaultCase{"BitErrors", {"--ber=ab:1e-4"}, false, true},
                      FaultCase{"Bursts", {"--burst", "0.002:6"}, false, true},
                      FaultCase{"OtherDirectionOnly", {"--drop=ba:0.5", "--ber", "ba:0.5"}, false,
                                false}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Hang-up.

struct HangupCase {
    const char* name;
    const char* rate;
    bool from_b;  // the counted direction is ba
    size_t at;
};

void PrintTo(const HangupCase& c, std::ostream* os) { *os << c.name; }

class QtrakLineHangupTest : public QtrakLineTest, public ::testing::WithParamInterface<HangupCase> {};

TEST_P(QtrakLineHangupTest, ReaderGetsExactlyThePassedBytesThenEndOfLine) {
    const HangupCase& c = GetParam();
    // More than the line's buffers hold, so the writer is still writing
    // when the carrier goes, however slowly the line starts.
    const std::string src = line_bytes(400'000, 4);
    dir_.write("src", src);
    const std::string writer = "cat src > \"$QTRAK_COM1\"";
    // A reader blocked in read() must wake with EOF or EIO, not wait forever.
    const std::string reader = "cat < \"$QTRAK_COM1\" > dst; echo $? > reader.done";
    Summary s = run({"--rate", c.rate, std::string("--hangup=") + (c.from_b ? "ba:" : "ab:") +
                                           std::to_string(c.at),
                     "-a", c.from_b ? reader : writer, "-b", c.from_b ? writer : reader});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.hangup, 1) << s.err;
    EXPECT_EQ(c.from_b ? s.ba_bytes : s.ab_bytes, static_cast<long long>(c.at));
    EXPECT_TRUE(dir_.read("dst") == src.substr(0, c.at))
        << "got " << dir_.read("dst").size() << " bytes";
    EXPECT_FALSE(dir_.read("reader.done").empty()) << "reader never saw the line end";
    // The writer's next write fails once the carrier is gone.
    EXPECT_NE(c.from_b ? s.exit_b : s.exit_a, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Hangups, QtrakLineHangupTest,
    ::testing::Values(HangupCase{"UnpacedAb", "0", false, 1000},
                      HangupCase{"PacedBa", "38400", true, 700}),
    [](const ::testing::TestParamInfo<HangupCase>& i) { return std::string(i.param.name); });

// Free ends: the paths are printed and linked; the test is the client, blocked in
// poll() on both slaves when the line hangs up.
TEST_F(QtrakLineTest, HungUpClientsBlockedInPollSeeCarrierLossAndLinksVanish) {
    LineProcess p({"--rate=0", "--hangup=ab:10", "--link-a", dir_.file("com-a"),
                   "--link-b=" + dir_.file("com-b")},
                  dir_.path());
    const std::string a_line = p.read_stdout_line(5000);
    const std::string b_line = p.read_stdout_line(5000);
    ASSERT_EQ(a_line.rfind("A /dev/", 0), 0u) << a_line;
    ASSERT_EQ(b_line.rfind("B /dev/", 0), 0u) << b_line;
    EXPECT_EQ(a_line.substr(a_line.rfind(' ') + 1), dir_.file("com-a"));
    EXPECT_EQ(fs::read_symlink(dir_.file("com-b")).string(),
              b_line.substr(2, b_line.rfind(' ') - 2));

    int a = open(dir_.file("com-a").c_str(), O_RDWR | O_NOCTTY);
    int b = open(dir_.file("com-b").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(::write(a, "0123456789", 10), 10);

    std::string got;
    char buf[64];
    while (got.size() < 10) {
        pollfd pb{b, POLLIN, 0};
        ASSERT_EQ(poll(&pb, 1, 5000), 1) << "bytes before the hang-up did not arrive";
        ssize_t n = ::read(b, buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "0123456789");

    // Both ends: poll must report the hang-up, and a read must then fail or give EOF.
    for (int fd : {a, b}) {
        pollfd pf{fd, POLLIN, 0};
        ASSERT_EQ(poll(&pf, 1, 5000), 1) << "blocked client never woke";
        EXPECT_NE(pf.revents & (POLLHUP | POLLERR | POLLIN), 0);
        errno = 0;
        ssize_t n = ::read(fd, buf, sizeof buf);
        EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << "read gave " << n << " " << std::strerror(errno);
        close(fd);
    }

    Summary s = summarize(p);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.hangup, 1);
    EXPECT_EQ(s.ab_bytes, 10);
    EXPECT_EQ(s.exit_a, -1);
    EXPECT_EQ(s.exit_b, -1);
    EXPECT_FALSE(fs::is_symlink(dir_.file("com-a")));
    EXPECT_FALSE(fs::is_symlink(dir_.file("com-b")));
}

// A program's last bytes, written just before it exits, wait in its master
// for the next read of a paced direction; the line must not end before it.
TEST_F(QtrakLineTest, LastBytesWrittenJustBeforeTheCommandExitsAreCarried) {
    for (int round = 0; round < 3; ++round) {
        Summary s = run({"--rate", "115200", "-a",
                         "printf x > \"$QTRAK_COM1\"; sleep 0.005; printf y > \"$QTRAK_COM1\"", "-b",
                         "exit 0"});
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(s.ab_bytes, 2) << "round " << round << ": " << s.err;
    }
}

// ---------------------------------------------------------------------------
// Commands: their statuses reach the summary; signals and --timeout stop them.

struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    long long exit_a;
    long long exit_b;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class QtrakLineExitTest : public QtrakLineTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(QtrakLineExitTest, CommandStatusesReachTheSummary) {
    Summary s = run(GetParam().args);
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.exit_a, GetParam().exit_a) << s.err;
    EXPECT_EQ(s.exit_b, GetParam().exit_b) << s.err;
    EXPECT_EQ(s.hangup, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, QtrakLineExitTest,
    ::testing::Values(
        ExitCase{"Codes", {"-a", "exit 3", "-b", "exit 0"}, 3, 0},
        ExitCase{"KilledBySignal", {"-a", "exit 1", "-b", "kill -KILL $$"}, 1, 128 + SIGKILL},
        ExitCase{"OnlyOneCommand", {"-b", "exit 4"}, -1, 4},
        ExitCase{"NoShellForMissingProgram", {"-a", "/nonexistent/prog", "-b", "true"}, 127, 0},
        // --timeout stops a command that runs too long with SIGTERM.
        ExitCase{"Timeout", {"--timeout=1", "-a", "sleep 30", "-b", "exit 0"}, 128 + SIGTERM, 0}),
    [](const ::testing::TestParamInfo<ExitCase>& i) { return std::string(i.param.name); });

TEST_F(QtrakLineTest, SigtermEndsTheRunAndStopsBothCommands) {
    // No --timeout here: only the forwarded SIGTERM can stop the commands in time.
    LineProcess p({"-a", "touch a.up; sleep 30", "-b", "touch b.up; sleep 30"}, dir_.path());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(fs::exists(dir_.file("a.up")) && fs::exists(dir_.file("b.up"))) &&
           std::chrono::steady_clock::now() < deadline)
        usleep(10'000);
    ASSERT_TRUE(fs::exists(dir_.file("a.up")) && fs::exists(dir_.file("b.up")));
    kill(p.pid(), SIGTERM);
    Summary s = summarize(p);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.exit_a, 128 + SIGTERM) << s.err;
    EXPECT_EQ(s.exit_b, 128 + SIGTERM) << s.err;
    EXPECT_NE(s.err.find("reproduce with --seed=" + s.seed), std::string::npos) << s.err;
}

// ---------------------------------------------------------------------------
// Bad command lines and set-up failures: qtrak-line's own status, no run.

struct RefusedCase {
    const char* name;
    std::vector<std::string> args;
    int status;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class QtrakLineRefusedTest : public QtrakLineTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(QtrakLineRefusedTest, RefusesWithItsOwnStatusAndRunsNothing) {
    dir_.write("keep", "precious");
    std::vector<std::string> args = GetParam().args;
    for (std::string& a : args)
        if (a == "@keep") a = dir_.file("keep");
    args.insert(args.end(), {"-b", "touch ran"});
    LineProcess p(args, dir_.path());
    EXPECT_EQ(p.finish(), GetParam().status) << p.err();
    EXPECT_EQ(p.err().find("summary:"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_.file("ran")));
    EXPECT_EQ(dir_.read("keep"), "precious") << "a link replaced a file that is not a link";
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, QtrakLineRefusedTest,
    ::testing::Values(RefusedCase{"UnknownOption", {"--bogus"}, 2},
                      RefusedCase{"TwoEndsWantTheTerminal", {"--console-a", "--console-b"}, 2},
                      RefusedCase{"RateNotANumber", {"--rate", "fast"}, 2},
                      RefusedCase{"NegativeRate", {"--rate=-1"}, 2},
                      RefusedCase{"ProbabilityAboveOne", {"--ber", "1.5"}, 2},
                      RefusedCase{"BadDirection", {"--drop", "xy:0.1"}, 2},
                      RefusedCase{"StallWithoutDirection", {"--stall", "100:5"}, 2},
                      RefusedCase{"StallWithoutLength", {"--stall", "ab:100"}, 2},
                      RefusedCase{"HangupWithoutDirection", {"--hangup=100"}, 2},
                      RefusedCase{"BurstWithoutLength", {"--burst", "0.1"}, 2},
                      RefusedCase{"MissingValue", {"--seed"}, 2},
                      RefusedCase{"StdioWithoutCommand", {"--stdio-a", "--seed=1"}, 2},
                      RefusedCase{"LinkOverRegularFile", {"--link-a", "@keep"}, 3},
                      RefusedCase{"LinkInMissingDirectory", {"--link-b", "/nonexistent/dir/com"}, 3}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qtrak
