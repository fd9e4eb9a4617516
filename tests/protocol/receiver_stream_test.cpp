// The receiver's data stream: blocks written strictly in order, recovery by
// offset, the trouble score and the deadlines, the end of file, disk write
// failures and the RTS hold of /F.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <limits>
#include <utility>
#include <string>
#include <tuple>
#include <vector>

#include <sys/resource.h>

#include "protocol/receiver.h"
#include "protocol/receiver_state.h"
#include "protocol/receiver_fixture.h"
#include "protocol/timeouts.h"
#include "session/logs.h"
#include "support/env_var.h"
#include "support/scripted_sender.h"

namespace qtrak::test {
namespace {

long occurrences(const std::string& text, const std::string& what) {
    long n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ---- whole files -----------------------------------------------------------

struct SizeCase {
    const char* what;
    std::size_t size;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.what; }

class WholeFileTest : public ReceiverTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(WholeFileTest, FileIsWrittenInOrderStampedAndAcknowledged) {
    const std::size_t size = GetParam().size;
    const Bytes content = pattern(size, 3);
    ScriptedSender sender(clock, *port, "WHOLE.BIN", content, STAMP_1994);
    sender.start();
    EXPECT_EQ(receive_file(), 1);

    EXPECT_EQ(read_up("WHOLE.BIN"), content);
    EXPECT_EQ(stamp_of(up("WHOLE.BIN")), STAMP_1994);
    EXPECT_TRUE(sender.acknowledged());
    EXPECT_EQ(sent(FRAME_EOF_ACK).size(), 2u);
    EXPECT_EQ(sent(FRAME_RESTART).size(), 1u) << "no recovery on a clean line";
    EXPECT_EQ(s().error_level, ExitCode::transferred);
    EXPECT_EQ(s().files_done, 1);

    const std::string text = screen_text();
    std::string progress;
    for (std::size_t at = 0; at < size;) {
        at = std::min(size, at + BLOCK_SIZE);
        progress += "\rOffset " + std::to_string(at) + "\r";
    }
    const std::string getting = "Getting " + up("WHOLE.BIN") + ", Size " + std::to_string(size) + "\n";
    const auto cps_at = text.find(" CPS\n");
    ASSERT_NE(cps_at, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, text.rfind("\rEnd Of File,  ")),
              "Priming Sender\rWaiting For FCB              \r" + getting + progress);
    const std::string log = logs.read("qTRAK.LOG");
    EXPECT_EQ(log.rfind("R " + up("WHOLE.BIN") + " " + std::to_string(size), 0), 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(Receiver, WholeFileTest,
                         ::testing::Values(SizeCase{"empty", 0}, SizeCase{"one_byte", 1},
                                           SizeCase{"one_block", BLOCK_SIZE},
                                           SizeCase{"one_past_a_block", BLOCK_SIZE + 1},
                                           SizeCase{"two_blocks", 2 * BLOCK_SIZE},
                                           SizeCase{"short_last_block", 20000}),
                         [](const auto& p) { return std::string(p.param.what); });

TEST_F(ReceiverTest, EmptyFileCompletesAtOnceWithZeroCps) {
    port->inject(SENDER_READY);
    port->inject_after(100, fcb(header("EMPTY.TXT", 0)));
    port->inject_after(150, frame_bytes(FRAME_EOF, 0));
    EXPECT_EQ(receive_file(), 1);
    const auto restarts = sent(FRAME_RESTART);
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0].head.offset, 0);
    EXPECT_EQ(sent(FRAME_EOF_ACK).size(), 2u);
    const std::string text = screen_text();
    EXPECT_EQ(text.substr(text.find("\rEnd Of File,")),
              "\rEnd Of File,   0 CPS\n" + up("EMPTY.TXT") + ": completed\n");
    EXPECT_EQ(logs.read("qTRAK.LOG"), transfer_log_line('R', up("EMPTY.TXT"), 0, 0));
    EXPECT_EQ(s().current_file, up("EMPTY.TXT"));
    EXPECT_EQ(read_up("EMPTY.TXT"), Bytes{});
    EXPECT_EQ(stamp_of(up("EMPTY.TXT")), STAMP_1994);
}

// A hostile sender announces a few bytes and streams on: nothing past the
// announced size is written, however many blocks come.
TEST_F(ReceiverTest, BlocksPastTheAnnouncedSizeAreNeverWritten) {
    const struct {
        const char* what;
        long announced;
        std::vector<std::size_t> blocks;  // lengths, each at the position reached
        std::size_t kept;
    } cases[] = {
        {"one block over a ten-byte file", 10, {BLOCK_SIZE}, 0},
        {"the exact size, then more", 8192, {BLOCK_SIZE, BLOCK_SIZE}, BLOCK_SIZE},
        {"one byte too many", 8193, {BLOCK_SIZE, 2}, BLOCK_SIZE},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "GROW" + std::to_string(k++) + ".BIN";
        SimLine* line = fresh_port();
        line->inject(SENDER_READY);
        line->inject_after(100, fcb(header(name, c.announced)));
        std::int64_t at = 150;
        std::int32_t offset = 0;
        for (const std::size_t n : c.blocks) {
            line->inject_after(at, frame_bytes(FRAME_DATA, offset, pattern(n, 9)));
            offset += static_cast<std::int32_t>(n);
            at += 20;
        }
        EXPECT_EQ(receive_file(), 0);
        EXPECT_EQ(read_up(name).size(), c.kept);
        EXPECT_NE(screen_text().find("Block Past End Of File, Canceling Transfer.\n"), std::string::npos);
        EXPECT_EQ(frames_of_type(parse_wire(line->wire()), FRAME_ABORT).size(), 2u);
        screen.clear_text();
    }
}

// ---- a sender scripted event by event --------------------------------------

// One letter per thing the sender does, each at the receiver's position:
//   G a good block          D the same block damaged (CRC)
//   S a block at another offset                 U a frame of unknown type
//   E FRAME_EOF short of the size
//   A the same FRAME_EOF with one bit of its type lost: FRAME_ABORT that
//     carries the size (a sender's own abort ends the file, below)
//   F the file header again                     T nothing until the data-flow time-out
// Events are 100 hundredths apart. While the receiver waits for a time-out
// (T, and after the last event), a noise byte every other hundredth keeps
// its reads short, so that a deadline is seen within two hundredths of
// passing (a byte every hundredth would never let a flush find the line
// empty). Between frames the line is quiet, as a sender's stream is: a
// byte passed over there would put the next block in doubt.
class StreamScriptTest : public ReceiverTest {
protected:
    static constexpr std::size_t BLOCK = 100;
    static constexpr std::int64_t GAP = 100;

