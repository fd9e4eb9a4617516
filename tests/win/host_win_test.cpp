// The Windows backends on a real Windows API (or wine's): files and their
// stamps, the DOS search, the log writes, and a line on an inherited
// socket handle as a board passes it.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/files.h"
#include "port/clock.h"
#include "port/open_port.h"
#include "port/serial_port.h"
#include "port/tcp_send_queue.h"
#include "port/tx_pacer.h"
#include "session/usage.h"
#include "support/port_results.h"
#include "support/temp_dir.h"

namespace qtrak::test {
namespace {

// ---- files ------------------------------------------------------------------

TEST(WinFiles, CreateNewRefusesAnExistingNameAndUpdateWritesOnAtTheEnd) {
    TempDir dir;
    const std::string path = dir.file("PART.BIN");
    {
        File f = File::create_new(path);
        ASSERT_TRUE(f.is_open()) << f.error();
        const std::uint8_t first[] = {'a', 'b', 'c'};
        EXPECT_EQ(f.write(first, sizeof first), 3);
        EXPECT_TRUE(f.close());
    }
    File again = File::create_new(path);
    EXPECT_FALSE(again.is_open());
    EXPECT_EQ(again.error(), EEXIST);

    File f = File::open_update(path);
    ASSERT_TRUE(f.is_open()) << f.error();
    EXPECT_EQ(f.size(), 3);
    EXPECT_EQ(f.seek_end(), 3);
    const std::uint8_t more[] = {'d', 'e'};
    EXPECT_EQ(f.write(more, sizeof more), 2);
    EXPECT_TRUE(f.truncate_to(4));  // the doubtful tail goes
    const std::uint8_t last[] = {'Z'};
    EXPECT_EQ(f.write(last, 1), 1);
    EXPECT_TRUE(f.close());
    EXPECT_EQ(dir.read("PART.BIN"), "abcdZ");
}

TEST(WinFiles, ReadAtReadsFromTheOffsetAndSaysEndOfFile) {
    TempDir dir;
    dir.write("A.TXT", "0123456789");
    File f = File::open_read(dir.file("A.TXT"));
    ASSERT_TRUE(f.is_open());
    std::uint8_t buf[8] = {};
    EXPECT_EQ(f.read_at(6, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "6789");
    EXPECT_EQ(f.read_at(10, buf, sizeof buf), 0);
    EXPECT_EQ(f.read_at(2, buf, 2), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "23");
}

TEST(WinFiles, OpenRefusesWhatIsNoRegularFile) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("SUB"));
    EXPECT_FALSE(File::open_read(dir.file("SUB")).is_open());
    EXPECT_FALSE(File::open_read(dir.file("MISSING")).is_open());
    EXPECT_EQ(File::open_read(dir.file("MISSING")).error(), ENOENT);
    // A device name is no file to send, wherever it is asked for.
    EXPECT_FALSE(File::open_read("NUL").is_open());
    EXPECT_EQ(why_not_regular_file(dir.file("SUB")), "not a regular file");
    EXPECT_NE(why_not_regular_file(dir.file("MISSING")), "not a regular file");
}

TEST(WinFiles, StampGoesOnInLocalTimeAndComesBackTheSame) {
    TempDir dir;
    const std::string path = dir.file("S.BIN");
    File f = File::create_new(path);
    ASSERT_TRUE(f.is_open());
    // 1994-06-15 13:45:30 and the last stamp DOS can hold.
    for (const DosStamp stamp : {DosStamp{static_cast<std::uint16_t>((14u << 9) | (6u << 5) | 15u),
                                          static_cast<std::uint16_t>((13u << 11) | (45u << 5) | 15u)},
                                 DosStamp{static_cast<std::uint16_t>((127u << 9) | (12u << 5) | 31u),
                                          static_cast<std::uint16_t>((23u << 11) | (59u << 5) | 29u)}}) {
        ASSERT_TRUE(f.set_stamp(stamp));
        EXPECT_EQ(f.stamp(), stamp);
        FoundFile found;
        std::string host_path;
        ASSERT_TRUE(find_named_file(path, found, host_path));
        EXPECT_EQ(found.stamp, stamp) << "the search sees the same stamp";
    }
}

TEST(WinFiles, SearchTakesDosWildcardsWithoutRegardToCaseAndSkipsDirectories) {
    TempDir dir;
    dir.write("b.zip", "1");
    dir.write("A.ZIP", "22");
    dir.write("README", "333");
    std::filesystem::create_directory(dir.file("DIR.ZIP"));
    DirSearch search;
    std::vector<std::string> names;
    for (bool more = search.first(dir.path() + "\\*.zip"); more; more = search.next()) {
        names.push_back(search.found().name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A.ZIP", "b.zip"}));
    ASSERT_TRUE(search.first(dir.path() + "/READ*.*")) << "*.* takes a name without a dot";
    EXPECT_EQ(search.found().name, "README");
    EXPECT_EQ(search.found().size, 3);

    NameIndex index;
    FoundFile found;
    std::string host_path;
    ASSERT_TRUE(index.find(dir.file("a.zip"), found, host_path));
    EXPECT_EQ(found.name, "A.ZIP");
    EXPECT_FALSE(index.find(dir.file("c.zip"), found, host_path));
    dir.write("C.ZIP", "4");
    EXPECT_TRUE(index.find(dir.file("c.zip"), found, host_path)) << "a new file is seen";
}

TEST(WinFiles, TextFilesAppendAndReplaceWhole) {
    TempDir dir;
    const std::string path = dir.file("TRAN1.Log");
    int err = 0;
    ASSERT_TRUE(write_text_file(path, "one\r\n", TextWrite::append, err)) << err;
    ASSERT_TRUE(write_text_file(path, "two\r\n", TextWrite::append, err)) << err;
    EXPECT_EQ(dir.read("TRAN1.Log"), "one\r\ntwo\r\n");
    ASSERT_TRUE(write_text_file(path, "9600", TextWrite::replace, err));
    EXPECT_EQ(dir.read("TRAN1.Log"), "9600");
    EXPECT_FALSE(write_text_file(dir.file("NO\\SUCH\\DIR.LOG"), "x", TextWrite::append, err));
    EXPECT_EQ(err, ENOENT);
    EXPECT_TRUE(remove_file(path));
    EXPECT_TRUE(remove_file(path)) << "a missing file is no error";
}

TEST(WinFiles, OneWriterHoldsTheUploadLockAndTheNameStaysItsOwn) {
    TempDir dir;
    const std::string path = dir.file("UP.ZIP");
    File first = File::create_locked(path);
    ASSERT_TRUE(first.is_open()) << first.error();
    File second = File::open_update(path);
    ASSERT_TRUE(second.is_open());
    EXPECT_EQ(second.try_lock(), FileLock::busy) << "another open file, same process";
    EXPECT_TRUE(first.is_at(path));
    EXPECT_TRUE(second.is_at(path));
    second.close();
    ASSERT_TRUE(MoveFileW(std::filesystem::path(path).c_str(),
                          std::filesystem::path(dir.file("AWAY.ZIP")).c_str()));
    EXPECT_FALSE(first.is_at(path)) << "renamed away";
    EXPECT_TRUE(first.is_at(dir.file("AWAY.ZIP")));
    first.close();
    File again = File::open_update(dir.file("AWAY.ZIP"));
    ASSERT_TRUE(again.is_open());
    EXPECT_EQ(again.try_lock(), FileLock::held) << "let go with its close";
}

// ---- the help text -----------------------------------------------------------

// --help tells a Windows user the lines in Windows terms, and still fits an
// 80-column console.
TEST(WinHelp, NamesComPortsAndHandlesNotPosixDevices) {
    const std::string usage(usage_text());
    for (const char* said : {"a COM port (COM3, \\\\.\\COM10)", "unset: COM<n>", "socket or pipe handle",
                             "fd:%h,telnet", " /R\n", " /S "}) {
        EXPECT_NE(usage.find(said), std::string::npos) << said;
    }
    EXPECT_EQ(usage.find("/dev/"), std::string::npos);
    std::istringstream lines(usage);
    std::string line;
    while (std::getline(lines, line)) EXPECT_LE(line.size(), 80u) << line;
}

// ---- the clock --------------------------------------------------------------

TEST(WinClock, MonotonicSourceMovesOnAndASleepLastsAboutAsAsked) {
    TimeSource& host = host_time_source();
    const std::int64_t before = host.monotonic_ns();
    host_sleep(timespec{0, 30'000'000});
    const std::int64_t slept = host.monotonic_ns() - before;
    EXPECT_GE(slept, 29'000'000);
    const LocalTime now = host.local_now();
    EXPECT_GE(now.weekday, 1);
    EXPECT_LE(now.weekday, 7);
    EXPECT_LE(now.hundredths, 99);
}

// ---- a socket line ----------------------------------------------------------

class SocketLine : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(listener, INVALID_SOCKET);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        int size = sizeof at;
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        far_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_EQ(connect(far_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        near_ = accept(listener, nullptr, nullptr);
        closesocket(listener);
        ASSERT_NE(near_, INVALID_SOCKET);
    }
    void TearDown() override {
        port_.reset();
        if (near_ != INVALID_SOCKET) closesocket(near_);
        if (far_ != INVALID_SOCKET) closesocket(far_);
        far_read_ = 0;
        use_tcp_counters(nullptr);
    }

    void open(const std::string& suffix = "", std::int32_t rate = 0) {
        port_ = open_host_port("fd:" + std::to_string(static_cast<unsigned long long>(near_)) + suffix, rate);
        ASSERT_NE(port_, nullptr);
        port_->set_waits(&clock_, nullptr);
    }

    // What the far end has been sent, waiting up to about a second for n bytes.
    std::string far_reads(std::size_t n) {
        std::string got;
        u_long nonblocking = 0;
        ioctlsocket(far_, static_cast<long>(FIONBIO), &nonblocking);
        DWORD limit = 1000;
        setsockopt(far_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&limit), sizeof limit);
        char buf[4096];
        while (got.size() < n) {
            const int r = recv(far_, buf, sizeof buf, 0);
            if (r <= 0) break;
            got.append(buf, static_cast<std::size_t>(r));
            far_read_ += static_cast<std::uint64_t>(r);
        }
        return got;
    }

public:
    Clock clock_{host_time_source()};
    SOCKET near_ = INVALID_SOCKET;
    SOCKET far_ = INVALID_SOCKET;
    std::uint64_t far_read_ = 0;  // what the far end has read of it
    std::unique_ptr<SerialPort> port_;
};

TEST_F(SocketLine, BytesGoBothWaysAndAClosedSocketIsALostCarrier) {
    open();
    EXPECT_NE(carrier_present(*port_), 0);
    const std::uint8_t out[] = {0x01, 0xFF, 0x00, 0x42};
    EXPECT_EQ(port_->write_buffer(out, sizeof out), (Moved{PortResult::done, sizeof out}));
    EXPECT_EQ(far_reads(4), std::string("\x01\xFF\x00\x42", 4));

    ASSERT_EQ(send(far_, "hello", 5, 0), 5);
    std::uint8_t in[16] = {};
    std::size_t got = 0;
    const std::int32_t deadline = clock_.now_hsec(200);
    while (got < 5 && !clock_.deadline_passed(deadline)) {
        const Clock::Watch watch(clock_, deadline);
        got += port_->read_buffer(in + got, static_cast<std::uint16_t>(sizeof in - got)).count;
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in), got), "hello");

