// The two-ended simulation: the real sender against the real receiver on
// a simulated line, one seed or one scripted line at a time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>

#include "host/files.h"
#include "protocol/block_fit.h"
#include "protocol/frame.h"
#include "protocol/timeouts.h"
#include "run_report.h"
#include "sim.h"
#include "support/pairings.h"
#include "support/temp_dir.h"
#include "support/pattern.h"

namespace qtrak::test {
namespace {

using sim::Faults;
using sim::FileSetup;
using sim::Scenario;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    return lcg_bytes(n, seed * 2654435761u + 1);
}

// One file over a clean 38400 line, unless a case changes it.
Scenario one_file(std::size_t size, std::uint64_t seed = 7) {
    Scenario s;
    s.seed = seed;
    s.line.bit_rate = 38400;
    FileSetup f;
    f.name = f.local_name = "NOISY.BIN";
    f.content = pattern(size, static_cast<std::uint32_t>(seed));
    f.stamp_unix = 1709294400u;
    s.files.push_back(f);
    return s;
}

void pair_up(Scenario& s, const Pairing& p) {
    s.sender_quick = p.sender_quick;
    s.receiver_quick = p.receiver_quick;
}

TEST(Simulation, TheSameSeedGivesTheSameBytesScreensAndOutcome) {
    TempDir dir;
    for (std::uint64_t seed : {3u, 41u, 977u}) {
        const Scenario s = sim::draw_scenario(seed);
        std::ostringstream first, second;
        const auto a = sim::run_scenario(s, dir.file("run"), &first);
        const auto b = sim::run_scenario(s, dir.file("run"), &second);
        EXPECT_EQ(first.str(), second.str()) << "seed " << seed;
        EXPECT_EQ(a.virtual_hsec, b.virtual_hsec);
        EXPECT_EQ(a.receiver_exit, b.receiver_exit);
        EXPECT_TRUE(a.passed) << failures(a);
    }
    std::ostringstream one, other;
    sim::run_scenario(sim::draw_scenario(3), dir.file("run"), &one);
    sim::run_scenario(sim::draw_scenario(4), dir.file("run"), &other);
    EXPECT_NE(one.str(), other.str());
}

// Drawn lines on which a quick sender once lost the file to a receiver
// without quick mode: the stale stream after a restart ended with a FRAME_EOF
// (the receiver asked again and flushed the new stream's first frame) or
// inside a frame's lead-in (the receiver's head read took the new stream's
// first head). Each pairing must complete them as a plain pair does.
struct DrawnCase {
    const char* name;
    std::uint64_t seed;
};

void PrintTo(const DrawnCase& c, std::ostream* os) { *os << c.name; }

class StaleTailAfterRestart
    : public ::testing::TestWithParam<std::tuple<DrawnCase, Pairing>> {};

TEST_P(StaleTailAfterRestart, NewStreamReachesThePlainReceiver) {
    Scenario s = sim::draw_scenario(std::get<0>(GetParam()).seed);
    pair_up(s, std::get<1>(GetParam()));
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
    EXPECT_TRUE(r.passed) << failures(r);
    EXPECT_EQ(r.receiver_screen.find("To Many Error"), std::string::npos) << failures(r);
}

INSTANTIATE_TEST_SUITE_P(
    Drawn, StaleTailAfterRestart,
    ::testing::Combine(::testing::Values(DrawnCase{"EndsWithFrameEof", 252484},
                                         DrawnCase{"EndsWithFrameEofAgain", 728804},
                                         DrawnCase{"EndsInLeadIn", 348345},
                                         DrawnCase{"EndsInLeadInAt2400", 153560},
                                         // The old stream's FRAME_EOF cut one byte short: the
                                         // filler must not complete its head.
                                         DrawnCase{"EndsInAHeadCutOneByteShort", 42575},
                                         // The receiver completed the file from the stream
                                         // before the restart while the sender paused.
                                         DrawnCase{"AcknowledgedDuringThePause", 326729},
                                         // 2400 bit/s behind 18-20 s of queue: the new stream
                                         // just before the receiver's time-out, and just after.
                                         DrawnCase{"DeepQueueEndingBeforeTheTimeOut", 374057},
                                         DrawnCase{"DeepQueueEndingAtTheTimeOut", 366591},
                                         // Stale ends aimed right before each re-sent block, and
                                         // the stream's own end out of reach of the restart.
                                         DrawnCase{"EndsRightBeforeTheResentBlock", 369902},
                                         DrawnCase{"EndsRightBeforeTheResentShortBlock", 153907},
                                         // 210 ms away, three stale ends behind a restart: the
                                         // short stream from the restart is all out before the
                                         // request it draws is back, its own end with it.
                                         DrawnCase{"ShortResendOutBeforeItsRequestIsBack", 236551},
                                         // 2400 bit/s, a frame longer on the line than a round
                                         // trip: each request came while the next copy was half
                                         // out, and cut it.
                                         DrawnCase{"RequestWhileTheFrameIsHalfOut", 300004},
                                         // 2400 bit/s, the receiver down 3 points from a time-out,
                                         // ~20 s of stale data ahead of the end held in the port:
                                         // that end, not the new stream, is in before the time-out.
                                         DrawnCase{"EndHeldAtARestartBeforeTheTimeOut", 426949},
                                         DrawnCase{"EndHeldAtARestartAfterTheHeader", 1060900}),
                       ::testing::ValuesIn(PAIRINGS)),
    [](const ::testing::TestParamInfo<std::tuple<DrawnCase, Pairing>>& p) {
        return std::string(std::get<0>(p.param).name) + std::get<1>(p.param).name;
    });

struct FaultCase {
    const char* name;
    Faults faults;
    const char* receiver_shows;  // the recovery the receiver must have gone through
    bool second_magic = false;   // also: the magic of the second data frame's head
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// A data frame of a clean stream: where its head starts on the wire and the
// offset it carries.
struct FrameAt {
    std::int64_t wire;
    std::int32_t offset;
};

// The data frames of a one_file() scenario of `size` bytes on a clean line:
// two SENDER_READY, the file header frame, then blocks, whole or (from a
// quick sender) of the fitted lengths, which a clean line leaves to the fit
// alone (starting shorter once the receiver has shown it is quick).
std::vector<FrameAt> clean_frames(std::size_t size, const Pairing& p) {
    const DosStamp stamp = dos_stamp_from_unix(one_file(0).files[0].stamp_unix);
    const std::string header = "NOISY.BIN " + std::to_string(size) + " " +
                               std::to_string(stamp.date) + " " + std::to_string(stamp.time);
    std::vector<FrameAt> frames;
    std::int64_t wire = 2 + static_cast<std::int64_t>(1 + FRAME_HEAD_SIZE + header.size());
    BlockFit fit(p.sender_quick);
    // A quick receiver shows it with the header's answer.
    if (p.receiver_quick) fit.expect_errors();
    for (std::size_t at = 0; at < size;) {
        const std::size_t n = std::min(fit.length(), size - at);
        frames.push_back({wire, static_cast<std::int32_t>(at)});
        fit.sent(n);
        wire += static_cast<std::int64_t>(1 + FRAME_HEAD_SIZE + n);
        at += n;
    }
    return frames;
}

// Where the head of data frame `k` (0 for the first) starts on the wire.
std::int64_t data_head_at(std::size_t size, int k, const Pairing& p) {
    return clean_frames(size, p)[static_cast<std::size_t>(k)].wire;
}

std::int32_t data_offset_of(std::size_t size, int k, const Pairing& p) {
    return clean_frames(size, p)[static_cast<std::size_t>(k)].offset;
}

// The four offset bytes of a head, from its SOH, as flips that turn
// `offset` into `into`.
std::vector<Faults::AtByte> offset_into(std::int64_t head, std::int32_t offset, std::int32_t into) {
    std::vector<Faults::AtByte> flips;
    const auto diff = static_cast<std::uint32_t>(offset) ^ static_cast<std::uint32_t>(into);
    for (int i = 0; i < 4; ++i) {
        const auto mask = static_cast<std::uint8_t>(diff >> (8 * i));
        if (mask != 0) flips.push_back({head + 3 + i, mask, 0});
    }
    return flips;
}

Faults with(void (*set)(Faults&)) {
    Faults f;
    set(f);
    return f;
}

class SimulatedLineFault : public ::testing::TestWithParam<std::tuple<FaultCase, Pairing>> {};

TEST_P(SimulatedLineFault, DamagedStreamIsRecoveredToAnIdenticalFile) {
    const FaultCase& c = std::get<0>(GetParam());
    Scenario s = one_file(200'000);
    pair_up(s, std::get<1>(GetParam()));
    s.line.ab = c.faults;
    std::string shows_text = c.receiver_shows;
    if (c.second_magic) {
        const Pairing& p = std::get<1>(GetParam());
        s.line.ab.at_bytes.push_back({data_head_at(200'000, 1, p) + 11, 0x10, 0});
        shows_text = "Got Offset " + std::to_string(data_offset_of(200'000, 2, p)) + ", Looking For " +
                     std::to_string(data_offset_of(200'000, 1, p));
    }
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
    EXPECT_TRUE(r.passed) << failures(r);
    EXPECT_GT(r.faults, 0);
    EXPECT_EQ(r.completed, 1) << failures(r);
    EXPECT_EQ(r.sender_exit, 0);
    EXPECT_EQ(r.receiver_exit, 0);
    EXPECT_NE(r.receiver_screen.find(shows_text), std::string::npos) << failures(r);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SimulatedLineFault,
    ::testing::Combine(::testing::Values(
        FaultCase{"BitErrors", with([](Faults& f) { f.bit_error_rate = 3e-6; }), "Data Stream Error at"},
        FaultCase{"DroppedBytes", with([](Faults& f) { f.drop_rate = 3e-5; }), "Data Stream Error at"},
        FaultCase{"InsertedBytes", with([](Faults& f) { f.insert_rate = 3e-5; }), "Data Stream Error at"},
        FaultCase{"ErrorBursts",
                  with([](Faults& f) {
                      f.burst_rate = 2e-5;
                      f.burst_length = 40;
                  }),
                  "Data Stream Error at"},
        // Mid-block and shorter than the block's idle limit: waited out.
        FaultCase{"StalledLine", with([](Faults& f) { f.at_bytes = {{60'000, 0, 650}}; }), "End Of File"},
        // Longer than the idle limit: the block is given up and asked again.
        FaultCase{"LongStall", with([](Faults& f) { f.at_bytes = {{60'000, 0, 1500}}; }),
                  "Data Stream Error at"},
        // A damaged magic drops the second block's head; the third block
        // is then out of place and passed over.
        FaultCase{"DamagedHead", Faults{}, "", true}),
                       ::testing::ValuesIn(PAIRINGS)),
    [](const ::testing::TestParamInfo<std::tuple<FaultCase, Pairing>>& p) {
        return std::string(std::get<0>(p.param).name) + std::get<1>(p.param).name;
    });

// Two faults: the first block's magic, then the second block's offset, so
// that it reads 0, where the receiver stands. The
// block stored there is doubtful (a head went missing before it); the
// third block, out of place, takes it back.
TEST(Simulation, ABlockWhoseHeadLostItsOffsetNeverBecomesPartOfACompletedFile) {
    for (const Pairing& p : PAIRINGS) {
        SCOPED_TRACE(p.name);
        const std::size_t size = 3 * BLOCK_SIZE + 100;
        Scenario s = one_file(size);
        pair_up(s, p);
        s.line.ab.at_bytes = {{data_head_at(size, 0, p) + 11, 0x10, 0}};  // magic, low byte
        for (const auto& flip : offset_into(data_head_at(size, 1, p),
                                            data_offset_of(size, 1, p), 0)) {
            s.line.ab.at_bytes.push_back(flip);
        }
        TempDir dir;
        const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
        EXPECT_TRUE(r.passed) << failures(r);
        EXPECT_EQ(r.completed, 1) << failures(r);
        EXPECT_NE(r.receiver_screen.find("Data Stream Error at 0"), std::string::npos) << failures(r);
    }
}

// The same two errors, but the carrier goes right after the doubtful
// block: the partial file must not keep it, or the next call would build
// on it.
TEST(Simulation, ADoubtfulBlockIsNotKeptInAPartialFileForTheNextCall) {
    for (const Pairing& p : PAIRINGS) {
        SCOPED_TRACE(p.name);
        const std::size_t size = 3 * BLOCK_SIZE + 100;
        Scenario s = one_file(size);
        pair_up(s, p);
        s.line.ab.at_bytes = {{data_head_at(size, 0, p) + 11, 0x10, 0}};  // magic, low byte
        for (const auto& flip : offset_into(data_head_at(size, 1, p),
                                            data_offset_of(size, 1, p), 0)) {
            s.line.ab.at_bytes.push_back(flip);
        }
        s.line.hangup_at_byte = data_head_at(size, 2, p);  // as the third head would begin
        s.second_run = true;
        TempDir dir;
        const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
        EXPECT_TRUE(r.passed) << failures(r);
        EXPECT_EQ(r.completed, 1) << failures(r);
    }
}

// Where a byte inside the first data block goes onto the wire.
std::int64_t inside_first_block(std::size_t size) {
    const DosStamp stamp = dos_stamp_from_unix(one_file(0).files[0].stamp_unix);
    const std::string header = "NOISY.BIN " + std::to_string(size) + " " +
                               std::to_string(stamp.date) + " " + std::to_string(stamp.time);
    return 2 + static_cast<std::int64_t>(1 + FRAME_HEAD_SIZE + header.size()) + 1 +
           static_cast<std::int64_t>(FRAME_HEAD_SIZE) + 100;
}

bool shows(const std::string& screen, const std::string& text) {
    return screen.find(text) != std::string::npos;
}

struct BlockFitCase {
    const char* name;
    bool sender_quick;
    bool receiver_quick;
    // Progress the receiver must show, and must not.
    std::vector<const char*> seen;
    std::vector<const char*> not_seen;
};

void PrintTo(const BlockFitCase& c, std::ostream* os) { *os << c.name; }

class SimulatedBlockFit : public ::testing::TestWithParam<BlockFitCase> {};

TEST_P(SimulatedBlockFit, ARestartShortensTheBlocksOnlyInQuickModeAndTheyGrowBack) {
    const BlockFitCase& c = GetParam();
    const std::size_t size = 120'000;
    Scenario s = one_file(size);
    s.sender_quick = c.sender_quick;
    s.receiver_quick = c.receiver_quick;
    s.line.ab.at_bytes = {{inside_first_block(size), 0x10, 0}};
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
    EXPECT_TRUE(r.passed) << failures(r);
    EXPECT_EQ(r.completed, 1) << failures(r);
    EXPECT_TRUE(shows(r.receiver_screen, "Data Stream Error at 0")) << failures(r);
    for (const char* text : c.seen) EXPECT_TRUE(shows(r.receiver_screen, text)) << text << failures(r);
    for (const char* text : c.not_seen) EXPECT_FALSE(shows(r.receiver_screen, text)) << text;
}

// One restart at 0 on an otherwise clean line: a quick sender's estimate
// then holds one error in its memory of 128 KiB, so it sends
// sqrt(13 * 131072) = 1305 bytes, then a little more with each block as the
// memory forgets (1311, 1318, ...). The sender alone fits its blocks; the
// receiver takes what comes. A receiver that has shown it is quick (with
// the header's answer) has the sender start at those 1305 bytes, its
// memory holding one restart at first; thirteen blocks are out when the
// request comes, and the memory then holds nearly two restarts, so it sends
// 953 bytes (957, 960, ...).
const std::vector<const char*> FITTED = {"\rOffset 1305\r", "\rOffset 2616\r", "\rOffset 3934\r"};
const std::vector<const char*> FITTED_FROM_THE_START = {"\rOffset 953\r", "\rOffset 1910\r",
                                                        "\rOffset 2870\r"};
const std::vector<const char*> NOT_FITTED = {"\rOffset 8192\r"};
const std::vector<const char*> WHOLE = {"\rOffset 8192\r", "\rOffset 73728\r"};
const std::vector<const char*> NOT_WHOLE = {"\rOffset 1305\r"};

INSTANTIATE_TEST_SUITE_P(
    Pairings, SimulatedBlockFit,
    ::testing::Values(BlockFitCase{"QuickBoth", true, true, FITTED_FROM_THE_START, NOT_FITTED},
                      BlockFitCase{"QuickSender", true, false, FITTED, NOT_FITTED},
                      BlockFitCase{"QuickReceiver", false, true, WHOLE, NOT_WHOLE},
                      BlockFitCase{"Plain", false, false, WHOLE, NOT_WHOLE}),
    [](const ::testing::TestParamInfo<BlockFitCase>& p) { return std::string(p.param.name); });

struct LostRequestCase {
    const char* name;
    bool sender_quick;
    bool receiver_quick;
    const char* recovery;  // how the receiver gets the stream back
    const char* never;
};

void PrintTo(const LostRequestCase& c, std::ostream* os) { *os << c.name; }

class SimulatedLostRequest : public ::testing::TestWithParam<LostRequestCase> {};

TEST_P(SimulatedLostRequest, ALostRestartRequestIsAskedAgain) {
    const LostRequestCase& c = GetParam();
    const std::size_t size = 200'000;
    Scenario s = one_file(size);
    s.sender_quick = c.sender_quick;
    s.receiver_quick = c.receiver_quick;
    s.line.ab.at_bytes = {{inside_first_block(size), 0x10, 0}};
    // The receiver's bytes: a quick one's RECEIVER_READY said at once, two
    // more for the offer, the restart that accepts the header (and a quick
    // one's RECEIVER_READY behind it), then the request after the damaged
    // block, whose SOH goes.
    const std::int64_t quick_bytes = c.receiver_quick ? 2 : 0;
    s.line.ba.at_bytes = {{quick_bytes + 2 + 1 + static_cast<std::int64_t>(FRAME_HEAD_SIZE), 0x01, 0}};
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
    EXPECT_TRUE(r.passed) << failures(r);
    EXPECT_EQ(r.completed, 1) << failures(r);
    EXPECT_TRUE(shows(r.receiver_screen, "Data Stream Error at 0")) << failures(r);
    EXPECT_TRUE(shows(r.receiver_screen, "Got Offset ")) << "the sender streamed on";
    EXPECT_TRUE(shows(r.receiver_screen, c.recovery)) << failures(r);
    EXPECT_FALSE(shows(r.receiver_screen, c.never)) << failures(r);
}

INSTANTIATE_TEST_SUITE_P(
    Pairings, SimulatedLostRequest,
    ::testing::Values(
        // Once blocks beyond its position still come long after the request.
        LostRequestCase{"QuickBothAsksAgainAtOnce", true, true, "Asking Again For 0", "Data Flow Time"},
        LostRequestCase{"QuickReceiverAsksAgainAtOnce", false, true, "Asking Again For 0", "Data Flow Time"},
        // Without quick mode the data-flow time-out asks, as it always has.
        LostRequestCase{"QuickSenderWaitsForTheTimeOut", true, false, "Data Flow Time at 0", "Asking Again"},
        LostRequestCase{"PlainWaitsForTheTimeOut", false, false, "Data Flow Time at 0", "Asking Again"}),
    [](const ::testing::TestParamInfo<LostRequestCase>& p) { return std::string(p.param.name); });

// A frame goes missing in the middle of a clean stream, with no restart
// request outstanding: every frame behind it stands beyond the position.
// A quick receiver asks for the stream again at once; without quick mode
// the frames are passed over until the data-flow time-out asks.
struct MissingFrameCase {
    const char* name;
    enum Fault { lead_in, behind, ahead } fault;  // on the fourth data frame
};

void PrintTo(const MissingFrameCase& c, std::ostream* os) { *os << c.name; }

class SimulatedMissingFrame : public ::testing::TestWithParam<std::tuple<MissingFrameCase, Pairing>> {};

TEST_P(SimulatedMissingFrame, TheFrameBehindAMissingOneIsAskedForAtOnceInQuickMode) {
    const MissingFrameCase& c = std::get<0>(GetParam());
    const Pairing& p = std::get<1>(GetParam());
    const std::size_t size = 100'000;
    Scenario s = one_file(size);
    pair_up(s, p);
    const std::int64_t head = data_head_at(size, 3, p);
    const std::int32_t missing = data_offset_of(size, 3, p);
    // Gone: its lead-in. Behind: the top bit of its offset's second byte
    // cleared, as for a stale frame. Ahead: bit 18 set.
    std::int32_t into = missing;
    switch (c.fault) {
    case MissingFrameCase::lead_in: s.line.ab.at_bytes = {{head, 0x01, 0}}; break;
    case MissingFrameCase::behind: {
        int bit = 15;
        while (!(missing & (1 << bit))) --bit;
        into = missing ^ (1 << bit);
        break;
    }
    case MissingFrameCase::ahead: into = missing ^ (1 << 18); break;
    }
    if (into != missing) s.line.ab.at_bytes = offset_into(head, missing, into);
    const std::string looking = "Looking For " + std::to_string(missing);
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
    EXPECT_TRUE(r.passed) << failures(r);
    EXPECT_EQ(r.completed, 1) << failures(r);
    EXPECT_EQ(r.receiver_exit, 0) << failures(r);
    EXPECT_TRUE(shows(r.receiver_screen, looking + "\n")) << failures(r);
    if (p.receiver_quick) {
        EXPECT_TRUE(shows(r.receiver_screen, "Data Stream Error at " + std::to_string(missing))) << failures(r);
        EXPECT_FALSE(shows(r.receiver_screen, "Data Flow Time")) << failures(r);
    } else {
        EXPECT_TRUE(shows(r.receiver_screen, "Data Flow Time at " + std::to_string(missing))) << failures(r);
        EXPECT_FALSE(shows(r.receiver_screen, "Data Stream Error")) << failures(r);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pairings, SimulatedMissingFrame,
    ::testing::Combine(
        ::testing::Values(MissingFrameCase{"LeadInGone", MissingFrameCase::lead_in},
                          // It looks like a stale frame.
                          MissingFrameCase{"OffsetBehind", MissingFrameCase::behind},
                          // Beyond the position itself.
                          MissingFrameCase{"OffsetAhead", MissingFrameCase::ahead}),
        ::testing::ValuesIn(PAIRINGS)),
    [](const ::testing::TestParamInfo<std::tuple<MissingFrameCase, Pairing>>& p) {
        return std::string(std::get<0>(p.param).name) + std::get<1>(p.param).name;
    });

TEST(Simulation, CarrierLostMidFileThenTheSecondCallResumesToAnIdenticalFile) {
    for (const Pairing& p : PAIRINGS) {
        SCOPED_TRACE(p.name);
        Scenario s = one_file(120'000);
        pair_up(s, p);
        s.line.hangup_at_byte = 50'000;
        s.second_run = true;
        TempDir dir;
        const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
        EXPECT_TRUE(r.passed) << failures(r);
        EXPECT_EQ(r.receiver_exit, 1) << "the first call completed nothing";
        EXPECT_NE(r.second_sender_screen.find("Restart At Offset "), std::string::npos)
            << r.second_sender_screen;
        EXPECT_EQ(r.completed, 1);
    }
}

TEST(Simulation, ALineThatStopsTakingTheHeaderEndsTheSenderWithinTheStallBound) {
    for (const Pairing& p : PAIRINGS) {
        SCOPED_TRACE(p.name);
        // The carrier stays up, but nothing after the fifth byte leaves: the
        // header never gets onto the wire.
        Scenario s = one_file(1000);
        pair_up(s, p);
        s.line.ab.at_bytes = {{4, 0, 100'000'000}};
        TempDir dir;
        const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
        EXPECT_TRUE(r.passed) << failures(r);
        EXPECT_EQ(r.sender_exit, 1);
        EXPECT_EQ(r.sender_screen.find("End Of Transfer"), std::string::npos);
        // The header's wait and the session end's drain, each one stall
        // bound, and the time-outs around them; not for ever.
        EXPECT_LT(r.virtual_hsec, 2 * DRAIN_STALL_HSEC + START_WINDOW_HSEC + 2000) << failures(r);
    }
}

TEST(Simulation, AFarEndThatStopsReadingMidFileEndsTheSenderAsALostLine) {
    for (const Pairing& p : PAIRINGS) {
        SCOPED_TRACE(p.name);
        // The carrier stays up, the line stops taking bytes for good.
        Scenario s = one_file(200'000);
        pair_up(s, p);
        s.line.ab.at_bytes = {{30'000, 0, 100'000'000}};
        TempDir dir;
        const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
        EXPECT_TRUE(r.passed) << failures(r);
        EXPECT_EQ(r.sender_exit, 1);
        EXPECT_EQ(r.completed, 0);
        EXPECT_LT(r.virtual_hsec, WRITE_STALL_HSEC + DRAIN_STALL_HSEC + 3000) << failures(r);
    }
}

TEST(Simulation, HostileNamesLandBareInTheUploadDirectoryOrNotAtAll) {
    Scenario s = one_file(3000);
    const struct {
        const char* name;
        const char* lands_as;  // "": refused
    } names[] = {
        {"C:DRIVE.BIN", "DRIVE.BIN"},
        {"a:b:COLON.BIN", "COLON.BIN"},
        {"WITH SPACE.BIN", "WITH_SPACE.BIN"},
        {"\x1b]0;TITLE\x07.BIN", ""},
        {"\x9b" "2J.BIN", "\x9b" "2J.BIN"},  // a code-page letter: kept as it is on disk
    };
    for (const auto& n : names) {
        FileSetup f = s.files.front();
        f.name = n.name;
        f.local_name = n.lands_as;
        s.files.push_back(f);
    }
    s.second_run = true;
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
    EXPECT_TRUE(r.passed) << failures(r);
    EXPECT_EQ(r.completed, 5) << failures(r);
    EXPECT_NE(r.receiver_screen.find("Bad File Name, Skipping."), std::string::npos);
}

// A quick receiver says RECEIVER_READY after each file before it is
// asked; either sender must take it, and an end that is not quick must
// work with one that is. With that unasked pair damaged on the line, the
// sender's own offer is answered instead.
TEST(Simulation, ABatchGoesThroughWithQuickModeOnEitherEnd) {
    struct {
        const char* what;
        bool sender_quick;
        bool receiver_quick;
        bool damage_unasked_ready;
    } const cases[] = {
        {"neither", false, false, false},
        {"sender", true, false, false},
        {"receiver", false, true, false},
        {"both", true, true, false},
        {"receiver, unasked ready damaged", false, true, true},
        {"both, unasked ready damaged", true, true, true},
    };
    const std::size_t sizes[] = {1500, 0, 9000, 1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scenario s = one_file(sizes[0]);
        s.files.clear();
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            FileSetup f;
            f.name = f.local_name = "F" + std::to_string(i) + ".DAT";
            f.content = pattern(sizes[i], static_cast<std::uint32_t>(i + 1));
            f.stamp_unix = 1709294400u;
            s.files.push_back(f);
        }
        s.sender_quick = c.sender_quick;
        s.receiver_quick = c.receiver_quick;
        if (c.damage_unasked_ready) {
            // From the receiver: RECEIVER_READY twice, FRAME_RESTART, FRAME_EOF_ACK
            // twice, then the unasked pair.
            const std::int64_t at = 2 + 3 * static_cast<std::int64_t>(1 + FRAME_HEAD_SIZE);
            s.line.ba.at_bytes = {{at, 0x01, 0}, {at + 1, 0x01, 0}};
        }
        TempDir dir;
        const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
        EXPECT_TRUE(r.passed) << failures(r);
        EXPECT_EQ(r.completed, 4) << failures(r);
        EXPECT_EQ(r.sender_exit, 0) << failures(r);
        EXPECT_EQ(r.receiver_exit, 0) << failures(r);
        EXPECT_EQ(r.faults, c.damage_unasked_ready ? 2 : 0) << failures(r);
    }
}

// ---- aimed faults ------------------------------------------------------------

using sim::Aimed;

struct AimedHeadCase {
    const char* name;
    std::int32_t at;      // the data frame whose head is damaged
    Aimed::Field field;
    int bit;
    int soh_at;           // a byte of that frame made 0x01, or -1
};

class SimulatedAimedHead : public ::testing::TestWithParam<std::tuple<AimedHeadCase, Pairing>> {};

// The head of one data frame is damaged, and the next frame's offset is
// damaged to read the lost one's: the receiver, still waiting there, finds
// a block with a good CRC exactly at its position. The head is not covered
// by the CRC: only what came before tells that block is out of place.
TEST_P(SimulatedAimedHead, ABlockLandedOnThePositionNeverBecomesPartOfACompletedFile) {
    const AimedHeadCase& c = std::get<0>(GetParam());
    Scenario s = one_file(200'000);
    pair_up(s, std::get<1>(GetParam()));
    Aimed a;
    a.kind = Aimed::Kind::head_onto_position;
    a.file = "NOISY.BIN";
    a.at = c.at;
    a.field = c.field;
    a.bit = c.bit;
    a.soh_at = c.soh_at;
    s.line.ab.aimed = {a};
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
    EXPECT_TRUE(r.passed) << failures(r);
    EXPECT_EQ(r.completed, 1) << failures(r);
    EXPECT_EQ(r.by_kind[c.soh_at >= 0 ? sim::FAULT_SOH_IN_HEAD : sim::FAULT_HEAD_ONTO_POSITION], 1);
}

INSTANTIATE_TEST_SUITE_P(
    Aimed, SimulatedAimedHead,
    ::testing::Combine(
        ::testing::Values(
            // The case met on a real line: a magic bit of the head at 65536
            // (00 00 01 00: a 0x01 in the offset), then bit 13 of the next
            // offset, so that 73728 reads 65536.
            AimedHeadCase{"MagicAt65536", 65536, Aimed::Field::magic, 4, -1},
            AimedHeadCase{"MagicAt131072", 131072, Aimed::Field::magic, 4, -1},
            AimedHeadCase{"Type", 16384, Aimed::Field::type, 0, -1},
            AimedHeadCase{"TypeMadeUnknown", 16384, Aimed::Field::type, 8, -1},
            AimedHeadCase{"Length", 16384, Aimed::Field::length, 3, -1},
            AimedHeadCase{"CutShort", 16384, Aimed::Field::cut, 2, -1},
            // A 0x01 inside the damaged head: in the type, the offset, the
            // CRC, the magic.
            AimedHeadCase{"SohInType", 16384, Aimed::Field::magic, 9, 1},
            AimedHeadCase{"SohInOffset", 16384, Aimed::Field::magic, 9, 5},
            AimedHeadCase{"SohInCrc", 16384, Aimed::Field::cut, 1, 9},
            AimedHeadCase{"SohInMagic", 16384, Aimed::Field::length, 0, 11}),
        ::testing::ValuesIn(PAIRINGS)),
    [](const ::testing::TestParamInfo<std::tuple<AimedHeadCase, Pairing>>& p) {
        return std::string(std::get<0>(p.param).name) + std::get<1>(p.param).name;
    });

struct AimedRestartCase {
    const char* name;
    std::size_t size;
    Aimed::Kind kind;
    bool near_the_end;    // the damaged block is one of the last
    int nth;              // stale frame landed on the position
    int copies;           // stale FRAME_EOF behind the next restarts
    bool before_resend;
};

class SimulatedAimedRestart : public ::testing::TestWithParam<std::tuple<AimedRestartCase, Pairing>> {};

// A damaged block makes the receiver ask for the stream again; what was
// already on the line comes first: a stale frame whose offset is damaged
// to the requested one, or stale FRAME_EOF (the sender's own, when it had
// reached the end, and copies behind later requests).
TEST_P(SimulatedAimedRestart, TheStaleStreamAfterARestartRequestNeitherCorruptsNorStopsTheFile) {
    const AimedRestartCase& c = std::get<0>(GetParam());
    const std::size_t size = c.size;
    Scenario s = one_file(size);
    pair_up(s, std::get<1>(GetParam()));
    Aimed a;
    a.kind = c.kind;
    a.file = "NOISY.BIN";
    a.at = c.near_the_end ? static_cast<std::int32_t>(size - 1 - (size - 1) % 1024) : 40960;
    a.nth = c.nth;
    a.copies = c.copies;
    a.before_resend = c.before_resend;
    s.line.ab.aimed = {a};
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
    EXPECT_TRUE(r.passed) << failures(r);
    EXPECT_EQ(r.completed, 1) << failures(r);
    EXPECT_EQ(r.sender_exit, 0) << failures(r);
}

INSTANTIATE_TEST_SUITE_P(
    Aimed, SimulatedAimedRestart,
    ::testing::Combine(
        ::testing::Values(
            AimedRestartCase{"StaleFrameOntoPosition", 100'000, Aimed::Kind::stale_onto_position, false, 0, 0, false},
            AimedRestartCase{"SecondStaleFrameOntoPosition", 100'000, Aimed::Kind::stale_onto_position, false, 1, 0,
                             false},
            AimedRestartCase{"StaleFrameOntoPositionAtTheEnd", 100'000, Aimed::Kind::stale_onto_position, true, 0, 0,
                             false},
            AimedRestartCase{"SendersEofBehindTheRequest", 100'000, Aimed::Kind::eof_behind_restart, true, 0, 0, false},
            AimedRestartCase{"StaleEofsAtTheNextFrames", 100'000, Aimed::Kind::eof_behind_restart, true, 0, 2, false},
            AimedRestartCase{"StaleEofsRightBeforeTheResentBlock", 100'000, Aimed::Kind::eof_behind_restart, true,
                             0, 3, true},
            // A file of one short block: every request's answer is the
            // block and the sender's FRAME_EOF right behind it.
            AimedRestartCase{"StaleEofsRightBeforeTheResentShortBlock", 57, Aimed::Kind::eof_behind_restart, true,
                             0, 2, true},
            AimedRestartCase{"StaleEofsBehindTheRequestsForAShortBlock", 3000, Aimed::Kind::eof_behind_restart,
                             true, 0, 2, false}),
        ::testing::ValuesIn(PAIRINGS)),
    [](const ::testing::TestParamInfo<std::tuple<AimedRestartCase, Pairing>>& p) {
        return std::string(std::get<0>(p.param).name) + std::get<1>(p.param).name;
    });

// A slow line whose kernel queue clear_tx cannot reach: after a restart
// request the stale stream takes longer to drain than a receiver without
// quick mode waits for the stream it asked for, so its data-flow time-out
// asks again (and flushes) while stale data still comes, and a stale
// FRAME_EOF in it makes it ask once more. The new stream can only come
// behind all of it; it must not come so close behind that a flush takes
// it, and those requests must not make the sender start over again, which
// would put another queue of stale data behind the file (and, once the
// file is done, in front of the next file's header).
struct DeepQueueCase {
    const char* name;
    std::size_t size;
    std::int32_t kernel_queue;
    Aimed::Kind kind;
    std::int32_t at;      // the damaged block
};

void PrintTo(const DeepQueueCase& c, std::ostream* os) { *os << c.name; }

class SimulatedDeepQueue : public ::testing::TestWithParam<std::tuple<DeepQueueCase, Pairing>> {};

TEST_P(SimulatedDeepQueue, TheStreamAfterARestartComesBehindTheStaleQueueAndTheBatchGoesOn) {
    const DeepQueueCase& c = std::get<0>(GetParam());
    Scenario s = one_file(c.size);
    pair_up(s, std::get<1>(GetParam()));
    s.line.bit_rate = 2400;
    s.line.latency_hsec = 7;
    s.line.kernel_queue = c.kernel_queue;
    FileSetup next = s.files[0];
    next.name = next.local_name = "TAIL.ZIP";
    next.content = pattern(5855, 99);
    s.files.push_back(next);
    Aimed a;
    a.kind = c.kind;
    a.file = "NOISY.BIN";
    a.at = c.at;
    s.line.ab.aimed = {a};
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
    EXPECT_TRUE(r.passed) << failures(r);
    // Two ends without quick mode cannot get through: the sender starts
    // over at the time-out's request, behind another full queue, and the
    // receiver's second time-out gives up. Either end in quick mode does.
    const Pairing& p = std::get<1>(GetParam());
    if (!p.sender_quick && !p.receiver_quick) return;
    EXPECT_EQ(r.completed, 2) << failures(r);
    EXPECT_EQ(r.sender_exit, 0) << failures(r);
}

INSTANTIATE_TEST_SUITE_P(
    Aimed, SimulatedDeepQueue,
    ::testing::Combine(
        ::testing::Values(
            // The whole file is out when the request comes; the restart's
            // second frame is landed on the position, so the receiver asks
            // again while a queue of the new stream is on its way.
            DeepQueueCase{"StaleFrameOntoPosition", 15635, 7469, Aimed::Kind::stale_onto_position, 8192},
            DeepQueueCase{"StaleFrameOntoPositionMidFile", 40000, 7469, Aimed::Kind::stale_onto_position, 8192},
            // A damaged block mid-file, 25 s of queue behind it.
            DeepQueueCase{"DamagedBlock", 40000, 6000, Aimed::Kind::eof_behind_restart, 8192}),
        ::testing::ValuesIn(PAIRINGS)),
    [](const ::testing::TestParamInfo<std::tuple<DeepQueueCase, Pairing>>& p) {
        return std::string(std::get<0>(p.param).name) + std::get<1>(p.param).name;
    });

struct FloodCase {
    const char* name;
    bool toward_receiver;
    std::int64_t from_hsec;
    std::int64_t hsec;    // -1: for good
    bool completes;
};

class SimulatedFlood : public ::testing::TestWithParam<std::tuple<FloodCase, Pairing>> {};

// Random bytes at the line's rate: from the start-up on and for good, a
// run ends within its windows and completes nothing; for a moment in the
// middle of the file, the file still gets through.
TEST_P(SimulatedFlood, AFloodEndsTheRunInItsWindowsOrIsRecoveredFrom) {
    const FloodCase& c = std::get<0>(GetParam());
    Scenario s = one_file(60'000);
    pair_up(s, std::get<1>(GetParam()));
    (c.toward_receiver ? s.line.ab : s.line.ba).flood = {c.from_hsec, c.hsec};
    s.second_run = !c.completes;
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
    EXPECT_TRUE(r.passed) << failures(r);
    EXPECT_EQ(r.by_kind[sim::FAULT_FLOOD], 1);
    EXPECT_EQ(r.completed, 1) << failures(r);
    if (c.completes) {
        EXPECT_EQ(r.receiver_exit, 0) << failures(r);
    } else {
        EXPECT_EQ(r.receiver_exit, 1) << failures(r);
        EXPECT_EQ(r.sender_exit, 1) << failures(r);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Aimed, SimulatedFlood,
    ::testing::Combine(::testing::Values(FloodCase{"TowardTheReceiverForGood", true, 0, -1, false},
                                         FloodCase{"TowardTheSenderForGood", false, 0, -1, false},
                                         FloodCase{"TowardTheReceiverMidFile", true, 300, 200, true},
                                         FloodCase{"TowardTheSenderMidFile", false, 300, 200, true}),
                       ::testing::ValuesIn(PAIRINGS)),
    [](const ::testing::TestParamInfo<std::tuple<FloodCase, Pairing>>& p) {
        return std::string(std::get<0>(p.param).name) + std::get<1>(p.param).name;
    });

// The frames an earlier call's sender had queued, the file's FRAME_EOF
// and two offers of its next file: what a receiver killed mid-file left
// in the line.
std::vector<std::uint8_t> earlier_call(const std::vector<std::uint8_t>& content) {
    std::vector<std::uint8_t> out;
    for (std::size_t at = 4 * BLOCK_SIZE; at < 6 * BLOCK_SIZE; at += BLOCK_SIZE) {
        FrameHead head = make_head(FRAME_DATA, static_cast<std::int32_t>(at));
        head.length = BLOCK_SIZE;
        head.crc = crc16(content.data() + at, BLOCK_SIZE);
        std::uint8_t bare[FRAME_BARE_SIZE];
        encode_bare_frame(head, bare);
        out.insert(out.end(), bare, bare + FRAME_BARE_SIZE);
        out.insert(out.end(), content.begin() + static_cast<std::ptrdiff_t>(at),
                   content.begin() + static_cast<std::ptrdiff_t>(at + BLOCK_SIZE));
    }
    std::uint8_t bare[FRAME_BARE_SIZE];
    encode_bare_frame(make_head(FRAME_EOF, static_cast<std::int32_t>(content.size())), bare);
    out.insert(out.end(), bare, bare + FRAME_BARE_SIZE);
    out.push_back(SENDER_READY);
    out.push_back(SENDER_READY);
    return std::vector<std::uint8_t>(out.end() - 4000, out.end());
}

TEST(Simulation, AnEarlierCallsBytesHeldWhenThePortsOpenDoNotBlockTheNextCall) {
    for (const auto& [p, sender_start] : {std::pair{PAIRINGS[0], 0}, std::pair{PAIRINGS[1], 0},
                                          std::pair{PAIRINGS[2], 0}, std::pair{PAIRINGS[3], 0},
                                          std::pair{PAIRINGS[0], 200}, std::pair{PAIRINGS[1], 200},
                                          std::pair{PAIRINGS[2], 200}, std::pair{PAIRINGS[3], 200}}) {
        SCOPED_TRACE(std::string(p.name) + ", sender starts at " + std::to_string(sender_start));
        Scenario s = one_file(60'000);
        pair_up(s, p);
        // The sender may come when the receiver has already answered a
        // stale offer and waits for the header.
        s.sender_start_hsec = sender_start;
        s.line.ab.stale_held = earlier_call(s.files[0].content);
        s.line.ba = {};
        s.line.ba.stale_held = {RECEIVER_READY, RECEIVER_READY, ACK, ACK};
        TempDir dir;
        const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
        EXPECT_TRUE(r.passed) << failures(r);
        EXPECT_EQ(r.completed, 1) << failures(r);
        EXPECT_EQ(r.receiver_exit, 0) << failures(r);
        EXPECT_EQ(r.sender_exit, 0) << failures(r);
    }
}

TEST(Simulation, AnEarlierCallsBytesStillOnTheLineNeverCorruptAFile) {
    for (const Pairing& p : PAIRINGS) {
        SCOPED_TRACE(p.name);
        Scenario s = one_file(60'000);
        pair_up(s, p);
        s.line.ab.stale_line = earlier_call(s.files[0].content);
        s.second_run = true;
        TempDir dir;
        const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
        EXPECT_TRUE(r.passed) << failures(r);
        EXPECT_EQ(r.completed, 1) << failures(r);
    }
}

// The receiver comes a moment after the sender, and its port's opening
// discards the first offers. A quick receiver says it is ready as it starts,
// so the sender's start wait ends at once; a quick sender offers again after
// a tenth of a second of silence at first; a plain pair waits out the
// sender's silent second, as it always has. Either way the file goes through.
TEST(Simulation, OffersLostAsTheReceiverOpensCostAQuickEndNoSilentSecond) {
    for (const Pairing& p : PAIRINGS) {
        SCOPED_TRACE(p.name);
        std::int64_t hsec[2] = {};
        for (const std::int64_t late : {std::int64_t{0}, std::int64_t{5}}) {
            Scenario s = one_file(2000);
            pair_up(s, p);
            s.receiver_start_hsec = late;
            TempDir dir;
            const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
            EXPECT_TRUE(r.passed) << failures(r);
            EXPECT_EQ(r.completed, 1) << failures(r);
            EXPECT_EQ(r.receiver_exit, 0) << failures(r);
            EXPECT_EQ(r.sender_exit, 0) << failures(r);
            hsec[late == 0 ? 0 : 1] = r.virtual_hsec;
        }
        const std::int64_t lost = hsec[1] - hsec[0];
        if (p.receiver_quick || p.sender_quick) {
            EXPECT_LT(lost, 100 * START_BYTE_WAIT_SEC / 2);
        } else {
            EXPECT_GE(lost, 100 * START_BYTE_WAIT_SEC - 10);
        }
    }
}

struct RivalCase {
    const char* name;
    int content;               // 0 the same file, 1 another of the same size, 2 a longer one
    std::int64_t start_hsec;   // after the first pair
};

class SimulatedRivalReceivers : public ::testing::TestWithParam<std::tuple<RivalCase, Pairing>> {};

// Two nodes receive into one upload directory, and both are offered the
// same name with the same stamp: the file ends as one sender's file, whole
// or a prefix, and only that sender's receiver logs it complete.
TEST_P(SimulatedRivalReceivers, OneUploadHasOneWriter) {
    const RivalCase& c = std::get<0>(GetParam());
    const Pairing& p = std::get<1>(GetParam());
    Scenario s = one_file(100'000);
    pair_up(s, p);
    Scenario::Rival rival;
    FileSetup f = s.files[0];
    if (c.content == 1) f.content = pattern(f.content.size(), 99);
    if (c.content == 2) f.content = pattern(150'000, 99);
    rival.files = {f};
    rival.line.bit_rate = s.line.bit_rate;
    // The rival takes the opposite timing on each end.
    rival.sender_quick = !p.sender_quick;
    rival.receiver_quick = !p.receiver_quick;
    rival.start_hsec = c.start_hsec;
    s.rivals = {rival};
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
    EXPECT_TRUE(r.passed) << failures(r) << "\n--- rival receiver\n" << r.rival_receiver_screen;
    EXPECT_EQ(r.completed + r.rival_completed, 1) << failures(r) << "\n--- rival receiver\n"
                                                   << r.rival_receiver_screen;
    EXPECT_EQ(r.by_kind[sim::FAULT_TWO_RECEIVERS], 1);
}

INSTANTIATE_TEST_SUITE_P(
    Aimed, SimulatedRivalReceivers,
    ::testing::Combine(::testing::Values(RivalCase{"SameFileTogether", 0, 0},
                                         RivalCase{"SameFileASecondLater", 0, 100},
                                         RivalCase{"OtherContentTogether", 1, 0},
                                         RivalCase{"OtherContentASecondLater", 1, 100},
                                         RivalCase{"LongerFileMidTransfer", 2, 800}),
                       ::testing::ValuesIn(PAIRINGS)),
    [](const ::testing::TestParamInfo<std::tuple<RivalCase, Pairing>>& p) {
        return std::string(std::get<0>(p.param).name) + std::get<1>(p.param).name;
    });

}  // namespace
}  // namespace qtrak::test

namespace qtrak::test {
namespace {

// Both ends say how each file ended, after the protocol's own texts, and
// sum the run up; /A makes a run whose files did not all complete exit 1.
// Every ending in all four pairings of plain and quick ends.
TEST(Simulation, BothEndsSayHowEachFileEndedAndSumTheRunUp) {
    enum class Setup { clean, held, receiver_esc, sender_esc, hangup, noise, one_of_two_held };
    struct Case {
        const char* what;
        Setup setup;
        // Each end's screen holds these; "" is none to look for.
        const char* sender_says;
        const char* receiver_says;
        const char* summary;  // on both ends
        int exit_default;     // both ends, without /A (-1: not looked at)
        int exit_all;         // with /A
    };
    const Case cases[] = {
        {"completed", Setup::clean, "NOISY.BIN: completed\n", "/NOISY.BIN: completed\n",
         "Files: 1 completed, 0 skipped, 0 failed\n", 0, 0},
        {"skipped", Setup::held, "NOISY.BIN: skipped by the receiver",
         "/NOISY.BIN: skipped by the receiver (it holds the file)\n",
         "Files: 0 completed, 1 skipped, 0 failed\n", 1, 1},
        {"one completed, one skipped", Setup::one_of_two_held, "B.BIN: skipped by the receiver",
         "/B.BIN: skipped by the receiver (it holds the file)\n",
         "Files: 1 completed, 1 skipped, 0 failed\n", 0, 1},
        {"cancelled by the receiver", Setup::receiver_esc, "NOISY.BIN: cancelled by the receiver\n",
         "/NOISY.BIN: cancelled by the receiver\n", "Files: 0 completed, 0 skipped, 1 failed\n", 1,
         1},
        {"cancelled by the sender", Setup::sender_esc, "NOISY.BIN: cancelled by the sender\n",
         "/NOISY.BIN: cancelled by the sender\n", "Files: 0 completed, 0 skipped, 1 failed\n", 1,
         1},
        {"line lost", Setup::hangup, "NOISY.BIN: line lost at offset ",
         "/NOISY.BIN: line lost at offset ", "Files: 0 completed, 0 skipped, 1 failed\n", 1, 1},
        {"too many errors", Setup::noise, "NOISY.BIN: cancelled by the receiver\n",
         "/NOISY.BIN: gave up after too many errors\n", "Files: 0 completed, 0 skipped, 1 failed\n",
         -1, 1},
    };
    for (const Case& c : cases) {
        for (const bool all : {false, true}) {
            for (const int pairing : {0, 1, 2, 3}) {
                const bool sender_quick = (pairing & 1) != 0;
                const bool receiver_quick = (pairing & 2) != 0;
                SCOPED_TRACE(std::string(c.what) + (all ? ", /A" : "") + ", sender " +
                             (sender_quick ? "quick" : "plain") + ", receiver " +
                             (receiver_quick ? "quick" : "plain"));
                Scenario s = one_file(40'000);
                s.sender_quick = sender_quick;
                s.receiver_quick = receiver_quick;
                s.all_completed = all;
                switch (c.setup) {
                case Setup::clean: break;
                case Setup::held: s.files[0].held = sim::Held::complete_same_stamp; break;
                case Setup::one_of_two_held: {
                    s.files[0].name = s.files[0].local_name = "A.BIN";
                    FileSetup b = s.files[0];
                    b.name = b.local_name = "B.BIN";
                    b.held = sim::Held::complete_same_stamp;
                    s.files.push_back(b);
                    break;
                }
                case Setup::receiver_esc: s.receiver_esc_at = 500; break;
                case Setup::sender_esc: s.sender_esc_at = 500; break;
                case Setup::hangup: s.line.hangup_at_byte = 20'000; break;
                case Setup::noise:
                    s.line.ab.burst_rate = 0.01;
                    s.line.ab.burst_length = 20;
                    break;
                }
                TempDir dir;
                const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
                EXPECT_TRUE(r.passed) << failures(r);
                EXPECT_NE(r.sender_screen.find(c.sender_says), std::string::npos) << failures(r);
                EXPECT_NE(r.receiver_screen.find(c.receiver_says), std::string::npos)
                    << failures(r);
                EXPECT_NE(r.sender_screen.find(c.summary), std::string::npos) << failures(r);
                EXPECT_NE(r.receiver_screen.find(c.summary), std::string::npos) << failures(r);
                const int code = all ? c.exit_all : c.exit_default;
                if (code >= 0) {
                    EXPECT_EQ(r.sender_exit, code) << failures(r);
                    EXPECT_EQ(r.receiver_exit, code) << failures(r);
                }
            }
        }
    }
}

}  // namespace
}  // namespace qtrak::test

namespace qtrak::test {
namespace {

// /EO on the receiver: an older copy of another stamp is written over with
// the sender's file, and both ends call it completed, in all four pairings.
TEST(Simulation, AnOverwrittenFileCompletesOnBothEnds) {
    for (const int pairing : {0, 1, 2, 3}) {
        SCOPED_TRACE(pairing);
        Scenario s = one_file(30'000);
        s.files[0].held = sim::Held::other_stamp;
        s.sender_quick = (pairing & 1) != 0;
        s.receiver_quick = (pairing & 2) != 0;
        s.overwrite = true;
        TempDir dir;
        const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
        EXPECT_TRUE(r.passed) << failures(r);
        EXPECT_EQ(r.completed, 1) << failures(r);
        EXPECT_EQ(r.sender_exit, 0);
        EXPECT_EQ(r.receiver_exit, 0);
        EXPECT_NE(r.sender_screen.find("NOISY.BIN: completed\n"), std::string::npos) << failures(r);
        EXPECT_NE(r.receiver_screen.find("is another file: overwriting it\n"), std::string::npos)
            << failures(r);
    }
}

}  // namespace
}  // namespace qtrak::test
