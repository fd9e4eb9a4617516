// A damaged data frame head followed by a head whose offset was damaged
// onto the receiver's position, between two qtrak processes on a loopback
// TCP connection (each with the socket as its standard input and output).
// The second frame reads as the block the receiver is waiting for; the
// block is the wrong one. Whatever the receiver logs complete must be the
// sender's file. The offsets hold a 0x01 byte (65536 is 00 00 01 00): a
// quick receiver hunting again from inside the damaged head once lost the
// sign that the next block was in doubt.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include "support/board.h"
#include "support/e2e.h"
#include "support/pairings.h"
#include "support/param_name.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qtrak::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t FILE_SIZE = 110'000;
constexpr int RUN_MS = 60'000;
constexpr std::uint8_t SOH = 0x01;
constexpr unsigned FRAME_FCB = 1;
constexpr unsigned FRAME_DATA = 3;
constexpr std::size_t HEAD = 13;  // SOH and the 12 bytes of the head

// What happens to the head of the data frame at the aimed offset.
enum class Damage {
    magic,         // one bit of the magic flipped
    unknown_type,  // the type's high bit set: magic 2, a type nobody knows
    cut_short,     // the magic's last byte lost
};

struct AimedCase {
    const char* name;
    long at;
    Damage damage;
};

const AimedCase CASES[] = {
    {"magic at 65536", 65536, Damage::magic},
    {"magic at 98304", 98304, Damage::magic},
    {"unknown type at 65536", 65536, Damage::unknown_type},
    {"cut short at 81920", 81920, Damage::cut_short},
};

void PrintTo(const AimedCase& c, std::ostream* os) { *os << c.name; }

// Follows the sender's frames from the start of a clean stream and damages
// the head of the first FRAME_DATA at or past `at`, then puts that frame's
// offset into the next FRAME_DATA head (with 8 KiB blocks, bit 13 flipped:
// 73728 reads 65536). After that it passes bytes as they are: the restarts
// that follow break the frame count.
class HeadDamager : public ByteFilter {
public:
    HeadDamager(long at, Damage damage, std::shared_ptr<std::atomic<int>> done)
        : at_(at), damage_(damage), done_(std::move(done)) {}

    void pass(const std::uint8_t* in, std::size_t n, std::string& forward, std::string&) override {
        for (std::size_t i = 0; i < n; ++i) {
            std::uint8_t b = in[i];
            bool drop = false;
            if (*done_ < 2) step(b, drop);
            if (!drop) forward.push_back(static_cast<char>(b));
        }
    }

private:
    void step(std::uint8_t& b, bool& drop) {
        if (block_left_ > 0) {
            --block_left_;
            return;
        }
        if (got_ == 0) {
            if (b != SOH) return;
            head_[got_++] = b;
            first_ = *done_ == 0 && next_ >= at_;
            second_ = *done_ == 1;
            return;
        }
        head_[got_] = b;  // as sent: the count follows the sender's frames
        if (first_) {
            if (got_ == 1 && damage_ == Damage::unknown_type) b |= 0x80;
            if (got_ == 11 && damage_ == Damage::magic) b ^= 0x01;
            if (got_ == 12 && damage_ == Damage::cut_short) drop = true;
        } else if (second_ && got_ >= 3 && got_ <= 6 && type() == FRAME_DATA) {
            b = static_cast<std::uint8_t>(damaged_at_ >> (8 * (got_ - 3)));
        }
        if (++got_ < HEAD) return;
        got_ = 0;
        const unsigned t = type();
        const std::size_t length = static_cast<std::size_t>(head_[7] | head_[8] << 8);
        if (t == FRAME_DATA || t == FRAME_FCB) block_left_ = length;
        if (t == FRAME_DATA) {
            next_ = offset() + static_cast<long>(length);
            if (first_) {
                damaged_at_ = offset();
                *done_ = 1;
            } else if (second_) {
                *done_ = 2;
            }
        }
        first_ = second_ = false;
    }
    unsigned type() const { return unsigned{head_[1]} | unsigned{head_[2]} << 8; }
    long offset() const {
        return static_cast<long>(std::uint32_t{head_[3]} | std::uint32_t{head_[4]} << 8 |
                                 std::uint32_t{head_[5]} << 16 | std::uint32_t{head_[6]} << 24);
    }

