// A batch over TCP on the loopback, with each qtrak given its connection as
// descriptor 3 by socat, the way a BBS hands a node's socket to an external
// protocol: raw (QTRAK_COM1=fd:3) and as telnet (fd:3,telnet), where every
// 0xFF of the files must travel doubled and arrive single.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>

#include "support/e2e.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qtrak::test {
namespace {

namespace fs = std::filesystem;

constexpr int RUN_MS = 60'000;  // bound on one run, only against a hang
constexpr int PORT_TRIES = 3;   // a port picked free may be taken before socat binds it

struct SocatCase {
    const char* what;
    const char* suffix;  // after fd:3
};

void PrintTo(const SocatCase& c, std::ostream* os) { *os << c.what; }

class SocatE2E : public ::testing::TestWithParam<SocatCase> {};

// One side's socat: `address` for the connection, and qtrak on descriptor
// 3 of socat's end of it, its screen in `side`.screen and its exit status
// in `side`.rc (socat's own status says nothing of its child's).
std::string socat_side(const std::string& address, const std::string& device,
                       const std::string& qtrak_args, const std::string& side) {
    const std::string command = qtrak_bin() + " " + qtrak_args + " > " + side +
                                ".screen 2>&1; echo $? > " + side + ".rc";
    return "QTRAK_COM1=" + device + " exec socat " + address + " " +
           shell_quote("SYSTEM:" + command + ",fdin=3,fdout=3") + " 2> socat.err";
}

TEST_P(SocatE2E, BatchOverTcpArrivesIntact) {
    ASSERT_TRUE(have_program("socat")) << "socat is not installed (.ci/run installs it)";
    const SocatCase& c = GetParam();
    TempDir dir;
    fs::create_directories(dir.file("send"));
    fs::create_directories(dir.file("recv/in"));
    const std::string mixed = random_bytes(60'000, 41);
    // Mostly 0xFF, with the telnet commands it could be mistaken for.
    std::string iac(40'000, '\xff');
    for (std::size_t i = 0; i < 4000; i += 5) iac.replace(i, 5, "\xff\xfa\x01\xff\xf0");
    iac += std::string("\xff\xff\r\n\r\0\xff", 7);
    write_file(dir.file("send/MIXED.BIN"), mixed);
    write_file(dir.file("send/IAC.BIN"), iac);
    const std::string device = std::string("fd:3") + c.suffix;

    int listener_status = -1;
    int connector_status = -1;
    bool listening = false;
    for (int attempt = 0; attempt < PORT_TRIES && !listening; ++attempt) {
        const int port = free_loopback_port();
        ASSERT_GT(port, 0);
        const pid_t listener = start_shell(
            socat_side("-d -d TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                       device, "/B115200 /P1 /Uin /R", "r"),
            dir.file("recv"));
        ASSERT_GT(listener, 0);
        // The connection goes only to our own listener: it must say it
        // listens before the far end dials.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!listening && std::chrono::steady_clock::now() < give_up) {
            listening = read_file(dir.file("recv/socat.err")).find("listening on") !=
                        std::string::npos;
            if (!listening && wait_exit(listener, 20) >= 0) break;  // the port was taken
        }
        if (!listening) {
            stop_group(listener);
            continue;
        }
        const pid_t connector = start_shell(
            socat_side("TCP:127.0.0.1:" + std::to_string(port), device,
                       "/B115200 /P1 /S '*.BIN'", "s"),
            dir.file("send"));
        ASSERT_GT(connector, 0);
        connector_status = wait_exit(connector, RUN_MS);
        listener_status = wait_exit(listener, RUN_MS);
        stop_group(connector);
        stop_group(listener);
    }
    const std::string context = "\n--- listener socat: " + read_file(dir.file("recv/socat.err")) +
                                "\n--- receiver: " + read_file(dir.file("recv/r.screen")) +
                                "\n--- connector socat: " + read_file(dir.file("send/socat.err")) +
                                "\n--- sender: " + read_file(dir.file("send/s.screen"));
    ASSERT_TRUE(listening) << "no port to listen on" << context;
    EXPECT_EQ(listener_status, 0) << c.what << context;
    EXPECT_EQ(connector_status, 0) << c.what << context;
    EXPECT_EQ(read_file(dir.file("recv/r.rc")), "0\n") << "receiver's exit status" << context;
    EXPECT_EQ(read_file(dir.file("send/s.rc")), "0\n") << "sender's exit status" << context;
    EXPECT_TRUE(read_file(dir.file("recv/in/MIXED.BIN")) == mixed) << c.what << context;
    EXPECT_TRUE(read_file(dir.file("recv/in/IAC.BIN")) == iac) << c.what << context;
    // Both sides' screens say the whole batch went.
    EXPECT_NE(read_file(dir.file("send/s.screen")).find("Sending MIXED.BIN, Size 60000"),
              std::string::npos)
        << context;
}

INSTANTIATE_TEST_SUITE_P(Lines, SocatE2E,
                         ::testing::Values(SocatCase{"raw", ""}, SocatCase{"telnet", ",telnet"}),
                         [](const auto& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace qtrak::test
