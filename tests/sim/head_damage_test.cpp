// Damage aimed at the one part of a data frame no CRC covers, its head:
// one fault makes the awaited frame go missing (or be asked again), a
// second moves the next frame's offset onto the receiver's position, so
// that its block, good by its CRC, would land in the wrong place. The file
// must complete identical, with quick mode on either end, both or neither.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "host/files.h"
#include "protocol/block_fit.h"
#include "protocol/frame.h"
#include "run_report.h"
#include "sim.h"
#include "support/temp_dir.h"
#include "support/pattern.h"

namespace qtrak::test {
namespace {

using sim::Faults;
using sim::FileSetup;
using sim::Scenario;

constexpr std::size_t SIZE = 200'000;
constexpr std::uint32_t STAMP = 1709294400u;
// The damaged frame is the first at or beyond 65536, so that its offset
// carries a 0x01 inside its head (.. .. 01 00): with whole blocks the frames
// at 65536 and 73728, whose offsets differ in bit 13 alone.
constexpr std::int32_t DAMAGED_FROM = 65536;

std::vector<std::uint8_t> pattern(std::size_t n) { return lcg_bytes(n, 99); }

// Where data frame `k` (0 for the first) begins on the sender's wire, and
// the offset it carries: two SENDER_READY, the file header frame, then
// blocks, whole or (from a quick sender) of the lengths the fit gives on a
// clean line.
struct FrameAt {
    std::int64_t wire;
    std::int32_t offset;
};

FrameAt frame_at(int k, bool quick) {
    const DosStamp stamp = dos_stamp_from_unix(STAMP);
    const std::string header = "HEAD.BIN " + std::to_string(SIZE) + " " +
                               std::to_string(stamp.date) + " " + std::to_string(stamp.time);
    std::int64_t wire = 2 + static_cast<std::int64_t>(1 + FRAME_HEAD_SIZE + header.size());
    std::size_t at = 0;
    BlockFit fit(quick);
    for (int i = 0; i < k; ++i) {
        const std::size_t n = fit.length();
        fit.sent(n);
        wire += static_cast<std::int64_t>(1 + FRAME_HEAD_SIZE + n);
        at += n;
    }
    return {wire, static_cast<std::int32_t>(at)};
}

int first_frame_from(std::int32_t offset, bool quick) {
    int k = 0;
    while (frame_at(k, quick).offset < offset) ++k;
    return k;
}

// Wire bytes of a frame from its SOH: the head's fields, then the block.
constexpr std::int64_t AT_TYPE = 1, AT_OFFSET = 3, AT_LENGTH_HIGH = 8, AT_MAGIC = 11,
                       AT_BLOCK = 1 + FRAME_HEAD_SIZE;

struct FirstFault {
    const char* name;
    Faults::AtByte fault;  // within the damaged frame
};

const FirstFault FIRST_FAULTS[] = {
    {"Magic", {AT_MAGIC, 0x10, 0}},
    {"Type", {AT_TYPE, 0x04, 0}},                // FRAME_DATA reads 7
    {"LeadIn", {0, 0x01, 0}},                    // the SOH itself is gone
    {"Length", {AT_LENGTH_HIGH, 0x20, 0}},        // whole blocks: 8192 reads 0
    {"Block", {AT_BLOCK + 100, 0x10, 0}},         // the block fails its CRC
    {"HeadCutShort", {6, 0, 1100}},               // the line stalls inside the head
};

struct Pairing {
    const char* name;
    bool sender_quick;
    bool receiver_quick;
};

const Pairing PAIRINGS[] = {
    {"Plain", false, false},
    {"QuickSender", true, false},
    {"QuickReceiver", false, true},
    {"Quick", true, true},
};

struct Case {
    FirstFault first;
    Pairing pairing;
};

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (const auto& f : FIRST_FAULTS) {
        for (const auto& p : PAIRINGS) cases.push_back({f, p});
    }
    return cases;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.first.name << " / " << c.pairing.name; }

class MisplacedBlock : public ::testing::TestWithParam<Case> {};

TEST_P(MisplacedBlock, NeverBecomesPartOfACompletedFile) {
    const Case& c = GetParam();
    Scenario s;
    s.seed = 5;
    s.line.bit_rate = 38400;
    // A pty's queue, which no flush reaches: the frame behind a damaged
    // one is still on its way when the receiver asks for the stream again.
    s.line.kernel_queue = 16384;
    s.line.latency_hsec = 2;
    FileSetup f;
    f.name = f.local_name = "HEAD.BIN";
    f.content = pattern(SIZE);
    f.stamp_unix = STAMP;
    s.files.push_back(f);
    s.sender_quick = c.pairing.sender_quick;
    s.receiver_quick = c.pairing.receiver_quick;
    Faults::AtByte first = c.first.fault;
    const int frame = first_frame_from(DAMAGED_FROM, s.sender_quick);
    const FrameAt damaged = frame_at(frame, s.sender_quick);
    const FrameAt next = frame_at(frame + 1, s.sender_quick);
    ASSERT_EQ((damaged.offset >> 16) & 0xFF, 0x01) << "the damaged head carries a 0x01";
    first.byte += damaged.wire;
    // The next frame's offset reads the first one's (whole blocks: bit 13,
    // 73728 reads 65536).
    s.line.ab.at_bytes = {first};
    const auto diff = static_cast<std::uint32_t>(next.offset ^ damaged.offset);
    for (int i = 0; i < 4; ++i) {
        const auto mask = static_cast<std::uint8_t>(diff >> (8 * i));
        if (mask != 0) s.line.ab.at_bytes.push_back({next.wire + AT_OFFSET + i, mask, 0});
    }
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
    const std::string why = failures(r);
    EXPECT_TRUE(r.passed) << why;
    EXPECT_EQ(r.completed, 1) << why;
    EXPECT_EQ(r.sender_exit, 0) << why;
    EXPECT_EQ(r.receiver_exit, 0) << why;
}

INSTANTIATE_TEST_SUITE_P(HeadDamage, MisplacedBlock, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& p) {
                             return std::string(p.param.first.name) + "Then" + "Offset" +
                                    p.param.pairing.name;
                         });