    long at_;
    Damage damage_;
    std::shared_ptr<std::atomic<int>> done_;  // 0: none yet, 1: the first head, 2: both
    std::uint8_t head_[HEAD] = {};
    std::size_t got_ = 0;
    std::size_t block_left_ = 0;
    long next_ = 0;  // where the next data frame begins
    long damaged_at_ = 0;
    bool first_ = false;
    bool second_ = false;
};

using Param = std::tuple<AimedCase, Pairing>;

class AimedHeadE2E : public ::testing::TestWithParam<Param> {};

TEST_P(AimedHeadE2E, AHeadDamagedOntoThePositionNeverCompletesAWrongFile) {
    const auto& [c, pairing] = GetParam();
    TempDir dir;
    fs::create_directories(dir.file("up"));
    const std::string content = random_bytes(FILE_SIZE, 16);
    write_file(dir.file("F.DAT"), content);
    const std::string dszlog = dir.file("r.dsz");

    Fd sender_end, sender_net, receiver_net, receiver_end;
    ASSERT_TRUE(tcp_pair(sender_end, sender_net));
    ASSERT_TRUE(tcp_pair(receiver_net, receiver_end));

    Launch receiver;
    receiver.argv = {qtrak_bin(), "/B115200", "/P1", "/Uup", "/R"};
    if (pairing.receiver_quick) receiver.argv.insert(receiver.argv.begin() + 3, "/Q");
    receiver.cwd = dir.path();
    receiver.env = {"QTRAK_COM1=-", "QTRAK_LOG=", "DSZLOG=" + dszlog};
    receiver.handoff = Handoff::socket_on_stdio;
    receiver.socket = receiver_end.get();
    receiver.log = dir.file("r.screen");

    Launch sender = receiver;
    sender.argv = {qtrak_bin(), "/B115200", "/P1", "/S", "F.DAT"};
    if (pairing.sender_quick) sender.argv.insert(sender.argv.begin() + 3, "/Q");
    sender.env = {"QTRAK_COM1=-", "QTRAK_LOG="};
    sender.socket = sender_end.get();
    sender.log = dir.file("s.screen");

    auto done = std::make_shared<std::atomic<int>>(0);
    Relay line(Relay::Side{sender_net.get(), std::make_unique<HeadDamager>(c.at, c.damage, done), -1},
               Relay::Side{receiver_net.get(), nullptr, -1}, true);
    Child r = launch(receiver);
    ASSERT_GT(r.pid, 0);
    Child s = launch(sender);
    ASSERT_GT(s.pid, 0);

    int r_code = -1;
    int s_code = -1;
    const auto give_up = Clock::now() + std::chrono::milliseconds(RUN_MS);
    while ((r_code < 0 || s_code < 0) && Clock::now() < give_up) {
        if (r_code < 0) r_code = wait_exit(r.pid, 0);
        if (s_code < 0) s_code = wait_exit(s.pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (r_code < 0) stop_group(r.pid);
    if (s_code < 0) stop_group(s.pid);

    const std::string got = read_file(dir.file("up/F.DAT"));
    const std::string log = read_file(dszlog);
    const std::string context = "\n--- DSZLOG: " + log + "\n--- receiver:\n" +
                                read_file(dir.file("r.screen")) + "\n--- sender:\n" +
                                read_file(dir.file("s.screen"));
    ASSERT_EQ(done->load(), 2) << "the relay did not find both heads" << context;
    ASSERT_GE(r_code, 0) << "the receiver still ran after " << RUN_MS << " ms" << context;
    ASSERT_GE(s_code, 0) << "the sender still ran after " << RUN_MS << " ms" << context;
    // Nothing else went wrong on the line: the file comes through whole.
    EXPECT_EQ(r_code, 0) << context;
    EXPECT_EQ(s_code, 0) << context;
    EXPECT_EQ(log.rfind("Z ", 0), 0u) << context;
    EXPECT_EQ(got.size(), content.size()) << context;
    EXPECT_TRUE(got == content.substr(0, got.size()))
        << "bytes from " << std::mismatch(got.begin(), got.end(), content.begin()).first - got.begin()
        << " on are not the sender's" << context;
}

std::string case_name(const ::testing::TestParamInfo<Param>& info) {
    return param_name(info.index, std::string(std::get<0>(info.param).name) + " " +
                                      std::get<1>(info.param).name);
}

INSTANTIATE_TEST_SUITE_P(Aimed, AimedHeadE2E,
                         ::testing::Combine(::testing::ValuesIn(CASES), ::testing::ValuesIn(PAIRINGS)),
                         case_name);

}  // namespace
}  // namespace qtrak::test
