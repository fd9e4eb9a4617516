// open_port: the driver types and their rates, serial.cfg and the board
// table, the status line, the host device, and a failed open.
#include "port/open_port.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "port/board_table.h"
#include "port/fd_port.h"
#include "session/session.h"
#include "support/port_results.h"
#include "support/env_var.h"
#include "support/program_fixture.h"
#include "support/pty.h"

namespace qtrak::test {
namespace {

// Opens ports through the session and directly through the port layer, and checks which requests
// succeed, what the line is set to, and how a failure is worded. The fixture points the port's
// environment variable at a pseudo-terminal, fills in the session's port and rates, and then
// opens, so real terminal calls run without hardware. The current port and the board table outlive
// a single open, so the fixture closes the port and resets the table; the port is closed before
// the pty member goes away. Tests without the fixture check device names, the status line and
// serial.cfg parsing.
class OpenPortTest : public ProgramTest {
protected:
    OpenPortTest() { reset_board_table(); }
    ~OpenPortTest() override {
        close_current_port();
        reset_board_table();
    }

    // Opens with the device of COM<port_index + 1> on the pty (unless the
    // case names another device); true when it opened.
    bool open_with(std::int16_t driver, std::int16_t port_index, std::int32_t connect,
                   std::int32_t locked = 0, const char* device = nullptr) {
        // The session fields and the variable must be set before open_port runs, as it takes only
        // the driver. The index counts from 0 and the variable from 1: index 4 sets QTRAK_COM5.
        s().port_index = port_index;
        s().connect_rate = connect;
        s().locked_rate = locked;
        EnvVar where("QTRAK_COM" + std::to_string(port_index + 1),
                     device ? device : pty.slave_path().c_str());
        return open_port(driver);
    }
    // The port open_port installed in place of the fixture's simulator.
    FdPort* opened() { return dynamic_cast<FdPort*>(current_port()); }