// Noise as the line brings it, both ways: quick mode must complete every
// file that the protocol's own timing completes, and no pairing may ever
// complete a wrong one. A pty's queue, 150 ms of latency, and bit error
// rates at which a plain pair already struggles.
struct NoiseCase {
    const char* name;
    std::int32_t rate;
    double ber;
    int latency_hsec;
    std::int32_t kernel_queue;
};

const NoiseCase NOISE_CASES[] = {
    {"Pty38400At1e5", 38400, 1e-5, 0, 4096},
    {"Pty38400At3e5Latency", 38400, 3e-5, 15, 4096},
    {"Tty115200At3e5Latency", 115200, 3e-5, 15, 0},
    {"Pty9600At1e5Latency", 9600, 1e-5, 15, 4096},
};

class NoisyLine : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(NoisyLine, QuickCompletesWhatPlainCompletesAndNothingWrongCompletes) {
    const NoiseCase& c = GetParam();
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        bool completed[4] = {};
        for (int k = 0; k < 4; ++k) {
            const Pairing& p = PAIRINGS[k];
            Scenario s;
            s.seed = seed;
            s.line.bit_rate = c.rate;
            s.line.latency_hsec = c.latency_hsec;
            s.line.kernel_queue = c.kernel_queue;
            s.line.ab.bit_error_rate = c.ber;
            s.line.ba.bit_error_rate = c.ber;
            FileSetup f;
            f.name = f.local_name = "HEAD.BIN";
            f.content = pattern(c.rate <= 9600 ? 32'768 : 98'304);
            f.stamp_unix = STAMP;
            s.files.push_back(f);
            s.sender_quick = p.sender_quick;
            s.receiver_quick = p.receiver_quick;
            TempDir dir;
            const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
            std::string why;
            for (const auto& line : r.failures) why += line + "\n";
            EXPECT_TRUE(r.passed) << p.name << ", seed " << seed << ": " << why;
            completed[k] = r.completed == 1;
        }
        EXPECT_TRUE(completed[3] || !completed[0]) << "seed " << seed << ": the plain pair completed";
    }
}

INSTANTIATE_TEST_SUITE_P(Noise, NoisyLine, ::testing::ValuesIn(NOISE_CASES),
                         [](const ::testing::TestParamInfo<NoiseCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qtrak::test