    StreamScriptTest() {
        clock.on_tick([this] {
            if (noise_ && noisy(clock.ticks()) && clock.ticks() % 2 == 0) port->inject(0x00);
        });
    }

    struct Step {
        char event;
        std::int64_t from, to;  // when its effect is due
    };

    // Accepts the header of a file of `blocks` blocks, then plays `events`.
    // Returns the time after the last event.
    std::int64_t play(const std::string& events, std::size_t blocks) {
        content_ = pattern(BLOCK * blocks, 5);
        noise_ = true;
        port->inject(SENDER_READY);
        const std::int64_t t0 = clock.ticks();
        port->inject_at(t0 + 100, fcb(header("SCRIPT.BIN", static_cast<long>(content_.size()))));
        accepted_ = t0 + 100;
        std::int64_t last = accepted_;  // the event that set the deadline
        std::int64_t after = AFTER_HEADER_HSEC;
        std::int64_t t = accepted_ + GAP;
        position_ = 0;
        for (const char e : events) {
            if (e == 'T') {
                // Each reply after a flush comes a hundredth late, and the
                // noise is read every other one: a time-out after another
                // drifts by a few hundredths.
                steps_.push_back({e, last + after, last + after + 8});
                noise_windows_.push_back({t - GAP + 1, last + after + 8});
                last += after;
                after = AFTER_RECOVERY_HSEC;
                t = last + GAP;
                continue;
            }
            steps_.push_back({e, t, t + GAP});
            port->inject_at(t, frame_for(e));
            switch (e) {
                case 'G':
                    position_ += BLOCK;
                    [[fallthrough]];
                case 'F':
                    last = t;
                    after = e == 'G' ? AFTER_GOOD_BLOCK_HSEC : AFTER_REPEATED_HEADER_HSEC;
                    break;
                case 'D':
                case 'E':
                case 'A':
                    last = t;
                    after = AFTER_RECOVERY_HSEC;
                    break;
                default:
                    break;
            }
            t += GAP;
        }
        noise_windows_.push_back({t - GAP + 1, std::numeric_limits<std::int64_t>::max()});
        return t;
    }

    // The rest of the file and its end, all at `t`.
    void finish(std::int64_t t) {
        Bytes rest;
        for (std::size_t at = position_; at < content_.size(); at += BLOCK) {
            const Bytes f = frame_bytes(FRAME_DATA, static_cast<std::int32_t>(at), slice(at));
            rest.insert(rest.end(), f.begin(), f.end());
        }
        const Bytes eof = frame_bytes(FRAME_EOF, static_cast<std::int32_t>(content_.size()));
        rest.insert(rest.end(), eof.begin(), eof.end());
        port->inject_at(t, rest);
    }

    Bytes slice(std::size_t at) const {
        return Bytes(content_.begin() + static_cast<long>(at),
                     content_.begin() + static_cast<long>(std::min(at + BLOCK, content_.size())));
    }

    Bytes frame_for(char e) const {
        const auto pos = static_cast<std::int32_t>(position_);
        switch (e) {
            case 'G':
                return frame_bytes(FRAME_DATA, pos, slice(position_));
            case 'D': {
                FrameHead h = make_head(FRAME_DATA, pos);
                const Bytes block = slice(position_);
                h.length = static_cast<std::uint16_t>(block.size());
                h.crc = static_cast<std::uint16_t>(crc16(block.data(), h.length) ^ 0x0100);
                return frame_bytes(h, block, true);
            }
            case 'S':
                return frame_bytes(FRAME_DATA, pos + static_cast<std::int32_t>(BLOCK), slice(position_));
            case 'U':
                return frame_bytes(9);
            case 'E':
                return frame_bytes(FRAME_EOF, static_cast<std::int32_t>(content_.size()));
            case 'A':
                return frame_bytes(FRAME_ABORT, static_cast<std::int32_t>(content_.size()));
            case 'F':
                return fcb(header("SCRIPT.BIN", static_cast<long>(content_.size())));
            default:
                return {};
        }
    }

    bool noisy(std::int64_t t) const {
        for (const auto& [from, to] : noise_windows_) {
            if (t >= from && t <= to) return true;
        }
        return false;
    }

