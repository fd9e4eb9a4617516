/*
 * Exercises the start of a run at two levels: the start-up steps and the argument walk called
 * directly on a recording screen, then the built program run in a temp directory. The direct tests
 * call start_up() first where the environment matters, because walk() is handed arguments alone,
 * and then compare exit code, session state and recorded text. Between the two levels, the
 * LineDeviceTest cases work out from arguments and environment which devices the line may be on.
 * The program runs show the effect of that answer: banner and messages go to standard output, to
 * standard error, or nowhere. Both levels expect the same wording, the second without colour
 * sequences.
 */
#include "session/startup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "session/options.h"
#include "support/process.h"
#include "support/program_fixture.h"
#include "support/pty.h"

#ifndef QTRAK_BIN
#define QTRAK_BIN "qtrak"
#endif

namespace qtrak {
namespace {

using test::ProgramRun;
using test::ProgramTest;
using test::run_qtrak;
using test::TempDir;

const std::string BANNER =
    "\033[0;1;33mq\033[5;35mTRAK\033[0;1m: \033[0;32mqTRAK Protocol Driver \033[1;37mv1.0 "
    "\n\033[0m";
// This text and the port message carry no colour sequences, so the same constants serve for the
// recorded screen and for the program's piped output. The comparisons are exact, including the
// space before the newline.
const std::string RATE_MESSAGE = "No Baud Rate Defined, E.g. You forgot /Bxxxxx \n";
const std::string PORT_MESSAGE = "No Serial Port Defined, E.g. You forgot /Px \n";

// The name goes in unchanged between the colour sequences. An empty name still gives the label and
// the line end, which is what an empty node file is expected to show.
std::string caller_line(const std::string& name) {
    return "\033[0;1;33mCaller \033[37m: " + name + "\n\033[0m";
}

// ---- in-process: the steps and the walk, on a recording screen ----

class StartupTest : public ProgramTest {
protected:
    // The start-up steps main() runs before the walk.
    void start_up(const std::vector<std::string>& env) {
        // The default must be in place before read_comdrv(), which replaces it when COMDRV names
        // another driver. Set afterwards, it would wipe out that choice.
        prog.driver_type = DRIVER_UART;
        prepare_screen(prog);
        read_comdrv(prog, env);
        // Runs ahead of the two environment readers below, because the tests expect what those
        // take from QTRAK_LOG and BRAXEN to be still in place when start_up() ends.
        reset_paths(prog);
        read_qtrak_log(prog, env);
        read_braxen(prog, env);
        show_banner(prog);
        narrow_window(prog);
        s().upload_dir.clear();
    }
    // Puts the program's name in front, as in argv, so that a case lists just its arguments.
    // Session state carries over from one walk to the next within a test, so a test that walks in
    // a loop has to reset what matters to it.
    ExitCode walk(std::vector<std::string> args) {
        args.insert(args.begin(), "qtrak");
        return walk_arguments(args);
    }
};

TEST_F(StartupTest, ScreenIsPreparedBeforeTheBannerAndNarrowedAfterIt) {
    start_up({});
    // Compared as an ordered list. The banner arrives as two writes, split before its newline, and
    // the window is set after both, so the banner itself is printed on the full screen. The second
    // number of the window event is the top row, 4 at this point; the caller line later moves it
    // to 6.
    const std::vector<std::string> expected = {
        "detect",
        "clear",
        "write \033[0;1;33mq\033[5;35mTRAK\033[0;1m: \033[0;32mqTRAK Protocol Driver "
        "\033[1;37mv1.0 ",
        "write \n\033[0m",
        "window 0 4 79 21",
    };
    EXPECT_EQ(screen.events(), expected);
    EXPECT_EQ(s().log_path, "qTRAK.LOG");
    // With an empty environment there is no board directory: the flag stays 0, the path stays
    // empty and the log keeps its bare default name.
    EXPECT_EQ(s().board_dir_set, 0);
    EXPECT_EQ(s().board_dir, "");
}

// The lower-case value shows that the driver name is matched without regard to case. The walk then
// replaces the driver, and since /DS selects neither receive nor send, it still ends with no_mode.
TEST_F(StartupTest, ComdrvSetsTheDefaultDriverAndDOverridesIt) {
    start_up({"COMDRV=fossil"});
    EXPECT_EQ(prog.driver_type, DRIVER_FOSSIL);
    EXPECT_EQ(walk({"/DS"}), ExitCode::no_mode);
    EXPECT_EQ(prog.driver_type, DRIVER_STARGATE);
}

// The 200-character entry stands first, so a search that gave up on a long entry, or cut it and
// lost its place, would miss the COMDRV entry behind it.
TEST_F(StartupTest, LongEntryBeforeComdrvDoesNotHideIt) {
    start_up({"PATH=" + std::string(200, 'p'), "COMDRV=DIGIBOARD"});
    EXPECT_EQ(prog.driver_type, DRIVER_DIGIBOARD);
}

// The directory gains a closing slash: "/bbs" is stored as "/bbs/", so file names can be appended
// to it directly.
TEST_F(StartupTest, BraxenGivesTheBoardDirectory) {
    start_up({"BRAXEN=/bbs"});
    EXPECT_EQ(s().board_dir, "/bbs/");
    EXPECT_EQ(s().board_dir_set, 1);
}

TEST_F(StartupTest, ArgumentsExhaustedEndWithNineAndTouchNothing) {
    start_up({});
    screen.clear_text();
    // Counted after clear_text(), so a difference at the end can come from the walk alone.
    const std::size_t events = screen.events().size();
    EXPECT_EQ(walk({"/B19200", "/P1", "file.zip", "/Zzz"}), ExitCode::no_mode);
    EXPECT_EQ(screen.events().size(), events);
    EXPECT_EQ(s().connect_rate, 19200);
    // The index counts from 0 while /P counts from 1, so /P1 is stored as 0. The file name and the
    // unknown /Zzz change neither this nor the rate.
    EXPECT_EQ(s().port_index, 0);
}

// The walk goes from left to right and checks rate and port at the moment it meets /R or /S, so
// options further right come too late. For "/R /B19200 /P1" the rate is still 0 at /R and the
// result is no_rate. For "/P0 /B2400 /R" the rate is 2400 but no port is defined, so the result is
// no_port.
TEST_F(StartupTest, RateAndPortChecksAtReceiveAndSend) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        ExitCode code;
        std::string message;
    };
    const Case cases[] = {
        {"/B to the right of /R is never read", {"/R", "/B19200", "/P1"}, ExitCode::no_rate, RATE_MESSAGE},
        {"port missing", {"/B19200", "/R"}, ExitCode::no_port, PORT_MESSAGE},
        {"/P0 leaves the port undefined", {"/P0", "/B2400", "/R"}, ExitCode::no_port, PORT_MESSAGE},
        {"both missing: the rate is tested first", {"/R"}, ExitCode::no_rate, RATE_MESSAGE},
        {"options after /S are its batch", {"/S", "/B19200", "/P1"}, ExitCode::no_rate, RATE_MESSAGE},
        {"send without a port", {"-b2400", "-s", "*.zip"}, ExitCode::no_port, PORT_MESSAGE},
    };
    for (const Case& c : cases) {
        screen.clear_text();
        // Rate and port survive a walk, so both go back to undefined, which is 0 for the rate and
        // -1 for the port index. Otherwise the 2400 set by the /P0 case would still be there for
        // the lone /R, which expects the rate message.
        s().connect_rate = 0;
        s().port_index = -1;
        EXPECT_EQ(walk(c.args), c.code) << c.what;
        EXPECT_EQ(screen.text(), c.message) << c.what;
    }
}