    // Its slave stands in for the port's device.
    Pty pty{Pty::Master::nonblocking};
};

// One attempt to open at a connect rate with no locked rate; opens tells whether it must succeed.
struct RateCase {
    const char* what;
    std::int16_t driver;
    std::int16_t port_index;
    std::int32_t rate;
    bool opens;
};

TEST_F(OpenPortTest, EachDriverTypeTakesOnlyItsRatesAndPorts) {
    // The rows sit on both sides of the limits. The built-in StarGate board holds indexes 4 to 19,
    // so 4 and 19 open while 2 and 20 do not. 230400 passes for DigiBoard but is above Arnet's
    // 115200.
    const RateCase cases[] = {
        {"UART at its fastest", DRIVER_UART, 0, 115200, true},
        {"UART at its slowest", DRIVER_UART, 0, 1, true},
        {"UART without a rate", DRIVER_UART, 0, 0, false},
        {"UART above the divisor's range", DRIVER_UART, 0, 115201, false},
        {"UART with a negative rate", DRIVER_UART, 0, -9600, false},
        {"FOSSIL at a code's rate", DRIVER_FOSSIL, 0, 38400, true},
        {"FOSSIL at 57600, which has no code", DRIVER_FOSSIL, 0, 57600, false},
        {"FOSSIL at 115200", DRIVER_FOSSIL, 0, 115200, false},
        {"StarGate on the built-in board", DRIVER_STARGATE, 4, 38400, true},
        {"StarGate on the built-in board's last channel", DRIVER_STARGATE, 19, 1050, true},
        {"StarGate below every board", DRIVER_STARGATE, 2, 38400, false},
        {"StarGate past the built-in board", DRIVER_STARGATE, 20, 38400, false},
        {"StarGate at a rate the board lacks", DRIVER_STARGATE, 4, 57600, false},
        {"DigiBoard fast", DRIVER_DIGIBOARD, 0, 230400, true},
        {"Arnet at its limit", DRIVER_ARNET, 0, 115200, true},
        {"Arnet above its limit", DRIVER_ARNET, 0, 230400, false},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts the row from the built-in boards, so that no earlier open decides which StarGate
        // ports exist.
        reset_board_table();
        TempDir dir(true);  // no serial.cfg
        const bool did_open = open_with(c.driver, c.port_index, c.rate);
        if (c.opens) {
            EXPECT_TRUE(did_open);
            // opened() casts dynamically and gives null if the current port is not an FdPort, so
            // this must hold before it is used below.
            ASSERT_NE(opened(), nullptr);
            // The open's own settings go through on the line.
            EXPECT_EQ(opened()->use_xon_xoff(0), PortResult::done);
            EXPECT_EQ(opened()->use_rts_cts(1), PortResult::done);
            // XON/XOFF off and RTS/CTS on, whatever the driver.
            termios t{};
            // Reads the settings back from the terminal itself, since a result of done does not
            // show what the line was left with. IXON governs output and IXOFF input, so both must
            // be clear.
            ASSERT_EQ(tcgetattr(opened()->in_fd(), &t), 0);
            EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
            EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
            // The session's descriptors must be those of the port just opened, not of an earlier
            // one.
            EXPECT_EQ(line_fd_in(), opened()->in_fd());
            EXPECT_EQ(line_fd_out(), opened()->out_fd());
        } else {
            EXPECT_FALSE(did_open);
        }
        close_current_port();
    }
}

TEST_F(OpenPortTest, DriverTypesWithoutAnOperationAnswerUnsupported) {
    ASSERT_TRUE(open_with(DRIVER_FOSSIL, 0, 38400));
    FailureWatch failures;
    // The watch is attached to this port object, so it has to follow the open; it then records the
    // refusal that set_rts also returns.
    failures.watch(*current_port());
    EXPECT_EQ(current_port()->set_rts(0), PortResult::unsupported);
    EXPECT_EQ(failures.last(), PortResult::unsupported);
    EXPECT_GE(current_port()->tx_pending(), 0);
    close_current_port();

    ASSERT_TRUE(open_with(DRIVER_ARNET, 0, 115200));
    // Here the answer stands in the place of a count, so a caller has to compare it with
    // PORT_UNSUPPORTED before using it as a number of bytes.
    EXPECT_EQ(current_port()->tx_pending(), PORT_UNSUPPORTED);
    close_current_port();

    ASSERT_TRUE(open_with(DRIVER_UART, 0, 38400));
    EXPECT_GE(current_port()->tx_pending(), 0);
}

TEST_F(OpenPortTest, DeviceThatCannotBeOpenedEndsWithExitFive) {
    TempDir dir;
    dir.write("plain", "not a tty");
    // The table below keeps a pointer into this string, so it must live as long as the loop.
    const std::string plain = dir.file("plain");
    struct Case {
        const char* what;
        const char* device;
    } cases[] = {
        {"missing device", "/nonexistent/ttyS0"},
        {"regular file", plain.c_str()},
        {"closed descriptor", "fd:987"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what an earlier row may have shown, so that the check below speaks of this open
        // alone.
        screen.clear_text();
        EXPECT_FALSE(open_with(DRIVER_UART, 0, 38400, 0, c.device));
        // The status line is kept apart from this text: it is written even when the open fails.
        EXPECT_EQ(screen.text(), "") << "nothing more is shown";
    }
}

// The session shows the failure; the port layer only words it: the port,
// where its device came from, and the reason, in one line.
TEST_F(OpenPortTest, FailureNamesThePortWhereItsDeviceCameFromAndWhy) {
    TempDir dir(true);  // no serial.cfg
    dir.write("plain", "not a tty");
    const std::string plain = dir.file("plain");
    const std::string slave = pty.slave_path();
    // Another program on the pty: its lock makes the device busy.
    const int holder = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // flock locks belong to the open file description, so this one conflicts with a second open of
    // the same device even inside one process. LOCK_NB makes a lock that cannot be had fail at
    // once instead of hanging the test.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    // One refused request with the whole message expected. error is an errno value where the
    // device or its name is at fault, and 0 where the rate or the board table rules the request
    // out.
    struct Case {
        const char* what;
        std::int16_t driver;
        std::int16_t port_index;
        std::int32_t connect;
        std::int32_t locked;
        const char* device;  // QTRAK_COM<port_index + 1>; nullptr: unset
        std::string message;
        int error;
    };
    // The mark in a rate message tells which rate was refused: with connect 38400 and locked 57600
    // the FOSSIL row must blame 57600 and say /L, though 38400 has a code. Index 98 checks the
    // numbering: COM99, but /dev/ttyS98.
    const Case cases[] = {
        {"missing device", DRIVER_UART, 0, 38400, 0, "/dev/ttyUSB9",
         "COM1 (QTRAK_COM1=/dev/ttyUSB9): No such file or directory", ENOENT},
        {"regular file", DRIVER_UART, 0, 38400, 0, plain.c_str(),
         "COM1 (QTRAK_COM1=" + plain + "): not a terminal device", ENOTTY},
        {"busy device", DRIVER_UART, 1, 38400, 0, slave.c_str(),
         "COM2 (QTRAK_COM2=" + slave + "): device busy (another program holds its lock)",
         EWOULDBLOCK},
        {"closed descriptor", DRIVER_UART, 0, 38400, 0, "fd:987",
         "COM1 (QTRAK_COM1=fd:987): descriptor 987 is not open", EBADF},
        {"descriptor that is no number", DRIVER_UART, 0, 38400, 0, "fd:x",
         "COM1: QTRAK_COM1=\"fd:x\": the descriptor must be a decimal number of 0 or more",
         EINVAL},
        {"descriptor missing", DRIVER_UART, 0, 38400, 0, "fd:",
         "COM1: QTRAK_COM1=\"fd:\": no descriptor number after fd:", EINVAL},
        {"unknown suffix", DRIVER_UART, 0, 38400, 0, "fd:5,foo",
         "COM1: QTRAK_COM1=\"fd:5,foo\": unknown option \"foo\" (known: telnet)", EINVAL},
        {"default device of a port far up", DRIVER_UART, 98, 38400, 0, nullptr,
         "COM99 (/dev/ttyS98; QTRAK_COM99 not set): No such file or directory", ENOENT},
        {"UART rate too high", DRIVER_UART, 0, 115201, 0, slave.c_str(),
         "COM1: 115201 bit/s (/B) is outside the UART driver's rates (1 to 115200)", 0},
        {"locked rate FOSSIL has no code for", DRIVER_FOSSIL, 0, 38400, 57600, nullptr,
         "COM1: 57600 bit/s (/L) is outside the FOSSIL driver's rates (300, 600, 1200, 2400, "
         "4800, 9600, 19200, 38400)",
         0},
        {"Arnet above its limit", DRIVER_ARNET, 0, 230400, 0, slave.c_str(),
         "COM1: 230400 bit/s (/B) is outside the Arnet driver's rates (1 to 115200)", 0},
        {"StarGate port on no board", DRIVER_STARGATE, 2, 38400, 0, slave.c_str(),
         "COM3: no StarGate board holds this port (see serial.cfg)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_board_table();
        screen.clear_text();
        EnvVar where("QTRAK_COM" + std::to_string(c.port_index + 1), c.device);
        PortFailure failure;
        const PortRequest request{c.driver, c.port_index, c.connect, c.locked};
        // Calls the port layer directly with a full request, past the session, so the failure
        // arrives in the struct; a null result means no port was made.
        EXPECT_EQ(qtrak::open_port(request, screen, board_table(), &failure), nullptr);
        EXPECT_EQ(failure.message, c.message);
        EXPECT_EQ(failure.error, c.error);
        EXPECT_EQ(screen.text(), "") << "the session shows it, not the port layer";
    }
    ::close(holder);
}

// port_origin takes the COM number counted from 1, so 4 gives /dev/ttyS3.
TEST(PortOrigin, NamesTheVariableOrTheDefaultItStoodFor) {
    EnvVar com4("QTRAK_COM4", nullptr);
    EXPECT_EQ(port_origin(4, DRIVER_UART), "/dev/ttyS3; QTRAK_COM4 not set");
    EXPECT_EQ(port_origin(4, DRIVER_FOSSIL),
              "standard input and output, the FOSSIL default; QTRAK_COM4 not set");
    // The variable is looked up anew at the call, and its text is repeated whole, options
    // included.
    com4.set("-,telnet");
    EXPECT_EQ(port_origin(4, DRIVER_FOSSIL), "QTRAK_COM4=-,telnet");
}

TEST_F(OpenPortTest, StatusLineShowsConnectAndLockedRateEvenWhenTheOpenFails) {
    // The C locale makes the separator a plain "|", whatever locale the tests run under.
    EnvVar locale("LC_ALL", "C");
    // With a locked rate the two fields differ: Connect Rate shows 28800 and Uart Rate the locked
    // 115200.
    ASSERT_TRUE(open_with(DRIVER_UART, 0, 28800, 115200));
    const std::string expected =
        "\x1b[0;30;47m COM1         |        Connect Rate 28800         |        Uart Rate "
        "115200    \x1b[0m\n";
    EXPECT_EQ(screen.status(), expected);
    close_current_port();

    // status() keeps adding up, so its length before the second open marks where the new line
    // starts. That open has no locked rate, so 57600 appears in both fields, and FOSSIL's refusal
    // of 57600 does not stop the line.
    std::string before = screen.status();
    EXPECT_FALSE(open_with(DRIVER_FOSSIL, 6, 57600));
    EXPECT_EQ(screen.status().substr(before.size()),
              "\x1b[0;30;47m COM7         |        Connect Rate 57600         |        Uart Rate "
              "57600     \x1b[0m\n");
}

// What an earlier call left on the line is gone when the port opens, on a
// tty and on standard input alike; what comes after is all there.
TEST_F(OpenPortTest, InputWaitingWhenThePortOpensIsDiscarded) {
    // None of these bytes occurs in "new", so a single one left over would show in the comparison
    // below.
    const std::string stale = std::string(3000, 'x') + "\x04\xae\xae";
    for (const char* device : {"tty", "-"}) {
        SCOPED_TRACE(device);
        Pty line{Pty::Master::nonblocking, Pty::Slave::opened};
        // Raw mode hands the bytes on unchanged and at once. In canonical mode the terminal would
        // hold input back until a line ends and would treat \x04 as end of file.
        ASSERT_TRUE(line.ok() && line.make_raw());
        // Standard input and output are the slave for the "-" case.
        const int saved_in = ::dup(STDIN_FILENO);
        const int saved_out = ::dup(STDOUT_FILENO);
        const bool stdio = std::string(device) == "-";
        // Descriptors 0 and 1 belong to the whole test process, so the copies made above are put
        // back once the port is closed.
        if (stdio) {
            ASSERT_EQ(::dup2(line.slave(), STDIN_FILENO), STDIN_FILENO);
            ASSERT_EQ(::dup2(line.slave(), STDOUT_FILENO), STDOUT_FILENO);
        }
        // Must come before the open: these bytes play the input already waiting, while "new" is
        // sent after it and has to survive.
        ASSERT_TRUE(line.send(stale));
        ASSERT_TRUE(open_with(DRIVER_UART, 0, 38400, 0, stdio ? "-" : line.slave_path().c_str()));
        SerialPort& line_port = *current_port();
        EXPECT_EQ(line_port.rx_ready(), 0);
        ASSERT_TRUE(line.send("new"));
        std::string got;
        // read_char can come back empty before the bytes have crossed the pty, so it is retried,
        // with a bound that lets a lost byte fail the test instead of hanging it.
        for (int i = 0; i < 2000 && got.size() < 3; ++i) {
            if (const auto ch = line_port.read_char()) got += static_cast<char>(*ch);
        }
        EXPECT_EQ(got, "new");
        EXPECT_EQ(line_port.rx_ready(), 0);
        close_current_port();
        ::dup2(saved_in, STDIN_FILENO);
        ::dup2(saved_out, STDOUT_FILENO);
        ::close(saved_in);
        ::close(saved_out);
    }
}

// The three bytes are the UTF-8 form of U+2502. The character set is recognised both as "UTF-8"
// and as "utf8", and with no locale set the bar falls back to ASCII.
TEST(StatusLine, LightVerticalLineFollowsTheConsoleCharacterSet) {
    struct Case {
        const char* lc_all;
        const char* lang;
        const char* bar;
    } cases[] = {
        {"C", "en_US.UTF-8", "|"},  // LC_ALL wins
        {nullptr, "en_US.UTF-8", "\xE2\x94\x82"},
        {nullptr, "de_DE.utf8", "\xE2\x94\x82"},
        {nullptr, "POSIX", "|"},
        {nullptr, nullptr, "|"},
    };
    for (const Case& c : cases) {
        EnvVar all("LC_ALL", c.lc_all);
        // LC_CTYPE ranks between LC_ALL and LANG, so a value inherited from the environment would
        // hide the LANG of the row.
        EnvVar ctype("LC_CTYPE", nullptr);
        EnvVar lang("LANG", c.lang);
        const std::string bar = c.bar;
        EXPECT_EQ(status_line(3, 2400, 2400),
                  "\x1b[0;30;47m COM3         " + bar + "        Connect Rate 2400          " + bar +
                      "        Uart Rate 2400      \x1b[0m\n")
            << (c.lang ? c.lang : "-");
    }
}

// The number counts from 1, so COM2 stands for /dev/ttyS1. The FOSSIL default differs, but a
// variable that is set overrides it like the others.
TEST(PortDevice, EnvironmentNamesTheDeviceElseTheDriversDefault) {
    EnvVar com2("QTRAK_COM2", nullptr);
    EXPECT_EQ(port_device(2, DRIVER_UART), "/dev/ttyS1");
    EXPECT_EQ(port_device(2, DRIVER_STARGATE), "/dev/ttyS1");
    EXPECT_EQ(port_device(2, DRIVER_FOSSIL), "-") << "the caller already owns the line";
    {
        EnvVar set("QTRAK_COM2", "/dev/ttyUSB0");
        EXPECT_EQ(port_device(2, DRIVER_UART), "/dev/ttyUSB0");
        EXPECT_EQ(port_device(2, DRIVER_FOSSIL), "/dev/ttyUSB0");
    }
    {
        EnvVar empty("QTRAK_COM2", "");
        EXPECT_EQ(port_device(2, DRIVER_UART), "/dev/ttyS1") << "empty counts as unset";
    }
}

TEST_F(OpenPortTest, SerialCfgDescribesABoardBeforeTheOpen) {
    TempDir dir(true);
    // The fields are entry, memory segment, I/O port, first port index and port count; the segment
    // and I/O port are read as hexadecimal, the rest as decimal.
    dir.write("serial.cfg", "1 C800 300 20 8\n");
    // The built-in board ends at index 19, so this open can succeed only if the file was read
    // first.
    ASSERT_TRUE(open_with(DRIVER_STARGATE, 20, 19200));
    const BoardEntry& e = board_table()[1];
    EXPECT_EQ(e.memory_segment, 0xC800);
    EXPECT_EQ(e.io_port, 0x300);
    EXPECT_EQ(e.first_port, 20);
    EXPECT_EQ(e.port_count, 8);
    EXPECT_EQ(e.open_ports, std::vector<std::int16_t>{20});
    close_current_port();
    EXPECT_TRUE(board_table()[1].open_ports.empty()) << "the board forgets a closed port";

    // Eight channels from 20 end at 27, which makes 28 the first index outside the board.
    EXPECT_FALSE(open_with(DRIVER_STARGATE, 28, 19200)) << "channels 20-27 only";
}

TEST_F(OpenPortTest, SerialCfgIsReadOnlyForStarGate) {
    TempDir dir(true);
    dir.write("serial.cfg", "0 C800 300 0 1\n");
    ASSERT_TRUE(open_with(DRIVER_UART, 0, 19200));
    // Had the file been read, entry 0 would now hold C800; D000 is the built-in value.
    EXPECT_EQ(board_table()[0].memory_segment, 0xD000);
}

TEST(BoardTable, SerialCfgThatCannotBeTrustedLeavesTheTableAlone) {
    // stored is the result expected of apply_serial_cfg. 1C800 needs 17 bits, and 40000 is above
    // 32767, the top of a signed 16-bit number. The accepted rows show that any white space
    // separates fields, that hexadecimal may carry 0x or small letters, and that text after the
    // fifth number is ignored.
    struct Case {
        const char* what;
        const char* text;
        bool stored;
    } cases[] = {
        {"entry 4", "4 C800 300 20 8", false},
        {"entry -1", "-1 C800 300 20 8", false},
        {"four numbers", "1 C800 300 20", false},
        {"three numbers", "1 C800 300", false},
        {"a word in place of a number", "1 C800 latch 20 8", false},
        {"segment beyond 16 bits", "1 1C800 300 20 8", false},
        {"negative latch", "1 C800 -300 20 8", false},
        {"first port beyond 16 bits", "1 C800 300 40000 8", false},
        {"huge entry number", "99999999999999999999 C800 300 20 8", false},
        {"empty file", "", false},
        {"line ends and tabs between, trailing text", "1\n\tC800\n0x300 20\n8 and more", true},
        {"entry 0 replaced", "0 e000 2A0 0 4", true},
    };
    TempDir dir;
    BoardTable table;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Accepted rows change the table, so it is rebuilt before the copy used for comparison is
        // taken.
        table = builtin_board_table();
        const auto before = table;
        dir.write("serial.cfg", c.text);
        EXPECT_EQ(apply_serial_cfg(table, dir.file("serial.cfg")), c.stored);
        if (!c.stored) {
            // Compares the whole table, so that a refused line can neither half-fill its own entry
            // nor touch another.
            for (int i = 0; i < BOARD_ENTRIES; ++i) {
                const auto& a = table[static_cast<std::size_t>(i)];
                const auto& b = before[static_cast<std::size_t>(i)];
                EXPECT_EQ(a.memory_segment, b.memory_segment);
                EXPECT_EQ(a.io_port, b.io_port);
                EXPECT_EQ(a.first_port, b.first_port);
                EXPECT_EQ(a.port_count, b.port_count);
            }
        }
    }
    table = builtin_board_table();
    dir.write("serial.cfg", "1\n\tC800\n0x300 20\n8 and more");
    ASSERT_TRUE(apply_serial_cfg(table, dir.file("serial.cfg")));
    EXPECT_EQ(table[1].io_port, 0x300);
    // Entry 1 now holds 20 to 27 and entry 0 still 4 to 19, so 27 is the last index of one and 4
    // the first of the other; 3 lies on neither and gives -1.
    EXPECT_EQ(board_for_port(table, 27), 1);
    EXPECT_EQ(board_for_port(table, 4), 0);
    EXPECT_EQ(board_for_port(table, 3), -1);
    EXPECT_FALSE(apply_serial_cfg(table, dir.file("missing.cfg")));
}

TEST(BoardTable, FirstEntryInTableOrderHoldsAPortOnTwoBoards) {
    BoardTable table = builtin_board_table();
    BoardEntry e;
    e.first_port = 0;
    e.port_count = 8;  // COM1-COM8, overlapping entry 0's COM5-COM20
    // Entry 2 now covers indexes 0 to 7 and entry 0 covers 4 to 19. Index 5 is on both and goes to
    // the lower entry, while index 1 is on entry 2 alone.
    ASSERT_TRUE(store_board_entry(table, 2, e));
    EXPECT_EQ(board_for_port(table, 5), 0);
    EXPECT_EQ(board_for_port(table, 1), 2);
    // An entry number outside the table is refused, not stored elsewhere.
    EXPECT_FALSE(store_board_entry(table, 4, e));
}

}  // namespace
}  // namespace qtrak::test
