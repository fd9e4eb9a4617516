// The two-ended simulation: the real sender against the real receiver on
// a simulated line, one seed or one scripted line at a time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>

#include "host/files.h"
#include "protocol/frame.h"
#include "protocol/timeouts.h"
#include "sim.h"
#include "support/temp_dir.h"

namespace qtrak::test {
namespace {

using sim::Faults;
using sim::FileSetup;
using sim::Scenario;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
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

std::string failures(const sim::RunReport& r) {
    std::string all;
    for (const auto& f : r.failures) all += f + "\n";
    return all + "--- sender\n" + r.sender_screen + "\n--- receiver\n" + r.receiver_screen;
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

struct FaultCase {
    const char* name;
    Faults faults;
    const char* receiver_shows;  // the recovery the receiver must have gone through
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Where the magic of the second data frame's head goes onto the wire: two
// SENDER_READY, the file header frame, the first data frame, then SOH and
// ten head bytes before it.
std::int64_t data_head_at(std::size_t size, int k);
std::int64_t second_block_magic() { return data_head_at(200'000, 1) + 11; }

// Where the head of data frame `k` (0 for the first) starts on the wire
// for a one_file() scenario of `size` bytes.
std::int64_t data_head_at(std::size_t size, int k) {
    const DosStamp stamp = dos_stamp_from_unix(one_file(0).files[0].stamp_unix);
    const std::string header = "NOISY.BIN " + std::to_string(size) + " " +
                               std::to_string(stamp.date) + " " + std::to_string(stamp.time);
    return 2 + static_cast<std::int64_t>(1 + FRAME_HEAD_SIZE + header.size()) +
           k * static_cast<std::int64_t>(1 + FRAME_HEAD_SIZE + BLOCK_SIZE);
}

Faults with(void (*set)(Faults&)) {
    Faults f;
    set(f);
    return f;
}

class SimulatedLineFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SimulatedLineFault, DamagedStreamIsRecoveredToAnIdenticalFile) {
    const FaultCase& c = GetParam();
    Scenario s = one_file(200'000);
    s.line.ab = c.faults;
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
    EXPECT_TRUE(r.passed) << failures(r);
    EXPECT_GT(r.faults, 0);
    EXPECT_EQ(r.completed, 1) << failures(r);
    EXPECT_EQ(r.sender_exit, 0);
    EXPECT_EQ(r.receiver_exit, 0);
    EXPECT_NE(r.receiver_screen.find(c.receiver_shows), std::string::npos) << failures(r);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SimulatedLineFault,
    ::testing::Values(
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
        FaultCase{"DamagedHead", with([](Faults& f) { f.at_bytes = {{second_block_magic(), 0x10, 0}}; }),
                  "Got Offset 16384, Looking For 8192"}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

// Two bit errors: the first block's magic, then bit 13 of the second
// block's offset, so that 8192 reads as 0 where the receiver stands. The
// block stored there is doubtful (a head went missing before it); the
// third block, out of place, takes it back.
TEST(Simulation, ABlockWhoseHeadLostItsOffsetNeverBecomesPartOfACompletedFile) {
    const std::size_t size = 3 * BLOCK_SIZE + 100;
    Scenario s = one_file(size);
    s.line.ab.at_bytes = {{data_head_at(size, 0) + 11, 0x10, 0},   // magic, low byte
                          {data_head_at(size, 1) + 4, 0x20, 0}};   // offset, bits 8-15
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
    EXPECT_TRUE(r.passed) << failures(r);
    EXPECT_EQ(r.completed, 1) << failures(r);
    EXPECT_NE(r.receiver_screen.find("Data Stream Error at 0"), std::string::npos) << failures(r);
}

// The same two errors, but the carrier goes right after the doubtful
// block: the partial file must not keep it, or the next call would build
// on it.
TEST(Simulation, ADoubtfulBlockIsNotKeptInAPartialFileForTheNextCall) {
    const std::size_t size = 3 * BLOCK_SIZE + 100;
    Scenario s = one_file(size);
    s.line.ab.at_bytes = {{data_head_at(size, 0) + 11, 0x10, 0},
                          {data_head_at(size, 1) + 4, 0x20, 0}};
    s.line.hangup_at_byte = data_head_at(size, 2);  // as the third head would begin
    s.second_run = true;
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
    EXPECT_TRUE(r.passed) << failures(r);
    EXPECT_EQ(r.completed, 1) << failures(r);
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
    bool quick;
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
    s.sender_quick = s.receiver_quick = c.quick;
    s.line.ab.at_bytes = {{inside_first_block(size), 0x10, 0}};
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
    EXPECT_TRUE(r.passed) << failures(r);
    EXPECT_EQ(r.completed, 1) << failures(r);
    EXPECT_TRUE(shows(r.receiver_screen, "Data Stream Error at 0")) << failures(r);
    for (const char* text : c.seen) EXPECT_TRUE(shows(r.receiver_screen, text)) << text << failures(r);
    for (const char* text : c.not_seen) EXPECT_FALSE(shows(r.receiver_screen, text)) << text;
}

// After the restart at 0 quick mode sends 4096-byte blocks until 64 KiB
// have gone through, then whole ones again: 65536 is followed by 73728.
INSTANTIATE_TEST_SUITE_P(
    Quick, SimulatedBlockFit,
    ::testing::Values(
        BlockFitCase{"Quick", true, {"\rOffset 4096\r", "\rOffset 65536\r", "\rOffset 73728\r"},
                     {"\rOffset 69632\r"}},
        BlockFitCase{"FixedTiming", false, {"\rOffset 8192\r", "\rOffset 73728\r"},
                     {"\rOffset 4096\r", "\rOffset 69632\r"}}),
    [](const ::testing::TestParamInfo<BlockFitCase>& p) { return std::string(p.param.name); });

struct LostRequestCase {
    const char* name;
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
    s.sender_quick = true;
    s.receiver_quick = c.receiver_quick;
    s.line.ab.at_bytes = {{inside_first_block(size), 0x10, 0}};
    // The receiver's bytes: two RECEIVER_READY, the restart that accepts
    // the header, then the request after the damaged block, whose SOH goes.
    s.line.ba.at_bytes = {{2 + 1 + static_cast<std::int64_t>(FRAME_HEAD_SIZE), 0x01, 0}};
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
    Quick, SimulatedLostRequest,
    ::testing::Values(
        // Once blocks beyond its position still come long after the request.
        LostRequestCase{"QuickReceiverAsksAgainAtOnce", true, "Asking Again For 0", "Data Flow Time"},
        // Without quick mode the data-flow time-out asks, as it always has.
        LostRequestCase{"FixedTimingWaitsForTheTimeOut", false, "Data Flow Time at 0", "Asking Again"}),
    [](const ::testing::TestParamInfo<LostRequestCase>& p) { return std::string(p.param.name); });

TEST(Simulation, CarrierLostMidFileThenTheSecondCallResumesToAnIdenticalFile) {
    Scenario s = one_file(120'000);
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

TEST(Simulation, ALineThatStopsTakingTheHeaderEndsTheSenderWithinTheStallBound) {
    // The carrier stays up, but nothing after the fifth byte leaves: the
    // header never gets onto the wire.
    Scenario s = one_file(1000);
    s.line.ab.at_bytes = {{4, 0, 100'000'000}};
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
    EXPECT_TRUE(r.passed) << failures(r);
    EXPECT_EQ(r.sender_exit, 1);
    EXPECT_EQ(r.sender_screen.find("End Of Transfer"), std::string::npos);
    // The header's wait and the session end's drain, each one stall bound,
    // and the time-outs around them; not for ever.
    EXPECT_LT(r.virtual_hsec, 2 * DRAIN_STALL_HSEC + START_WINDOW_HSEC + 2000) << failures(r);
}

TEST(Simulation, AFarEndThatStopsReadingMidFileEndsTheSenderAsALostLine) {
    // The carrier stays up, the line stops taking bytes for good.
    Scenario s = one_file(200'000);
    s.line.ab.at_bytes = {{30'000, 0, 100'000'000}};
    TempDir dir;
    const auto r = sim::run_scenario(s, dir.file("run"), nullptr);
    EXPECT_TRUE(r.passed) << failures(r);
    EXPECT_EQ(r.sender_exit, 1);
    EXPECT_EQ(r.completed, 0);
    EXPECT_LT(r.virtual_hsec, WRITE_STALL_HSEC + DRAIN_STALL_HSEC + 3000) << failures(r);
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
         "/NOISY.BIN: ", "Files: 0 completed, 0 skipped, 1 failed\n", 1, 1},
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