TEST_F(StartupTest, NodeSetUpWithBraxenStartsTheNodesFilesAndShowsTheCaller) {
    TempDir dir;
    dir.write("NODE3", "Jane Doe\r\nsecond line\r\n");
    // A list left from an earlier call is put in place so that its deletion can be observed.
    dir.write("TRAN3.Log", "OLD.ZIP\r\n");
    start_up({"BRAXEN=" + dir.path()});
    // Drops the banner, so the text compared below is what the walk itself wrote.
    screen.clear_text();
    EXPECT_EQ(walk({"/N3"}), ExitCode::no_mode);
    EXPECT_FALSE(dir.exists("TRAN3.Log"));
    EXPECT_EQ(s().tran_log_path, dir.path() + "/TRAN3.Log");
    EXPECT_EQ(s().log_path, dir.path() + "/qTRAK3.LOG");
    EXPECT_EQ(s().node, 3);
    EXPECT_EQ(screen.text(), caller_line("Jane Doe"));
    // The top row goes from 4 to 6 once the caller line is on the screen, which keeps that line
    // outside the window used from then on.
    EXPECT_EQ(screen.window(), (test::WindowSetting{0, 6, 79, 21}));
}

TEST_F(StartupTest, NodeFileDecidesWhetherTheCallerLineIsShown) {
    struct Case {
        const char* what;
        std::optional<std::string> node_file;  // nullopt: no file
        std::string shown;
        int window_top;
    };
    // What counts is whether the file exists, not whether it holds a name: an empty file or a
    // blank first line still prints the label and moves the window's top to 6, and a missing file
    // does neither. In the last case 100 characters are cut to 79.
    const Case cases[] = {
        {"missing node file: no caller line, window stays", std::nullopt, "", 4},
        {"empty node file: empty name", std::string(""), caller_line(""), 6},
        {"blank first line: empty name", std::string("\r\nJohn\r\n"), caller_line(""), 6},
        {"line end of either kind is dropped", std::string("John\n"), caller_line("John"), 6},
        {"no line end at all", std::string("John"), caller_line("John"), 6},
        {"first line cut at 79 characters", std::string(100, 'n') + "\n",
         caller_line(std::string(79, 'n')), 6},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (c.node_file) dir.write("NODE7", *c.node_file);
        dir.write("TRAN7.Log", "x\n");
        // Running start_up() for every case puts the window's top back to 4, so a 6 found after
        // the walk was set by this case. The path already ends in a slash here and gets another,
        // hence the double slash expected in log_path.
        start_up({"BRAXEN=" + dir.path() + "/"});
        screen.clear_text();
        EXPECT_EQ(walk({"/N7"}), ExitCode::no_mode) << c.what;
        EXPECT_EQ(screen.text(), c.shown) << c.what;
        EXPECT_EQ(screen.window().top, c.window_top) << c.what;
        // Holds for the missing node file too: deleting the sent list does not depend on a
        // caller's name being found.
        EXPECT_FALSE(dir.exists("TRAN7.Log")) << c.what;
        EXPECT_EQ(s().log_path, dir.path() + "//qTRAK7.LOG") << c.what;
    }
}