    closesocket(far_);
    far_ = INVALID_SOCKET;
    const std::int32_t gone = clock_.now_hsec(200);
    while (carrier_present(*port_) != 0 && !clock_.deadline_passed(gone)) {
        const Clock::Watch watch(clock_, gone);
        port_->read_char();
    }
    EXPECT_EQ(carrier_present(*port_), 0) << "the far end's close is a hang-up";
}

TEST_F(SocketLine, TelnetDoublesIacAndAsksForBinary) {
    open(",telnet");
    const std::uint8_t out[] = {'A', 0xFF, 'B'};
    EXPECT_EQ(port_->write_buffer(out, sizeof out), (Moved{PortResult::done, 3})) << "counted in the caller's bytes";
    // WILL BINARY, DO BINARY, then the data with its 0xFF doubled.
    EXPECT_EQ(far_reads(10), std::string("\xFF\xFB\x00\xFF\xFD\x00" "A\xFF\xFF" "B", 10));
}

// Counters as Windows keeps them for the near end, from what the far end
// has read: that is sent, and whatever else was handed waits unsent (the
// far end's window shut). Wine keeps none.
SocketLine* counted_line = nullptr;

bool far_end_counts(std::uintptr_t, TcpCounters& out) {
    out = TcpCounters{};
    out.bytes_out = counted_line->far_read_;
    return true;
}