    bool noise_ = false;
    std::vector<std::pair<std::int64_t, std::int64_t>> noise_windows_;
    Bytes content_;
    std::size_t position_ = 0;
    std::int64_t accepted_ = 0;
    std::vector<Step> steps_;
};

struct TroubleCase {
    const char* what;
    const char* events;
    int cancelled_by;  // index of the event that cancels; -1: the file completes
};

void PrintTo(const TroubleCase& c, std::ostream* os) { *os << c.what; }

class TroubleScoreTest : public StreamScriptTest,
                         public ::testing::WithParamInterface<TroubleCase> {};

TEST_P(TroubleScoreTest, ScoreAboveFiveCancelsAndAGoodBlockClearsIt) {
    const TroubleCase& c = GetParam();
    const std::string events = c.events;
    const std::int64_t end = play(events, 20);
    if (c.cancelled_by < 0) finish(end);

    const int result = receive_file();
    const std::string text = screen_text();
    const std::string played =
        c.cancelled_by < 0 ? events : events.substr(0, static_cast<std::size_t>(c.cancelled_by));
    auto count = [&](char e) { return static_cast<long>(std::count(played.begin(), played.end(), e)); };

    EXPECT_EQ(occurrences(text, "Data Stream Error at "), count('D'));
    EXPECT_EQ(occurrences(text, "Error, Got Premature End Of File at "), count('E') + count('A'));
    EXPECT_EQ(occurrences(text, "Data Flow Time at "), count('T'));
    EXPECT_EQ(occurrences(text, "Got Offset "), count('S'));
    EXPECT_EQ(occurrences(text, "Unknown Frame Type 9\n"), count('U'));
    EXPECT_EQ(static_cast<long>(sent(FRAME_RESTART).size()),
              1 + count('D') + count('E') + count('A') + count('T'));

    if (c.cancelled_by < 0) {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(read_up("SCRIPT.BIN"), content_);
        EXPECT_TRUE(sent(FRAME_ABORT).empty());
        return;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(occurrences(text, TOO_MANY_ERRORS), 1);
    const auto aborts = sent(FRAME_ABORT);
    ASSERT_EQ(aborts.size(), 2u);
    const Step& by = steps_[static_cast<std::size_t>(c.cancelled_by)];
    EXPECT_GE(aborts[0].t, by.from) << "cancelled before event " << c.cancelled_by;
    EXPECT_LE(aborts[0].t, by.to) << "cancelled after event " << c.cancelled_by;
    // The partial file keeps what the good blocks brought.
    const auto good = static_cast<std::size_t>(count('G'));
    EXPECT_EQ(read_up("SCRIPT.BIN"),
              Bytes(content_.begin(), content_.begin() + static_cast<long>(good * BLOCK)));
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, TroubleScoreTest,
    ::testing::Values(
        TroubleCase{"five_damaged_blocks_are_tolerated", "DDDDD", -1},
        TroubleCase{"the_sixth_damaged_block_cancels", "DDDDDD", 5},
        TroubleCase{"a_good_block_starts_the_count_again", "GDDDDDGDDDDDG", -1},
        TroubleCase{"strays_and_unknown_frames_cost_nothing", "DDDDDSUSD", 8},
        TroubleCase{"five_premature_ends_are_tolerated", "GEEEEE", -1},
        TroubleCase{"the_sixth_premature_end_cancels", "GEEEEEE", 6},
        TroubleCase{"an_end_damaged_into_an_abort_is_a_premature_end", "GAG", -1},
        TroubleCase{"six_damaged_ends_cancel", "AAAAAA", 5},
        TroubleCase{"five_repeated_headers_are_tolerated", "FFFFF", -1},
        TroubleCase{"the_sixth_repeated_header_cancels", "FFFFFF", 5},
        TroubleCase{"every_kind_counts_alike", "DEFAD", -1},
        TroubleCase{"every_kind_counts_alike_sixth", "DEFADF", 5},
        TroubleCase{"time_out_after_two_damaged_leaves_five", "DDT", -1},
        TroubleCase{"then_a_damaged_block_cancels", "DDTD", 3},
        TroubleCase{"then_a_premature_end_cancels", "DDTE", 3},
        TroubleCase{"then_a_repeated_header_cancels", "DDTF", 3},
        TroubleCase{"then_a_time_out_cancels", "DDTT", 3},
        TroubleCase{"one_time_out_is_tolerated", "T", -1},
        TroubleCase{"two_time_outs_cancel", "TT", 1},
        TroubleCase{"two_time_outs_with_strays_between_cancel", "GTSUT", 4},
        TroubleCase{"good_blocks_between_time_outs_save_the_file", "TGGT", -1}),
    [](const auto& p) { return std::string(p.param.what); });

struct DeadlineCase {
    const char* what;
    const char* events;
    std::int64_t expect;  // from the event that set the deadline to the time-out
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.what; }

class DeadlineTest : public StreamScriptTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(DeadlineTest, DataFlowTimeOutFallsDueWhenTheDeadlineOfTheLastEventPasses) {
    const DeadlineCase& c = GetParam();
    const std::string events = c.events;
    play(events, 20);
    EXPECT_EQ(receive_file(), 0);  // silence after the script ends in a cancel

    // The reference is the last event that moves the deadline. Where that
    // event is answered (the header, a recovery request), the deadline runs
    // from the answer, which follows the flush of the input.
    std::int64_t reference = accepted_;
    bool answered = true;
    for (const Step& step : steps_) {
        if (step.event == 'S' || step.event == 'U') continue;
        reference = step.from;
        answered = step.event != 'G' && step.event != 'F';
    }
    const auto frames = frames_of(sent());
    if (answered) {
        for (const auto& f : frames) {
            if (f.t >= reference) {
                reference = f.t;
                break;
            }
        }
    }
    const WireEvent* due = nullptr;
    for (const auto& f : frames) {
        if (f.t > reference) {
            due = &f;
            break;
        }
    }
    ASSERT_NE(due, nullptr);
    EXPECT_TRUE(due->head.type == FRAME_RESTART || due->head.type == FRAME_ABORT);
    EXPECT_GE(due->t - reference, c.expect);
    EXPECT_LE(due->t - reference, c.expect + 3);
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, DeadlineTest,
    ::testing::Values(DeadlineCase{"header_accepted", "", AFTER_HEADER_HSEC},
                      DeadlineCase{"good_block", "G", AFTER_GOOD_BLOCK_HSEC},
                      DeadlineCase{"damaged_block", "GD", AFTER_RECOVERY_HSEC},
                      DeadlineCase{"premature_end", "GE", AFTER_RECOVERY_HSEC},
                      DeadlineCase{"end_damaged_into_an_abort", "GA", AFTER_RECOVERY_HSEC},
                      DeadlineCase{"repeated_header", "GF", AFTER_REPEATED_HEADER_HSEC},
                      DeadlineCase{"time_out", "GT", AFTER_RECOVERY_HSEC},
                      DeadlineCase{"strays_do_not_move_it", "GDSSS", AFTER_RECOVERY_HSEC},
                      DeadlineCase{"unknown_frames_do_not_move_it", "GUUU", AFTER_GOOD_BLOCK_HSEC}),
    [](const auto& p) { return std::string(p.param.what); });

TEST_F(StreamScriptTest, StrayBlocksAfterARestartArePassedOverUnwritten) {
    const std::int64_t t = play("GD", 5);
    // Blocks the sender had sent before it heard the request.
    port->inject_at(t, frame_bytes(FRAME_DATA, 200, pattern(100, 77)));
    port->inject_at(t + 10, frame_bytes(FRAME_DATA, 300, pattern(100, 78)));
    finish(t + 20);
    EXPECT_EQ(receive_file(), 1);
    EXPECT_EQ(read_up("SCRIPT.BIN"), content_);
    const std::string text = screen_text();
    const std::string expected = "\rOffset 100\rData Stream Error at 100     \n"
                                 "Got Offset 200, Looking For 100\n"
                                 "Got Offset 300, Looking For 100\n"
                                 "\rOffset 200\r\rOffset 300\r\rOffset 400\r\rOffset 500\r"
                                 "\rEnd Of File,  ";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    const auto restarts = sent(FRAME_RESTART);
    ASSERT_EQ(restarts.size(), 2u);
    EXPECT_EQ(restarts[1].head.offset, 100);
}

TEST_F(StreamScriptTest, RecoveryMessagesShowThePositionPadded) {
    const std::int64_t t = play("GGDET", 5);
    finish(t + 200);
    EXPECT_EQ(receive_file(), 1);
    const std::string text = screen_text();
    EXPECT_NE(text.find("Data Stream Error at 200     \n"), std::string::npos);
    EXPECT_NE(text.find("Error, Got Premature End Of File at 200     \n"), std::string::npos);
    EXPECT_NE(text.find("Data Flow Time at 200     \n"), std::string::npos);
    const auto restarts = sent(FRAME_RESTART);
    ASSERT_EQ(restarts.size(), 4u);  // the acceptance, then one per trouble
    for (std::size_t i = 1; i < restarts.size(); ++i) EXPECT_EQ(restarts[i].head.offset, 200);
}

struct OversizedDataCase {
    const char* what;
    std::uint16_t length;
};

void PrintTo(const OversizedDataCase& c, std::ostream* os) { *os << c.what; }

class OversizedDataTest : public StreamScriptTest,
                          public ::testing::WithParamInterface<OversizedDataCase> {};

TEST_P(OversizedDataTest, LengthAboveTheBlockIsADamagedBlockNeverRead) {
    const std::int64_t t = play("G", 3);
    FrameHead h = make_head(FRAME_DATA, static_cast<std::int32_t>(BLOCK));
    h.length = GetParam().length;
    port->inject_at(t, frame_bytes(h, Bytes(BLOCK_SIZE + 50, 0x55), true));
    finish(t + 100);
    EXPECT_EQ(receive_file(), 1);
    EXPECT_EQ(read_up("SCRIPT.BIN"), content_);
    EXPECT_EQ(prog.block[BLOCK_SIZE], 0) << "bytes past the block buffer were read";
    EXPECT_NE(screen_text().find("Data Stream Error at 100     \n"), std::string::npos);
    EXPECT_EQ(sent(FRAME_RESTART).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Receiver, OversizedDataTest,
                         ::testing::Values(OversizedDataCase{"one_past", BLOCK_SIZE + 1},
                                           OversizedDataCase{"largest", 0xFFFF}),
                         [](const auto& p) { return std::string(p.param.what); });

TEST_F(StreamScriptTest, BlockStartingAtTheRightOffsetButCutShortIsDamaged) {
    // The head promises 100 bytes, 40 come, then the sender restarts
    // cleanly after the receiver's request.
    const std::int64_t t = play("G", 3);
    const Bytes cut = frame_bytes(FRAME_DATA, 100, slice(100));
    port->inject_at(t, Bytes(cut.begin(), cut.begin() + 13 + 40));
    // The idle wait of the block runs out, then the request goes out.
    finish(t + BLOCK_IDLE_WAIT_SEC * 100 + 200);
    noise_ = false;  // noise would keep the stalled block alive
    EXPECT_EQ(receive_file(), 1);
    EXPECT_EQ(read_up("SCRIPT.BIN"), content_);
    const auto restarts = sent(FRAME_RESTART);
    ASSERT_EQ(restarts.size(), 2u);
    EXPECT_EQ(restarts[1].head.offset, 100);
    EXPECT_GE(restarts[1].t - t, BLOCK_IDLE_WAIT_SEC * 100);
}

// ---- the sender gives up ---------------------------------------------------

// A sender's FRAME_ABORT in the middle of a file ends it at once, as the
// receiver's abort ends it at the sender: no restart request, no time-outs,
// nothing sent back; the partial file closed as after ESC, and the file
// logged as failed.
struct SenderAbortCase {
    const char* what;
    bool quick;
    bool keep_partial;
};

class AbortFromTheSenderTest : public StreamScriptTest,
                        public ::testing::WithParamInterface<SenderAbortCase> {};

TEST_P(AbortFromTheSenderTest, EndsTheFileAtOnce) {
    const SenderAbortCase& c = GetParam();
    s().quick = c.quick;
    s().keep_partial = c.keep_partial;
    const std::string dsz = logs.file("DSZLOG.TXT");
    EnvVar dszlog("DSZLOG", dsz.c_str());
    std::int64_t t = play("GG", 5);
    noise_ = false;
    const Bytes abort = frame_bytes(FRAME_ABORT);
    Bytes twice = abort;
    twice.insert(twice.end(), abort.begin(), abort.end());
    port->inject_at(t, twice);
    EXPECT_EQ(receive_file(), 0);
    EXPECT_LE(clock.ticks() - t, DRAIN_OVERALL_HSEC + 10);

    const std::string text = screen_text();
    EXPECT_EQ(occurrences(text, SENDER_ABORT), 1) << text;
    EXPECT_EQ(occurrences(text, "Premature End Of File"), 0) << text;
    std::size_t restarts_after = 0;
    for (const auto& f : sent(FRAME_RESTART)) restarts_after += f.t >= t ? 1 : 0;
    EXPECT_EQ(restarts_after, 0u);
    EXPECT_TRUE(sent(FRAME_ABORT).empty());
    if (c.keep_partial) {
        EXPECT_EQ(read_up("SCRIPT.BIN"), Bytes(content_.begin(), content_.begin() + 2 * BLOCK));
        EXPECT_EQ(stamp_of(up("SCRIPT.BIN")), STAMP_1994);
    } else {
        EXPECT_FALSE(std::filesystem::exists(up("SCRIPT.BIN")));
    }
    EXPECT_EQ(s().files_done, 0);
    EXPECT_FALSE(std::filesystem::exists(logs.file("qTRAK.LOG")));
    EXPECT_EQ(logs.read("DSZLOG.TXT").rfind("E ", 0), 0u) << logs.read("DSZLOG.TXT");
}

INSTANTIATE_TEST_SUITE_P(Receiver, AbortFromTheSenderTest,
                         ::testing::Values(SenderAbortCase{"plain", false, true},
                                           SenderAbortCase{"quick", true, true},
                                           SenderAbortCase{"plain_deleting_partial_files", false, false},
                                           SenderAbortCase{"quick_deleting_partial_files", true, false}),
                         [](const auto& p) { return std::string(p.param.what); });

// A whole file is complete whatever ends it: the bytes are the sender's.
TEST_F(StreamScriptTest, AnAbortAfterTheWholeFileStillCompletesIt) {
    const std::int64_t t = play("GG", 2);
    noise_ = false;
    port->inject_at(t, frame_bytes(FRAME_ABORT));
    EXPECT_EQ(receive_file(), 1);
    EXPECT_EQ(read_up("SCRIPT.BIN"), content_);
    EXPECT_EQ(sent(FRAME_EOF_ACK).size(), 2u);
}

// ---- stale data behind a restart request ----------------------------------

// The stream of before a request ends with its FRAME_EOF, and the stream
// asked for may be right behind it. A quick receiver passes that end over
// as it passes stale blocks over; without quick mode it is a premature end,
// asked again with the input flushed, as the protocol has it.
class StaleEndTest : public StreamScriptTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StaleEndTest, AStaleEndWhileARequestIsOutstanding) {
    const bool quick = GetParam();
    s().quick = quick;
    s().connect_rate = 38400;
    const std::int64_t t = play("GD", 5);
    noise_ = false;
    Bytes behind = frame_bytes(FRAME_EOF, static_cast<std::int32_t>(content_.size()));
    for (std::size_t at = BLOCK; at < content_.size(); at += BLOCK) {
        const Bytes f = frame_bytes(FRAME_DATA, static_cast<std::int32_t>(at), slice(at));
        behind.insert(behind.end(), f.begin(), f.end());
    }
    const Bytes eof = frame_bytes(FRAME_EOF, static_cast<std::int32_t>(content_.size()));
    behind.insert(behind.end(), eof.begin(), eof.end());
    port->inject_at(t, behind);
    // Without quick mode the flush took the stream: it comes again, this
    // time clean.
    if (!quick) port->inject_at(t + 300, Bytes(behind.begin() + FRAME_BARE_SIZE, behind.end()));
    EXPECT_EQ(receive_file(), 1);
    EXPECT_EQ(read_up("SCRIPT.BIN"), content_);
    const std::string text = screen_text();
    EXPECT_EQ(occurrences(text, "Premature End Of File"), quick ? 0 : 1) << text;
    // The acceptance, the damaged block, and without quick mode the stale end.
    EXPECT_EQ(sent(FRAME_RESTART).size(), quick ? 2u : 3u) << text;
}

INSTANTIATE_TEST_SUITE_P(Receiver, StaleEndTest, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "quick" : "plain"); });

// A request that seems lost (blocks beyond the position still come long
// after it) is asked again; the input stays, since the first request may
// have got through after all and its stream be right behind.
TEST_F(StreamScriptTest, AskingAgainKeepsTheStreamThatIsAlreadyArriving) {
    s().quick = 1;
    s().connect_rate = 38400;
    const std::int64_t t = play("GD", 5);
    noise_ = false;
    Bytes late = frame_bytes(FRAME_DATA, 300, slice(300));
    for (std::size_t at = BLOCK; at < content_.size(); at += BLOCK) {
        const Bytes f = frame_bytes(FRAME_DATA, static_cast<std::int32_t>(at), slice(at));
        late.insert(late.end(), f.begin(), f.end());
    }
    const Bytes eof = frame_bytes(FRAME_EOF, static_cast<std::int32_t>(content_.size()));
    late.insert(late.end(), eof.begin(), eof.end());
    // The line time of 32 KiB at 38400 and the sender's pause: well past.
    port->inject_at(t + 1200, late);
    EXPECT_EQ(receive_file(), 1);
    EXPECT_EQ(read_up("SCRIPT.BIN"), content_);
    const std::string text = screen_text();
    EXPECT_EQ(occurrences(text, "Asking Again For 100"), 1) << text;
    EXPECT_EQ(occurrences(text, "Data Flow Time"), 0) << text;
}

// A frame that goes missing without a damaged block to show it: what comes
// behind it stands beyond the position. Stale frames from before a request
// only go forward, and a stream goes in order, so a quick receiver asks at
// once: when no request is outstanding, or when the offsets fall back (the
// stream it asked for has begun without its first frame). Without quick
// mode such frames are passed over until the data-flow time-out, or until
// the stream it asked for comes whole.
struct MissingFrameCase {
    const char* what;
    const char* events;                // before the frames below
    std::vector<std::int32_t> frames;  // data frames that follow, at these offsets
};

void PrintTo(const MissingFrameCase& c, std::ostream* os) { *os << c.what; }

class MissingFrameTest : public StreamScriptTest,
                         public ::testing::WithParamInterface<std::tuple<MissingFrameCase, bool>> {};

TEST_P(MissingFrameTest, AQuickReceiverAsksAtOnceForAFrameThatWentMissing) {
    const auto& [c, quick] = GetParam();
    s().quick = quick;
    s().connect_rate = 38400;
    std::int64_t t = play(c.events, 8);
    noise_ = false;
    const std::int32_t position = std::string(c.events) == "GG" ? 200 : 100;
    for (const std::int32_t at : c.frames) {
        port->inject_at(t, frame_bytes(FRAME_DATA, at, slice(static_cast<std::size_t>(at))));
        t += 5;
    }
    const std::string events = c.events;
    const auto asked_before = static_cast<std::size_t>(1 + std::count(events.begin(), events.end(), 'D'));
    // The stream from the position, whole, well before any time-out.
    position_ = static_cast<std::size_t>(position);
    finish(t + 300);
    EXPECT_EQ(receive_file(), 1);
    EXPECT_EQ(read_up("SCRIPT.BIN"), content_);
    const std::string text = screen_text();
    const auto restarts = sent(FRAME_RESTART);
    ASSERT_EQ(restarts.size(), asked_before + (quick ? 1 : 0)) << text;
    if (quick) {
        EXPECT_EQ(restarts.back().head.offset, position) << text;
        EXPECT_LT(restarts.back().t, t + 10) << "asked as the frame came";
    }
    EXPECT_EQ(occurrences(text, "Data Flow Time"), 0) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, MissingFrameTest,
    ::testing::Combine(
        ::testing::Values(
            // No request outstanding: the frame at 200 is gone.
            MissingFrameCase{"gone_from_a_clean_stream", "GG", {300, 400}},
            // Its offset damaged to look stale, behind the position.
            MissingFrameCase{"offset_damaged_behind", "GG", {0, 300, 400}},
            // A request at 100: the stream of before it (300, 400), then
            // the stream asked for, its frame at 100 gone: 200, 300.
            MissingFrameCase{"first_frame_of_the_stream_asked_for", "GD", {300, 400, 200, 300}}),
        ::testing::Bool()),
    [](const auto& p) {
        return std::string(std::get<0>(p.param).what) + (std::get<1>(p.param) ? "_quick" : "_plain");
    });

// Once a request has brought its stream, the sender has shown how long it
// takes to start over: a later request that goes unanswered far longer
// than that (frames beyond the position still come) was lost on the way,
// and is asked again then, not after the bound for a sender never seen.
TEST_F(StreamScriptTest, AskingAgainComesSoonerOnceTheSenderHasShownItsPace) {
    s().quick = 1;
    s().connect_rate = 38400;
    const std::int64_t t = play("GD", 8) - GAP;  // when the damaged block came
    noise_ = false;
    // The answer to the request at 100 comes 20 hundredths later, damaged:
    // asked again at once; that request is lost, and the stream goes on.
    FrameHead h = make_head(FRAME_DATA, 100);
    h.length = static_cast<std::uint16_t>(BLOCK);
    h.crc = 0x1234;
    port->inject_at(t + 20, frame_bytes(h, slice(100), true));
    for (std::int32_t at = 200; at < 800; at += 100) {
        port->inject_at(t + 20 + at / 5, frame_bytes(FRAME_DATA, at, slice(static_cast<std::size_t>(at))));
    }
    position_ = BLOCK;
    finish(t + 300);
    EXPECT_EQ(receive_file(), 1);
    EXPECT_EQ(read_up("SCRIPT.BIN"), content_);
    const std::string text = screen_text();
    EXPECT_EQ(occurrences(text, "Asking Again For 100"), 1) << text;
    const auto restarts = sent(FRAME_RESTART);
    ASSERT_EQ(restarts.size(), 4u) << text;  // acceptance, request, request again, asked again
    // Twice the 20 hundredths the sender took, and half its pause, after the
    // request that went unanswered.
    EXPECT_GE(restarts[3].t - restarts[2].t, 2 * 20 + RESTART_PAUSE_HSEC / 2);
    EXPECT_LE(restarts[3].t - restarts[2].t, 2 * 20 + RESTART_PAUSE_HSEC / 2 + 25);
}

// ---- blocks in doubt ------------------------------------------------------

// A head is not covered by the CRC: with the frame awaited gone, a later
// frame whose offset was damaged into the position would bring a block
// good by its CRC into the wrong place. The first fault is seen (a head
// rejected, a frame of another type, a byte hunted through), so that
// block is only kept once the frame after it stands where it ends.
struct HeadFaultCase {
    const char* what;
    void (*first)(FrameHead&);  // on the frame at 65536
};

void damage_magic(FrameHead& h) { h.magic ^= 0x10; }
void damage_type(FrameHead& h) { h.type ^= 0x04; }  // FRAME_DATA reads 7

struct HeadFaultPairing {
    HeadFaultCase fault;
    bool quick;
};

void PrintTo(const HeadFaultPairing& p, std::ostream* os) {
    *os << p.fault.what << (p.quick ? ", quick" : ", plain");
}

class HeadFaultTest : public ReceiverTest, public ::testing::WithParamInterface<HeadFaultPairing> {};

// As seen on the line: one bit of the magic in the head of the frame at
// 65536 (whose offset, 00 00 01 00, holds a 0x01 a hunt may start over
// from), then bit 13 of the next frame's offset, so that 73728 reads 65536.
TEST_P(HeadFaultTest, ABlockMovedOntoThePositionNeverCompletesAFile) {
    s().quick = GetParam().quick;
    const Bytes content = pattern(200'000, 11);
    ScriptedSender sender(clock, *port, "HEAD.BIN", content, STAMP_1994);
    bool damaged = false, moved = false;
    sender.tamper = [&](int, FrameHead& head, Bytes&) {
        if (!damaged && head.offset == 65536) {
            GetParam().fault.first(head);
            damaged = true;
        } else if (damaged && !moved && head.offset == 73728) {
            head.offset ^= 1 << 13;
            moved = true;
        }
        return true;
    };
    sender.start();
    EXPECT_EQ(receive_file(), 1);
    EXPECT_TRUE(moved);
    EXPECT_TRUE(sender.acknowledged());
    EXPECT_EQ(read_up("HEAD.BIN"), content);
    const std::string text = screen_text();
    EXPECT_NE(text.find("Data Stream Error at 65536"), std::string::npos) << text;
}

std::vector<HeadFaultPairing> head_fault_pairings() {
    const HeadFaultCase faults[] = {{"magic", damage_magic}, {"type", damage_type}};
    std::vector<HeadFaultPairing> out;
    for (const auto& f : faults) {
        out.push_back({f, false});
        out.push_back({f, true});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Receiver, HeadFaultTest, ::testing::ValuesIn(head_fault_pairings()),
                         [](const auto& p) {
                             return std::string(p.param.fault.what) + (p.param.quick ? "_quick" : "_plain");
                         });

// After a restart the first block stored is in doubt: stale frames were
// passed over before it. What comes next decides, in both modes.
struct DoubtCase {
    const char* what;
    char next;                 // G, D, S, E (at the position), O (FRAME_EOF elsewhere), T, F
    std::int32_t asked_from;   // the offset of the first request after it
};

void PrintTo(const DoubtCase& c, std::ostream* os) { *os << c.what; }

class DoubtTest : public StreamScriptTest, public ::testing::WithParamInterface<std::tuple<DoubtCase, bool>> {};

TEST_P(DoubtTest, TheFrameAfterADoubtfulBlockConfirmsItOrTakesItBack) {
    const auto& [c, quick] = GetParam();
    s().quick = quick;
    // Blocks 0 and 100 of a file of three; 100 arrives damaged and is
    // asked again, then comes good.
    std::int64_t t = play("GD", 3);
    noise_ = false;
    port->inject_at(t, frame_bytes(FRAME_DATA, 100, slice(100)));
    t += GAP;
    switch (c.next) {
        case 'G': port->inject_at(t, frame_bytes(FRAME_DATA, 200, slice(200))); break;
        case 'D': {
            FrameHead h = make_head(FRAME_DATA, 200);
            h.length = static_cast<std::uint16_t>(BLOCK);
            h.crc = 0x1234;
            port->inject_at(t, frame_bytes(h, slice(200), true));
            break;
        }
        case 'S': port->inject_at(t, frame_bytes(FRAME_DATA, 300, slice(200))); break;
        case 'E': port->inject_at(t, frame_bytes(FRAME_EOF, 200)); break;
        case 'O': port->inject_at(t, frame_bytes(FRAME_EOF, 300)); break;
        case 'F': port->inject_at(t, fcb(header("SCRIPT.BIN", 300))); break;
        default: break;  // T: silence
    }
    EXPECT_EQ(receive_file(), 0);  // nothing more comes
    std::vector<WireEvent> after;
    for (const auto& f : sent(FRAME_RESTART)) {
        if (f.t >= t) after.push_back(f);
    }
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().head.offset, c.asked_from) << screen_text();
    // The partial file never keeps a block in doubt.
    EXPECT_EQ(read_up("SCRIPT.BIN"), Bytes(content_.begin(), content_.begin() + c.asked_from));
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, DoubtTest,
    ::testing::Combine(
        ::testing::Values(
            // The next block in place, good: both kept; the time-out asks for what follows.
            DoubtCase{"good_block_in_place", 'G', 300},
            // In place but damaged: the doubtful one stays, the damaged one is asked again.
            DoubtCase{"damaged_block_in_place", 'D', 200},
            DoubtCase{"block_elsewhere", 'S', 100},
            // FRAME_EOF where the block ended confirms it; short of the size, asked on.
            DoubtCase{"end_at_the_position", 'E', 200},
            DoubtCase{"end_elsewhere", 'O', 100},
            DoubtCase{"time_out", 'T', 100},
            DoubtCase{"header_again", 'F', 100}),
        ::testing::Bool()),
    [](const auto& p) {
        return std::string(std::get<0>(p.param).what) + (std::get<1>(p.param) ? "_quick" : "_plain");
    });

// ---- disk writes -----------------------------------------------------------

// A file-size limit refuses writes past it as a full disk would; SIGXFSZ
// is ignored so the write just fails. Nothing else writes a file while it
// holds.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &old_action_);
        rlimit low = old_;
        low.rlim_cur = limit;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &low) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::sigaction(SIGXFSZ, &old_action_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit old_{};
    struct sigaction old_action_ {};
    bool ok_ = false;
};

struct WriteFailureCase {
    const char* what;
    rlim_t limit;  // the disk takes no byte past this
};

void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.what; }