// The number is taken over, but without a board directory the node's files are left alone: NODE2
// is not shown, TRAN2.Log survives and the log path keeps its default.
TEST_F(StartupTest, NodeWithoutBraxenOnlySetsTheNode) {
    TempDir dir(true);
    dir.write("NODE2", "Jane\n");
    dir.write("TRAN2.Log", "x\n");
    start_up({});
    screen.clear_text();
    EXPECT_EQ(walk({"/N2"}), ExitCode::no_mode);
    EXPECT_EQ(s().node, 2);
    EXPECT_EQ(s().log_path, "qTRAK.LOG");
    EXPECT_EQ(s().tran_log_path, "");
    EXPECT_EQ(screen.text(), "");
    EXPECT_TRUE(dir.exists("TRAN2.Log"));
}

// Without BRAXEN and /N the transfer log is in the current directory, or
// where QTRAK_LOG says; an empty QTRAK_LOG keeps none. BRAXEN with /N wins.
TEST_F(StartupTest, TransferLogIsHereOrWhereQtrakLogSaysNeverAtTheRoot) {
    TempDir dir(true);
    const std::string braxen = "BRAXEN=" + dir.path();
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::vector<std::string> args;
        std::string log_path;
    };
    // An empty QTRAK_LOG differs from an absent one: the first gives an empty path, the second the
    // default name. XQTRAK_LOG ends in the right name, so a match has to start at the beginning of
    // the entry. With both variables set, BRAXEN alone leaves /x in force; adding /N4 is what
    // moves the log to qTRAK4.LOG in the board directory.
    const Case cases[] = {
        {"nothing set", {}, {}, "qTRAK.LOG"},
        {"QTRAK_LOG names a file", {"QTRAK_LOG=/var/log/bbs/qtrak.log"}, {},
         "/var/log/bbs/qtrak.log"},
        {"QTRAK_LOG empty: no transfer log", {"QTRAK_LOG="}, {}, ""},
        {"a name that only contains it does not count", {"XQTRAK_LOG=/x"}, {}, "qTRAK.LOG"},
        {"BRAXEN without /N", {"QTRAK_LOG=/x", braxen}, {}, "/x"},
        {"BRAXEN with /N wins", {"QTRAK_LOG=/x", braxen}, {"/N4"}, dir.path() + "/qTRAK4.LOG"},
    };
    for (const Case& c : cases) {
        // A new session for each case, so that a path or node number left by one case cannot
        // satisfy the next.
        s() = Session{};
        start_up(c.env);
        EXPECT_EQ(walk(c.args), ExitCode::no_mode) << c.what;
        EXPECT_EQ(s().log_path, c.log_path) << c.what;
    }
}