bool no_counts(std::uintptr_t, TcpCounters&) { return false; }

// A socket cannot take back what it was handed. Where Windows counts the
// connection's bytes, the port hands it the first bound of a measured queue
// and then what the far end takes, whatever the connect rate; elsewhere
// a modelled queue's first top-up at the connect rate, and without a rate
// everything goes at once. It is all there in the end, in order.
TEST_F(SocketLine, TheSocketIsHandedOnlyWhatItsQueueOrTheRateAllows) {
    const auto modelled_first = [](std::int32_t rate) {
        TxPacer pacer(TxPacer::Queue::hidden);
        pacer.set_line_rate(rate);
        return pacer.allowance(0, 0, 8192);
    };
    struct Case {
        bool counted;
        std::int32_t rate;
        std::size_t first_pass;  // what the far end has before the port is asked again
    };
    const Case cases[] = {
        {false, 0, 8192},
        {false, 115200, modelled_first(115200)},
        {false, 38400, modelled_first(38400)},
        {true, 115200, 1024},
        {true, 300, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.counted ? "counted" : "modelled") << " at " << c.rate);
        TearDown();
        SetUp();
        counted_line = this;
        use_tcp_counters(c.counted ? &far_end_counts : &no_counts);
        open("", c.rate);
        constexpr std::uint16_t SIZE = 8192;
        std::vector<std::uint8_t> out(SIZE);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        ASSERT_EQ(port_->write_buffer(out.data(), SIZE), (Moved{PortResult::done, SIZE}))
            << "queued in the port";
        if (c.counted) {
            const std::int32_t deadline = clock_.now_hsec(10);
            const Clock::Watch watch(clock_, deadline);
            EXPECT_EQ(port_->tx_pending(), SIZE) << "what the far end has not read is pending";
        }
        // Nothing pumps the port meanwhile: the far end has what the one
        // pass handed over, however long it waits.
        std::string got = far_reads(c.first_pass + 1);
        EXPECT_EQ(got.size(), c.first_pass);
        if (c.rate != 0) {
            // Asked again, the port lets the rest go as the line drains.
            const std::int32_t deadline = clock_.now_hsec(1000);
            while (got.size() < out.size() && !clock_.deadline_passed(deadline)) {
                const Clock::Watch watch(clock_, deadline);
                port_->tx_pending();
                u_long nonblocking = 1;
                ioctlsocket(far_, static_cast<long>(FIONBIO), &nonblocking);
                char buf[4096];
                const int r = recv(far_, buf, sizeof buf, 0);
                if (r > 0) {
                    got.append(buf, static_cast<std::size_t>(r));
                    far_read_ += static_cast<std::uint64_t>(r);
                }
            }
            EXPECT_EQ(got, std::string(out.begin(), out.end()));
            const std::int32_t settled = clock_.now_hsec(10);
            const Clock::Watch watch(clock_, settled);
            EXPECT_EQ(port_->tx_pending(), 0) << "nothing is left to drain";
        }
    }
}

