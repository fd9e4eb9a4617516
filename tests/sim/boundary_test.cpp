// The boundaries between the files of a batch: what each end says between
// two files going missing or arriving late, in every pairing. A quick
// sender that has seen a quick receiver's unasked RECEIVER_READY no longer
// offers the next file after a completed one, and takes a reply's head
// without its last byte; every such case must still end with the sender's
// files byte for byte, or with a file not reported complete.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/frame.h"
#include "run_report.h"
#include "sim.h"
#include "support/pairings.h"
#include "support/temp_dir.h"
#include "support/pattern.h"

namespace qtrak::test {
namespace {

using sim::Aimed;
using sim::FileSetup;
using sim::Scenario;

// Small files at 115200, as a board's file list sends them: the third one
// is the first a quick sender announces without an offer (the second
// one's offer found the receiver's RECEIVER_READY behind FRAME_EOF_ACK).
Scenario small_batch(std::size_t files) {
    Scenario s;
    s.seed = 17;
    s.line.bit_rate = 115200;
    for (std::size_t i = 0; i < files; ++i) {
        FileSetup f;
        f.name = f.local_name = "F" + std::to_string(i + 1) + ".DAT";
        f.content = lcg_bytes(1000 + 250 * i, static_cast<std::uint32_t>(i) * 2654435761u + 7);
        f.stamp_unix = 1709294400u + static_cast<std::uint32_t>(60 * i);
        s.files.push_back(f);
    }
    return s;
}

struct BoundaryCase {
    const char* name;
    bool toward_receiver;  // the sender's frames; else the receiver's replies
    Aimed::Kind kind;
    std::uint16_t frame_type;
    int copies;  // a mask of the copies hit, or stale FRAME_EOF to add
    int hsec;    // how late, for frame_tail_late
    const char* file;
    // How many files must complete: all five; two, when a lost acceptance
    // may cost the third its trouble score (a receiver without quick mode
    // counts the headers sent again); three, when the third is left
    // unconfirmed and the batch ends there.
    int completed;
    // For frames_damaged: which field of their head, and its bit.
    Aimed::Field field = Aimed::Field::crc;
    int bit = 0;
};

void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

class SimulatedBoundary : public ::testing::TestWithParam<std::tuple<BoundaryCase, Pairing>> {};

TEST_P(SimulatedBoundary, EveryFileArrivesWholeOrIsNotReportedComplete) {
    const BoundaryCase& c = std::get<0>(GetParam());
    const Pairing& p = std::get<1>(GetParam());
    Scenario s = small_batch(5);
    s.sender_quick = p.sender_quick;
    s.receiver_quick = p.receiver_quick;
    Aimed a;
    a.kind = c.kind;
    a.file = c.file;
    a.frame_type = c.frame_type;
    a.copies = c.copies;
    a.hsec = c.hsec;
    a.field = c.field;
    a.bit = c.bit;
    (c.toward_receiver ? s.line.ab : s.line.ba).aimed = {a};
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
    const std::string why = failures(r);
    EXPECT_TRUE(r.passed) << why;
    EXPECT_GT(r.faults, 0) << why;
    EXPECT_EQ(r.sender_exit, 0) << why;
    if (c.completed == 3) {
        // Both confirmations lost: the receiver holds the file whole, the
        // sender never says so and ends the batch there.
        EXPECT_EQ(r.completed, 3) << why;
        EXPECT_EQ(r.sender_screen.find("F3.DAT: completed"), std::string::npos) << why;
    } else {
        // A quick receiver answers the header again instead.
        EXPECT_GE(r.completed, p.receiver_quick ? 5 : c.completed) << why;
        if (c.completed == 5) {
            EXPECT_EQ(r.receiver_exit, 0) << why;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Boundary, SimulatedBoundary,
    ::testing::Combine(
        ::testing::Values(
            BoundaryCase{"FirstEofAckLost", false, Aimed::Kind::frames_lost, FRAME_EOF_ACK, 1, 0, "F3.DAT", 5},
            BoundaryCase{"SecondEofAckLost", false, Aimed::Kind::frames_lost, FRAME_EOF_ACK, 2, 0, "F3.DAT", 5},
            BoundaryCase{"BothEofAcksLost", false, Aimed::Kind::frames_lost, FRAME_EOF_ACK, 3, 0, "F3.DAT", 3},
            // Where the sender learns that the receiver is quick.
            BoundaryCase{"FirstFilesEofAckLate", false, Aimed::Kind::frame_tail_late, FRAME_EOF_ACK, 1, 150,
                         "F1.DAT", 5},
            BoundaryCase{"EofAckLate", false, Aimed::Kind::frame_tail_late, FRAME_EOF_ACK, 1, 150, "F3.DAT", 5},
            BoundaryCase{"SecondEofAckLate", false, Aimed::Kind::frame_tail_late, FRAME_EOF_ACK, 2, 300, "F3.DAT",
                         5},
            BoundaryCase{"AcceptanceLost", false, Aimed::Kind::frames_lost, FRAME_RESTART, 1, 0, "F3.DAT", 2},
            BoundaryCase{"AcceptanceLate", false, Aimed::Kind::frame_tail_late, FRAME_RESTART, 1, 200, "F3.DAT",
                         5},
            BoundaryCase{"NextHeaderLost", true, Aimed::Kind::frames_lost, FRAME_FCB, 1, 0, "F3.DAT", 5},
            BoundaryCase{"NextHeaderLostTwice", true, Aimed::Kind::frames_lost, FRAME_FCB, 3, 0, "F3.DAT", 5},
            BoundaryCase{"StaleEofBehindTheNextHeader", true, Aimed::Kind::eof_after_header, 0, 1, 0, "F3.DAT",
                         5},
            BoundaryCase{"TwoStaleEofsBehindTheNextHeader", true, Aimed::Kind::eof_after_header, 0, 2, 0,
                         "F4.DAT", 5},
            // From the third file on, a quick pair sends the blocks right
            // behind the header: its text damaged is refused, its tag
            // damaged makes it an untagged one, and a FRAME_EOF_ACK whose
            // tag came damaged is not taken for the file's end.
            BoundaryCase{"NextHeaderDamaged", true, Aimed::Kind::frames_damaged, FRAME_FCB, 1, 0, "F3.DAT", 5,
                         Aimed::Field::crc, 3},
            BoundaryCase{"NextHeadersTagDamaged", true, Aimed::Kind::frames_damaged, FRAME_FCB, 1, 0, "F3.DAT", 5,
                         Aimed::Field::offset, 9},
            BoundaryCase{"EofAcksTagDamaged", false, Aimed::Kind::frames_damaged, FRAME_EOF_ACK, 1, 0, "F3.DAT",
                         5, Aimed::Field::offset, 20}),
        ::testing::ValuesIn(PAIRINGS)),
    [](const ::testing::TestParamInfo<std::tuple<BoundaryCase, Pairing>>& p) {
        return std::string(std::get<0>(p.param).name) + std::get<1>(p.param).name;
    });

// A file the receiver already holds, after a completed one: between two
// quick ends its blocks are already on their way when the receiver skips
// or resumes it. The blocks of a skipped file must not pass for the next
// offer or the end of the batch (EOT), and a resumed one is sent on from
// where the receiver stands.
struct HeldCase {
    const char* name;
    sim::Held held;
    int completed;
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class SimulatedHeldFile : public ::testing::TestWithParam<std::tuple<HeldCase, Pairing>> {};

TEST_P(SimulatedHeldFile, TheBatchGoesOnPastIt) {
    const HeldCase& c = std::get<0>(GetParam());
    const Pairing& p = std::get<1>(GetParam());
    Scenario s = small_batch(5);
    s.sender_quick = p.sender_quick;
    s.receiver_quick = p.receiver_quick;
    s.files[2].held = c.held;
    s.files[2].held_length = 600;
    // All of the file is past recall once the receiver's answer is back.
    s.line.kernel_queue = 4096;
    s.line.latency_hsec = 2;
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), &std::cerr);
    const std::string why = failures(r);
    EXPECT_TRUE(r.passed) << why;
    EXPECT_EQ(r.sender_exit, 0) << why;
    EXPECT_EQ(r.receiver_exit, 0) << why;
    EXPECT_EQ(r.completed, c.completed) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Boundary, SimulatedHeldFile,
    ::testing::Combine(::testing::Values(HeldCase{"Complete", sim::Held::complete_same_stamp, 4},
                                         HeldCase{"OtherStamp", sim::Held::other_stamp, 4},
                                         HeldCase{"Shorter", sim::Held::shorter_same_stamp, 5}),
                       ::testing::ValuesIn(PAIRINGS)),
    [](const ::testing::TestParamInfo<std::tuple<HeldCase, Pairing>>& p) {
        return std::string(std::get<0>(p.param).name) + std::get<1>(p.param).name;
    });

}  // namespace
}  // namespace qtrak::test