// The line device is found through the port layer, which reads QTRAK_COM<n>.
class LineDeviceTest : public ::testing::Test {
protected:
    // setenv() changes the whole test process, so a leftover value would alter the device that
    // later tests find for port 1.
    void TearDown() override { ::unsetenv("QTRAK_COM1"); }

    // Sets QTRAK_COM1 to `com1` (nullptr: unset) and gives the command line
    // with the program's name before `args`.
    static std::vector<std::string> command_line(const char* com1, std::vector<std::string> args) {
        if (com1) {
            ::setenv("QTRAK_COM1", com1, 1);
        } else {
            ::unsetenv("QTRAK_COM1");
        }
        args.insert(args.begin(), "qtrak");
        return args;
    }
};

TEST_F(LineDeviceTest, PreScanFindsTheDeviceTheRunWillOpen) {
    struct Case {
        const char* what;
        const char* com1;  // nullptr: unset
        std::vector<std::string> env;
        std::vector<std::string> args;
        std::optional<std::string> device;
    };
    // The result is the device open at the first /R or /S, or nullopt if the run would end before
    // opening one. Without a variable, port n maps to /dev/ttyS(n-1), so /P1 followed by /P3 gives
    // /dev/ttyS2. The FOSSIL driver uses "-" instead, unless a later /D selects another driver, as
    // /DS does here.
    const Case cases[] = {
        {"receive on stdio", "-", {}, {"/B19200", "/P1", "/R"}, "-"},
        {"send on a descriptor", "fd:1", {}, {"/B19200", "/P1", "/S", "x"}, "fd:1"},
        {"a device path", "/dev/ttyUSB0", {}, {"-b19200", "-p1", "-r"}, "/dev/ttyUSB0"},
        {"no /R or /S: nothing is opened", "-", {}, {"/B19200", "/P1"}, std::nullopt},
        {"port right of /R is not the run's", "-", {}, {"/B19200", "/R", "/P1"}, std::nullopt},
        {"no rate: the run stops before the line", "-", {}, {"/P1", "/R"}, std::nullopt},
        {"/P0: no port", "-", {}, {"/B19200", "/P0", "/R"}, std::nullopt},
        {"FOSSIL without QTRAK_COM1 is stdio", nullptr, {"COMDRV=FOSSIL"},
         {"/B19200", "/P1", "/R"}, "-"},
        {"/D overrides COMDRV", nullptr, {"COMDRV=FOSSIL"}, {"/B19200", "/P1", "/DS", "/R"},
         "/dev/ttyS0"},
        {"later /P wins", nullptr, {}, {"/B19200", "/P1", "/P3", "/R"}, "/dev/ttyS2"},
    };
    for (const Case& c : cases) {
        // command_line() is evaluated as an argument, so QTRAK_COM1 is set or removed before
        // line_device_of() starts. The entries in c.env are handed over as a list and do not enter
        // the process environment.
        EXPECT_EQ(line_device_of(command_line(c.com1, c.args), c.env), c.device) << c.what;
    }
}