// A pipe is a hop to whoever started the program, which reads it at once:
// at any connect rate the port hands it all it has as fast as it is asked,
// with no wait between (a write of it goes in pieces, one a pass).
TEST(PipeLine, IsHandedEverythingWhateverTheRate) {
    const std::wstring name = L"\\\\.\\pipe\\qtrak-test-" + std::to_wstring(GetCurrentProcessId());
    for (const std::int32_t rate : {0, 2400, 115200}) {
        SCOPED_TRACE(rate);
        const HANDLE near_end = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                                 65536, 65536, 0, nullptr);
        ASSERT_NE(near_end, INVALID_HANDLE_VALUE);
        const HANDLE far_end =
            CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(far_end, INVALID_HANDLE_VALUE);
        ConnectNamedPipe(near_end, nullptr);  // already connected: ERROR_PIPE_CONNECTED
        {
            std::unique_ptr<SerialPort> port = open_host_port(
                "fd:" + std::to_string(reinterpret_cast<std::uintptr_t>(near_end)), rate);
            ASSERT_NE(port, nullptr);
            Clock clock{host_time_source()};
            port->set_waits(&clock, nullptr);
            constexpr std::uint16_t SIZE = 8192;
            std::vector<std::uint8_t> out(SIZE);
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 13 + i / 253);
            ASSERT_EQ(port->write_buffer(out.data(), SIZE), (Moved{PortResult::done, SIZE}));
            for (int pass = 0; pass < 3; ++pass) port->tx_free();
            DWORD there = 0;
            ASSERT_TRUE(PeekNamedPipe(far_end, nullptr, 0, nullptr, &there, nullptr));
            EXPECT_EQ(there, SIZE) << "all of it in the pipe, the far end not reading";
            std::vector<std::uint8_t> in(SIZE);
            DWORD got = 0;
            ASSERT_TRUE(ReadFile(far_end, in.data(), there, &got, nullptr));
            in.resize(got);
            out.resize(got);
            EXPECT_EQ(in, out) << "in order";
        }
        CloseHandle(far_end);
        CloseHandle(near_end);
    }
}

TEST_F(SocketLine, ABadHandleDoesNotOpen) {
    EXPECT_EQ(open_host_port("fd:123456", 0), nullptr);
}

}  // namespace
}  // namespace qtrak::test