class WriteFailureTest : public ReceiverTest,
                         public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(WriteFailureTest, FailedWriteCancelsAndLeavesAResumablePrefix) {
    const rlim_t limit = GetParam().limit;
    const Bytes content = pattern(500, 9);
    int result = -1;
    {
        ScriptedSender sender(clock, *port, "DISK.BIN", content, STAMP_1994);
        sender.block_size = 100;
        sender.start();
        FileSizeLimit full(limit);
        ASSERT_TRUE(full.ok());
        result = receive_file();
    }
    EXPECT_EQ(result, 0);
    const std::string text = screen_text();
    EXPECT_NE(text.find("Disk Write Error, Canceling Transfer.\ncan't write " + up("DISK.BIN") +
                        ": File too large\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(sent(FRAME_ABORT).size(), 2u);
    EXPECT_EQ(sent(FRAME_RESTART).size(), 1u) << "the stream went on over a block not stored whole";
    EXPECT_TRUE(sent(FRAME_EOF_ACK).empty());
    EXPECT_EQ(s().error_level, ExitCode::nothing_transferred);
    const auto kept = static_cast<long>(limit);
    EXPECT_EQ(read_up("DISK.BIN"), Bytes(content.begin(), content.begin() + kept));
    EXPECT_EQ(stamp_of(up("DISK.BIN")), STAMP_1994);
    EXPECT_EQ(text.find("\rOffset 300\r"), std::string::npos) << "progress shown past the failure";

    // With room on the disk again, the next run resumes where the bytes end.
    fresh_port();
    ScriptedSender again(clock, *port, "DISK.BIN", content, STAMP_1994);
    again.block_size = 100;
    again.start();
    EXPECT_EQ(receive_file(), 1);
    ASSERT_EQ(sent(FRAME_RESTART).size(), 1u);
    EXPECT_EQ(sent(FRAME_RESTART)[0].head.offset, kept);
    EXPECT_EQ(read_up("DISK.BIN"), content);
}

INSTANTIATE_TEST_SUITE_P(Receiver, WriteFailureTest,
                         ::testing::Values(WriteFailureCase{"short_write", 250},
                                           WriteFailureCase{"refused_write", 200}),
                         [](const auto& p) { return std::string(p.param.what); });

// A file whose name is taken from it while it is received (renamed away,
// replaced by another) is not the file the board will find: it fails at
// the end, the sender is told, and nothing at the name is touched.
enum class NameChange { renamed_away, replaced };

struct MovedCase {
    const char* what;
    NameChange change;
    std::int16_t keep_partial;
};

void PrintTo(const MovedCase& c, std::ostream* os) { *os << c.what; }

class MovedFileTest : public ReceiverTest, public ::testing::WithParamInterface<MovedCase> {};

TEST_P(MovedFileTest, FileWhoseNameLeadsElsewhereAtTheEndFails) {
    const MovedCase& c = GetParam();
    s().keep_partial = c.keep_partial;
    const Bytes content = pattern(5000, 12);
    const std::string other = "another file now holds the name";
    ScriptedSender sender(clock, *port, "MOVED.BIN", content, STAMP_1994);
    sender.block_size = 1000;
    sender.tamper = [&](int index, FrameHead&, Bytes&) {
        if (index == 3) {
            std::filesystem::rename(up("MOVED.BIN"), up("AWAY.BIN"));
            if (c.change == NameChange::replaced) root.write("up/MOVED.BIN", other);
        }
        return true;
    };
    sender.start();
    EXPECT_EQ(receive_file(), 0);

    const std::string text = screen_text();
    EXPECT_NE(text.find("File Moved, Canceling Transfer.\ncan't complete " + up("MOVED.BIN") +
                        ": the name no longer leads to the file received\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("End Of File"), std::string::npos);
    EXPECT_EQ(sent(FRAME_ABORT).size(), 2u);
    EXPECT_TRUE(sent(FRAME_EOF_ACK).empty());
    EXPECT_TRUE(sender.aborted());
    EXPECT_FALSE(sender.acknowledged());
    EXPECT_EQ(s().error_level, ExitCode::nothing_transferred);
    EXPECT_EQ(s().files_done, 0);
    EXPECT_FALSE(logs.exists("qTRAK.LOG"));
    if (c.change == NameChange::replaced) {
        EXPECT_EQ(root.read("up/MOVED.BIN"), other);
    } else {
        EXPECT_FALSE(root.exists("up/MOVED.BIN"));
    }
    // What was received is where it was moved to, whole, under either /K.
    EXPECT_EQ(read_up("AWAY.BIN"), content);
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, MovedFileTest,
    ::testing::Values(MovedCase{"renamed_away", NameChange::renamed_away, 1},
                      MovedCase{"replaced", NameChange::replaced, 1},
                      MovedCase{"replaced_under_k", NameChange::replaced, 0}),
    [](const auto& p) { return std::string(p.param.what); });

// A run killed outright (or a machine without power) never reaches the
// stamp at close: the file on disk must carry the sender's date and time
// all along, or the next offer finds it "already held" and skips it.
TEST_F(ReceiverTest, FileOnDiskCarriesTheSendersStampFromCreationAndAfterEveryBlock) {
    const Bytes content = pattern(5000, 12);
    ScriptedSender sender(clock, *port, "STAMPED.BIN", content, STAMP_1994);
    sender.block_size = 1000;
    struct Seen {
        std::uintmax_t size;
        DosStamp stamp;
    };
    std::vector<Seen> seen;
    // Looked at while the receiver holds the file open, as each block goes
    // out (the ones before it are stored by then, or about to be).
    sender.tamper = [&](int, FrameHead&, Bytes&) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(up("STAMPED.BIN"), ec);
        if (!ec) seen.push_back({size, stamp_of(up("STAMPED.BIN"))});
        return true;
    };
    sender.start();
    EXPECT_EQ(receive_file(), 1);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen.front().size, 0u) << "the first look comes before any block";
    bool mid_file = false;
    for (const Seen& s_ : seen) {
        EXPECT_EQ(s_.stamp, STAMP_1994) << "at " << s_.size << " bytes";
        mid_file = mid_file || (s_.size > 0 && s_.size < content.size());
    }
    EXPECT_TRUE(mid_file) << "never looked at a partly written file";
}

struct RtsCase {
    const char* what;
    std::int16_t hold;
    bool driver_has_set_rts;
};

void PrintTo(const RtsCase& c, std::ostream* os) { *os << c.what; }

class RtsHoldTest : public ReceiverTest, public ::testing::WithParamInterface<RtsCase> {};

TEST_P(RtsHoldTest, RtsIsLowOnlyAroundEachDiskWrite) {
    const RtsCase& c = GetParam();
    s().hold_rts_on_write = c.hold;
    port->has_set_rts = c.driver_has_set_rts;
    const Bytes content = pattern(2500, 4);
    ScriptedSender sender(clock, *port, "RTS.BIN", content, STAMP_1994);
    sender.block_size = 1000;
    sender.start();
    EXPECT_EQ(receive_file(), 1);
    EXPECT_EQ(read_up("RTS.BIN"), content);
    EXPECT_TRUE(port->rts());

    const auto& calls = port->calls();
    if (c.hold == 0) {
        EXPECT_EQ(port->count_calls("set_rts"), 0);
        return;
    }
    EXPECT_EQ(port->count_calls("set_rts"), 6);  // a low and a high per block
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op != "set_rts" || calls[i].arg != 0) continue;
        // Right after the block was read, and raised again with no port
        // call between: only the disk write runs while RTS is low.
        ASSERT_GT(i, 0u);
        EXPECT_EQ(calls[i - 1].op, "read_buffer");
        ASSERT_LT(i + 1, calls.size());
        EXPECT_EQ(calls[i + 1].op, "set_rts");
        EXPECT_EQ(calls[i + 1].arg, 1);
        EXPECT_EQ(calls[i + 1].t, calls[i].t);
    }
}

INSTANTIATE_TEST_SUITE_P(Receiver, RtsHoldTest,
                         ::testing::Values(RtsCase{"without_f_never_touched", 0, true},
                                           RtsCase{"with_f", 1, true},
                                           RtsCase{"with_f_on_a_driver_without_rts", 1, false}),
                         [](const auto& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace qtrak::test