// The console keeps off every device the line may be on, not only the one
// the walk would open: a run that stops early must not guess wrong.
TEST_F(LineDeviceTest, EveryDeviceTheLineMayBeOnIsAvoided) {
    using Devices = std::vector<std::string>;
    struct Case {
        const char* what;
        const char* com1;  // nullptr: unset
        std::vector<std::string> env;
        std::vector<std::string> args;
        // Compared in order and with repeats kept: first the device the walk finds, if any, then
        // those added from the environment list or the driver.
        Devices devices;
    };
    // The walk's device depends on the process environment, the other variables on the env list,
    // so "-" given in both appears twice. QTRAK_COMX has no port number and QTRAK_COM3 has no
    // value, so neither adds a device. FOSSIL adds "-" when the walk finds no device, but not when
    // the port's own variable has already settled it.
    const Case cases[] = {
        {"the walk's device and the variable it came from", "-", {"QTRAK_COM1=-"},
         {"/B19200", "/P1", "/R"}, {"-", "-"}},
        {"a stdio variable of another port", nullptr, {"QTRAK_COM2=-,telnet"},
         {"/B19200", "/P99", "/R"}, {"/dev/ttyS98", "-,telnet"}},
        {"no port named: every variable", nullptr,
         {"QTRAK_COM1=fd:1", "QTRAK_COM12=/dev/ttyUSB0", "QTRAK_COMX=-", "QTRAK_COM3="},
         {"/B19200", "/R"}, {"fd:1", "/dev/ttyUSB0"}},
        {"FOSSIL from COMDRV, run stops early", nullptr, {"COMDRV=FOSSIL"}, {"/P1", "/R"},
         {"-"}},
        {"FOSSIL from /D, no /R or /S", nullptr, {}, {"/B2400", "/df", "/P1"}, {"-"}},
        {"FOSSIL with the port's own variable: the walk knows", "/dev/ttyUSB0",
         {"COMDRV=FOSSIL", "QTRAK_COM1=/dev/ttyUSB0"}, {"/B2400", "/P1", "/S", "x"},
         {"/dev/ttyUSB0", "/dev/ttyUSB0"}},
        {"nothing that could be stdio", nullptr, {}, {"/B2400", "/P1"}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(possible_line_devices(command_line(c.com1, c.args), c.env), c.devices) << c.what;
    }
}

// ---- the built program, in a temp directory with a controlled environment ----

// qtrak's stdout and stderr are pipes here, so its screen is the plain
// stream: the same texts without their colour sequences.
const std::string PLAIN_BANNER = "qTRAK: qTRAK Protocol Driver v1.0 \n";

std::string plain_caller_line(const std::string& name) { return "Caller : " + name + "\n"; }

// Holds nothing but PATH, so a case has to name each session variable it relies on.
const std::vector<std::string> BASE_ENV = {"PATH=/usr/bin:/bin"};

std::vector<std::string> with(std::vector<std::string> extra) {
    std::vector<std::string> env = BASE_ENV;
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

TEST(StartupProgram, ExitCodesAndMessagesOfTheCommandLine) {
    TempDir dir;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;  // what a run that does nothing lacked
    };
    const std::string all_missing =
        "qtrak: missing /B<rate>, /P<n> and /R (receive) or /S (send); see qtrak --help\n";
    // Runs that end with 5 or 6 give their reason on the screen and leave standard error empty.
    // Runs that end with 9 add one line there, listing just what was lacking: "/P2 /K" has a port,
    // so the line names rate and mode. "B19200" has no option sign in front, so it does not count
    // as a rate and all three are listed.
    const Case cases[] = {
        {"no arguments: banner, then 9", {}, 9, PLAIN_BANNER, all_missing},
        {"/B right of /R: rate message, 6", {"/R", "/B19200", "/P1"}, 6,
         PLAIN_BANNER + RATE_MESSAGE, ""},
        {"no port: port message, 5", {"/B19200", "/R"}, 5, PLAIN_BANNER + PORT_MESSAGE, ""},
        {"/P0: port message, 5", {"/P0", "/B2400", "/R"}, 5, PLAIN_BANNER + PORT_MESSAGE, ""},
        {"only non-options: 9", {"hello", "B19200"}, 9, PLAIN_BANNER, all_missing},
        {"rate and port, no mode: 9", {"/B19200", "/P1"}, 9, PLAIN_BANNER,
         "qtrak: missing /R (receive) or /S (send); see qtrak --help\n"},
        {"no port, no mode: 9", {"/B19200"}, 9, PLAIN_BANNER,
         "qtrak: missing /P<n> and /R (receive) or /S (send); see qtrak --help\n"},
        {"no rate, no mode: 9", {"/P2", "/K"}, 9, PLAIN_BANNER,
         "qtrak: missing /B<rate> and /R (receive) or /S (send); see qtrak --help\n"},
    };
    for (const Case& c : cases) {
        ProgramRun r = run_qtrak(c.args, BASE_ENV, dir.path());
        EXPECT_EQ(r.code, c.code) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

TEST(StartupProgram, PortThatCannotBeOpenedEndsWithFiveAfterTheStatusLine) {
    TempDir dir;
    ProgramRun r = run_qtrak({"/b19200", "-p2", "/r"}, with({"QTRAK_COM2=/nonexistent/tty"}), dir.path());
    EXPECT_EQ(r.code, 5);
    // rfind() with position 0 can match at the very start and nowhere else, which makes it a test
    // for a prefix.
    ASSERT_EQ(r.out.rfind(PLAIN_BANNER, 0), 0u) << r.out;
    const std::string rest = r.out.substr(PLAIN_BANNER.size());
    EXPECT_NE(rest.find(" COM2 "), std::string::npos) << rest;
    EXPECT_NE(rest.find("Connect Rate 19200"), std::string::npos) << rest;
    // A missing port also ends with 5, so the exit code alone would not tell the two apart. That
    // neither message appears shows that the options were accepted and that opening the device
    // failed.
    EXPECT_EQ(rest.find("No Serial Port"), std::string::npos);
    EXPECT_EQ(rest.find("No Baud Rate"), std::string::npos);
}

// The status line comes out before the port is opened, so a device that does not exist is enough
// to see both rates: 38400 from /B as the connect rate, 57600 from /L as the port's own.
TEST(StartupProgram, LockedRateRunsThePortWhileTheConnectRateIsShown) {
    TempDir dir;
    ProgramRun r = run_qtrak({"/B38400", "/L57600", "/P1", "/R"}, with({"QTRAK_COM1=/nonexistent/tty"}),
                      dir.path());
    EXPECT_EQ(r.code, 5);
    EXPECT_NE(r.out.find("Connect Rate 38400"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Uart Rate 57600"), std::string::npos) << r.out;
}

TEST(StartupProgram, NodeSetUpDeletesTheSentListAndShowsTheCaller) {
    TempDir dir;
    dir.write("NODE3", "Jane Doe\r\nsecond line\r\n");
    dir.write("TRAN3.Log", "OLD.ZIP\r\n");
    ProgramRun r = run_qtrak({"/N3"}, with({"BRAXEN=" + dir.path()}), dir.path());
    EXPECT_EQ(r.code, 9);
    EXPECT_EQ(r.out, PLAIN_BANNER + plain_caller_line("Jane Doe"));
    EXPECT_FALSE(dir.exists("TRAN3.Log"));
}

TEST(StartupProgram, MissingNodeFileLeavesTheCallerLineOut) {
    TempDir dir;
    dir.write("TRAN3.Log", "OLD.ZIP\r\n");
    ProgramRun r = run_qtrak({"/N3"}, with({"BRAXEN=" + dir.path()}), dir.path());
    EXPECT_EQ(r.code, 9);
    EXPECT_EQ(r.out, PLAIN_BANNER);
    EXPECT_FALSE(dir.exists("TRAN3.Log"));
}

TEST(StartupProgram, ScreenGoesWhereTheLineIsNot) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string com1;
        bool stderr_on_stdout;
        bool screen_on_stdout;
        bool screen_on_stderr;
    };
    // /proc/self/fd/1 is a path that leads to the program's own standard output, so comparing the
    // setting with "-" would not reveal that the line is there.
    const Case cases[] = {
        // stdin is /dev/null: a stdio line hangs up at once and the
        // session ends normally.
        {"line on stdio: screen on stderr", "-", false, false, true},
        {"stdout and stderr both the line: no screen", "-", true, false, false},
        {"device path that is stdout: screen on stderr", "/proc/self/fd/1", false, false, true},
        {"line elsewhere: screen on stdout", "/nonexistent/tty", false, true, false},
    };
    for (const Case& c : cases) {
        ProgramRun r = run_qtrak({"/B19200", "/P1", "/R"}, with({"QTRAK_COM1=" + c.com1}),
                                 dir.path(), c.stderr_on_stdout);
        // Presence is compared with the expected flag, so a screen that turns up on the wrong
        // stream fails as surely as one that is missing from the right stream.
        EXPECT_EQ(r.out.find("qTRAK Protocol Driver") != std::string::npos, c.screen_on_stdout)
            << c.what << "\nstdout: " << r.out;
        EXPECT_EQ(r.out.find("Connect Rate") != std::string::npos, c.screen_on_stdout)
            << c.what;
        EXPECT_EQ(r.err.rfind(PLAIN_BANNER, 0) == 0, c.screen_on_stderr)
            << c.what << "\nstderr: " << r.err;
        EXPECT_EQ(r.err.find("Connect Rate 19200") != std::string::npos, c.screen_on_stderr)
            << c.what;
    }
}

// A board that puts the caller's line on standard input and output must
// never see a screen byte there, however the run stops before its port is
// open: everything goes to standard error.
TEST(StartupProgram, EarlyExitWithTheLineOnStandardOutputLeavesItEmpty) {
    TempDir dir;
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::vector<std::string> args;
        int code;
        std::string message;  // on stderr after the banner
    };
    const std::string fossil_rates = "300, 600, 1200, 2400, 4800, 9600, 19200, 38400";
    // The line counts as possibly on standard output even when the run never gets to it. With /P99
    // the port is COM99, yet the "-" in QTRAK_COM1 still sends the screen to standard error. The
    // FOSSIL driver has the same effect with no variable set, whether it comes from COMDRV or from
    // /DF. The 57600 case fails because the highest rate in the driver's list is 38400.
    const Case cases[] = {
        {"no /B", {"QTRAK_COM1=-"}, {"/P1", "/R"}, 6, RATE_MESSAGE},
        {"no /P", {"QTRAK_COM1=-"}, {"/B19200", "/R"}, 5, PORT_MESSAGE},
        {"/P99 names a port that is not there", {"QTRAK_COM1=-"}, {"/B19200", "/P99", "/R"}, 5,
         "COM99 (/dev/ttyS98; QTRAK_COM99 not set): No such file or directory\n"},
        {"neither /R nor /S", {"QTRAK_COM1=-"}, {"/B19200", "/P1"}, 9,
         "qtrak: missing /R (receive) or /S (send); see qtrak --help\n"},
        {"unknown options only", {"QTRAK_COM1=-,telnet"}, {"/Q", "/Zfoo", "-x", "word"}, 9,
         "qtrak: missing /B<rate>, /P<n> and /R (receive) or /S (send); see qtrak --help\n"},
        {"malformed variable of the port named", {"QTRAK_COM1=-", "QTRAK_COM2=fd:x"},
         {"/B19200", "/P2", "/R"}, 5,
         "COM2: QTRAK_COM2=\"fd:x\": the descriptor must be a decimal number of 0 or more\n"},
        {"FOSSIL default line, no /B", {"COMDRV=FOSSIL"}, {"/P1", "/S", "x"}, 6, RATE_MESSAGE},
        {"FOSSIL default line, a rate FOSSIL lacks", {"COMDRV=FOSSIL"}, {"/B57600", "/P1", "/R"},
         5, "COM1: 57600 bit/s (/B) is outside the FOSSIL driver's rates (" + fossil_rates + ")\n"},
        {"FOSSIL from /D, no /R or /S", {}, {"/DF", "/B2400"}, 9,
         "qtrak: missing /P<n> and /R (receive) or /S (send); see qtrak --help\n"},
    };
    for (const Case& c : cases) {
        ProgramRun r = run_qtrak(c.args, with(c.env), dir.path());
        EXPECT_EQ(r.code, c.code) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err.rfind(PLAIN_BANNER, 0), 0u) << c.what << "\nstderr: " << r.err;
        if (!c.message.empty()) {
            // Compares the end of the stream with the message. The min() keeps the start position
            // from wrapping below zero when the output is shorter than the message, so such a run
            // fails the comparison instead of making substr() throw.
            EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), c.message.size())),
                      c.message)
                << c.what << "\nstderr: " << r.err;
        }
    }
}

// A port that does not open says why on the console, in one line after the
// status line: the port, the variable its device came from, the reason.
TEST(StartupProgram, PortThatDoesNotOpenSaysWhy) {
    TempDir dir;
    test::Pty pty;
    ASSERT_TRUE(pty.ok());
    // Another program holds the device.
    const int holder = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // A flock() lock belongs to the open file, not to the path, so the program's own open of the
    // same device conflicts with it. LOCK_NB turns a lock that cannot be had into a failure
    // instead of a wait.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    struct Case {
        const char* what;
        std::string com1;
        std::string message;
    };
    // A well-formed value is shown in brackets after the port, followed by the system's reason or
    // the program's own. A value that cannot be parsed is quoted instead, followed by what is
    // wrong with it.
    const Case cases[] = {
        {"missing device", "/dev/ttyUSB9",
         "COM1 (QTRAK_COM1=/dev/ttyUSB9): No such file or directory"},
        {"busy device", pty.slave_path(),
         "COM1 (QTRAK_COM1=" + pty.slave_path() +
             "): device busy (another program holds its lock)"},
        {"closed descriptor", "fd:987", "COM1 (QTRAK_COM1=fd:987): descriptor 987 is not open"},
        {"no descriptor number", "fd:", "COM1: QTRAK_COM1=\"fd:\": no descriptor number after fd:"},
        {"unknown suffix", "fd:5,foo",
         "COM1: QTRAK_COM1=\"fd:5,foo\": unknown option \"foo\" (known: telnet)"},
    };
    for (const Case& c : cases) {
        ProgramRun r = run_qtrak({"/B19200", "/P1", "/R"}, with({"QTRAK_COM1=" + c.com1}),
                                 dir.path());
        EXPECT_EQ(r.code, 5) << c.what;
        // The status line, then the reason as the last line.
        const std::size_t status = r.out.find("Connect Rate 19200");
        ASSERT_NE(status, std::string::npos) << c.what << "\n" << r.out;
        const std::size_t reason = r.out.find("\n" + c.message + "\n", status);
        EXPECT_NE(reason, std::string::npos) << c.what << "\n" << r.out;
        // The match starts at the newline before the message, so its length plus the two newlines
        // must reach the end of the output. A 10-character message found at 100 needs a total size
        // of 112; anything printed after it breaks the equality.
        EXPECT_EQ(reason + c.message.size() + 2, r.out.size()) << c.what << "\n" << r.out;
        EXPECT_EQ(r.err, "") << c.what;
    }
    ::close(holder);
}

TEST(StartupProgram, MissingListFileSaysSoAndEndsWithFour) {
    TempDir dir;
    test::Pty pty;
    ASSERT_TRUE(pty.ok());
    // The terminal gives the run a port that opens, so the 4 comes from the list file and not from
    // the line. The @ marks the argument as a list and is not part of the name in the message.
    ProgramRun r = run_qtrak({"/B19200", "/P1", "/S", "@NOFILE.LST"},
                             with({"QTRAK_COM1=" + pty.slave_path()}), dir.path());
    EXPECT_EQ(r.code, 4);
    const std::string message = "list file NOFILE.LST: No such file or directory\n";
    // Guards the subtraction in the next check, which would wrap if the output were shorter than
    // the message.
    ASSERT_GE(r.out.size(), message.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - message.size()), message) << r.out;
}

}  // namespace
}  // namespace qtrak
