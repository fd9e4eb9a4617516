// The receiver up to the data stream: start-up, the wait for the header,
// the create / resume / skip decision, received names and header texts from
// a hostile or broken far end, read_block, and giving up a transfer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "host/keyboard.h"
#include "host/signals.h"
#include "protocol/receiver.h"
#include "protocol/receiver_state.h"
#include "protocol/timeouts.h"
#include "support/env_var.h"
#include "support/scripted_sender.h"
#include "protocol/receiver_fixture.h"

namespace qtrak::test {
namespace {

namespace fs = std::filesystem;

const std::string WAITING_FOR_FCB = "Waiting For FCB              \r";

// SENDER_READY now, and the header text `delay` hundredths later.
class ReceiverHeaderTest : public ReceiverTest {
protected:
    void offer(const std::string& text, std::int64_t delay = 100) {
        port->inject({SENDER_READY, SENDER_READY});
        port->inject_after(delay, fcb(text));
    }
    long count_lone(std::uint8_t byte) const { return count_byte(sent(), byte); }
    // RECEIVER_READY said in answer or unasked, not the one a quick
    // receiver puts right behind the answer that accepts a header.
    long count_ready() const {
        const auto events = sent();
        long n = 0;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const bool marker = i > 0 && events[i - 1].is_frame && events[i - 1].head.type == FRAME_RESTART;
            if (!events[i].is_frame && events[i].byte == RECEIVER_READY && !marker) ++n;
        }
        return n;
    }
};

// ---- start-up -------------------------------------------------------------

struct StartUpCase {
    const char* what;
    std::vector<std::pair<std::int64_t, Bytes>> bytes;  // at ticks after the call
    std::int64_t hang_up_at;                             // -1: carrier holds
    bool starts;
    // starts: when RECEIVER_READY goes out; else when the call returns.
    std::int64_t at;
};

void PrintTo(const StartUpCase& c, std::ostream* os) { *os << c.what; }

class StartUpTest : public ReceiverHeaderTest, public ::testing::WithParamInterface<StartUpCase> {};

TEST_P(StartUpTest, WindowIsTestedOnlyBeforeEachRead) {
    const StartUpCase& c = GetParam();
    const std::int64_t t0 = clock.ticks();
    for (const auto& [at, bytes] : c.bytes) port->inject_at(t0 + at, bytes);
    if (c.hang_up_at >= 0) port->hang_up_at(t0 + c.hang_up_at);

    const int result = receive_file();
    const std::int64_t returned = clock.ticks() - t0;

    EXPECT_EQ(result, 0);  // no header follows in any case
    const auto events = sent();
    if (c.starts) {
        ASSERT_EQ(count_byte(events, RECEIVER_READY), 2);
        // The flush before the answer takes what is there without waiting.
        EXPECT_EQ(events[0].t - t0, c.at);
        // The protocol's texts, then the session's note of the ending.
        EXPECT_EQ(screen_text(),
                  "Priming Sender\r" + WAITING_FOR_FCB + "no answer after 20 seconds\n");
    } else {
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(returned, c.at);
        const std::string note = c.hang_up_at >= 0 ? "line lost at offset 0\n" : "";
        EXPECT_EQ(screen_text(), "Priming Sender\r" + note);
    }
}

// A read takes one idle hundredth before its 30 seconds start, so the first
// read ends at 3001 and the second, begun inside the window, at 6002.
INSTANTIATE_TEST_SUITE_P(
    Receiver, StartUpTest,
    ::testing::Values(
        StartUpCase{"ready_at_once", {{0, {SENDER_READY, SENDER_READY}}}, -1, true, 0},
        StartUpCase{"other_bytes_are_passed_over", {{100, {'x', 'y', ACK}}, {200, {SENDER_READY}}},
                    -1, true, 200},
        StartUpCase{"late_ready_from_a_read_begun_inside_the_window", {{5000, {SENDER_READY}}},
                    -1, true, 5000},
        StartUpCase{"no_new_read_once_the_window_is_over",
                    {{4100, {'x'}}, {4200, {SENDER_READY}}}, -1, false, 4100},
        StartUpCase{"silence_ends_with_the_read_begun_inside_the_window", {}, -1, false, 6002},
        StartUpCase{"eot_ends_the_call_at_once", {{1000, {EOT}}, {1100, {SENDER_READY}}}, -1, false,
                    1000},
        StartUpCase{"carrier_lost", {}, 1000, false, 1000}),
    [](const auto& p) { return std::string(p.param.what); });

TEST_F(ReceiverHeaderTest, EscapeDuringStartUpSendsTwoCanAndGivesUp) {
    keyboard.press(KEY_ESC);
    port->inject_after(50, {SENDER_READY});
    EXPECT_EQ(receive_file(), 0);
    const auto events = sent();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(count_byte(events, CAN), 2);
    EXPECT_EQ(screen_text(),
              "Priming Sender\rReceived Abort Request From The Keyboard\ncancelled by the receiver\n");
}

TEST_F(ReceiverHeaderTest, KeyOtherThanEscapeIsDroppedDuringStartUp) {
    keyboard.press('a');
    port->inject_after(50, {SENDER_READY});
    EXPECT_EQ(receive_file(), 0);
    EXPECT_EQ(keyboard.taken(), 1);
    EXPECT_EQ(count_lone(RECEIVER_READY), 2);
    EXPECT_EQ(count_lone(CAN), 0);
}

TEST_F(ReceiverHeaderTest, InputWaitingAtReadyIsDiscardedBeforeTheAnswer) {
    // A stale header queued behind SENDER_READY must not be taken.
    port->inject(SENDER_READY);
    port->inject(fcb(header("STALE.TXT", 0)));
    EXPECT_EQ(receive_file(), 0);
    EXPECT_FALSE(fs::exists(up("STALE.TXT")));
    EXPECT_TRUE(sent(FRAME_RESTART).empty());
}

// ---- waiting for the header ----------------------------------------------

TEST_F(ReceiverHeaderTest, NoHeaderWithinTheFirstWindowEndsSilently) {
    port->inject(SENDER_READY);
    const std::int64_t t0 = clock.ticks();
    EXPECT_EQ(receive_file(), 0);
    // The deadline is tested between 5-second reads; four of them end just
    // after it.
    EXPECT_GE(clock.ticks() - t0, FIRST_FRAME_HSEC);
    EXPECT_LE(clock.ticks() - t0, FIRST_FRAME_HSEC + 10);
    EXPECT_EQ(sent().size(), 2u);  // the two RECEIVER_READY
    EXPECT_EQ(screen_text(), "Priming Sender\r" + WAITING_FOR_FCB + "no answer after 20 seconds\n");
}

TEST_F(ReceiverHeaderTest, DamagedHeaderIsRefusedWithoutMovingTheDeadline) {
    port->inject(SENDER_READY);
    const std::int64_t t0 = clock.ticks();
    FrameHead bad = make_head(FRAME_FCB);
    const Bytes text = text_bytes(header("A.TXT", 0));
    bad.length = static_cast<std::uint16_t>(text.size());
    bad.crc = static_cast<std::uint16_t>(crc16(text.data(), bad.length) ^ 1);
    port->inject_at(t0 + 1500, frame_bytes(bad, text, true));

    EXPECT_EQ(receive_file(), 0);
    const auto naks = sent(FRAME_FCB_NAK);
    ASSERT_EQ(naks.size(), 1u);
    EXPECT_EQ(naks[0].t - t0, 1500);
    // Not 1500 + 2000: the window of the first attempt still holds. It is
    // tested between 5-second reads, so it is seen up to one read late.
    EXPECT_GE(clock.ticks() - t0, FIRST_FRAME_HSEC);
    EXPECT_LE(clock.ticks() - t0, FIRST_FRAME_HSEC + FRAME_BYTE_WAIT_SEC * 100 + 1);
    EXPECT_FALSE(fs::exists(up("A.TXT")));
}

TEST_F(ReceiverHeaderTest, RetriedHeaderInsideTheWindowIsAccepted) {
    port->inject(SENDER_READY);
    FrameHead bad = make_head(FRAME_FCB);
    const Bytes text = text_bytes(header("A.TXT", 0));
    bad.length = static_cast<std::uint16_t>(text.size());
    bad.crc = 0x1234;
    port->inject_after(100, frame_bytes(bad, text, true));
    port->inject_after(300, fcb(header("A.TXT", 0)));
    port->inject_after(400, frame_bytes(FRAME_EOF, 0));
    EXPECT_EQ(receive_file(), 1);
    EXPECT_EQ(sent(FRAME_FCB_NAK).size(), 1u);
    EXPECT_TRUE(fs::exists(up("A.TXT")));
}

struct OversizedCase {
    const char* what;
    std::uint16_t length;
};

void PrintTo(const OversizedCase& c, std::ostream* os) { *os << c.what; }

class OversizedHeaderTest : public ReceiverHeaderTest,
                            public ::testing::WithParamInterface<OversizedCase> {};

TEST_P(OversizedHeaderTest, LengthAboveTheBlockIsNakedAndNeverReadIntoTheBuffer) {
    port->inject(SENDER_READY);
    FrameHead head = make_head(FRAME_FCB);
    head.length = GetParam().length;
    // What follows the head is read by nobody: it is hunted through.
    port->inject_after(100, frame_bytes(head, Bytes(BLOCK_SIZE + 100, 'x'), true));
    port->inject_after(500, fcb(header("AFTER.TXT", 0)));
    port->inject_after(600, frame_bytes(FRAME_EOF, 0));

    // The next header clears the buffer again: look at it as the NAK leaves.
    int at_nak = -1;
    port->on_wire = [&](const std::vector<std::uint8_t>& bytes) {
        if (at_nak < 0 && bytes.front() == SOH) at_nak = prog.block[BLOCK_SIZE];
    };

    EXPECT_EQ(receive_file(), 1);
    EXPECT_EQ(sent(FRAME_FCB_NAK).size(), 1u);
    EXPECT_EQ(at_nak, 0) << "the terminating byte was overwritten";
    EXPECT_TRUE(fs::exists(up("AFTER.TXT")));
}

INSTANTIATE_TEST_SUITE_P(Receiver, OversizedHeaderTest,
                         ::testing::Values(OversizedCase{"one_past", BLOCK_SIZE + 1},
                                           OversizedCase{"largest", 0xFFFF}),
                         [](const auto& p) { return std::string(p.param.what); });

struct IgnoredFrameCase {
    const char* what;
    Bytes frame;
    std::string shown;  // besides the start-up and header lines
};

void PrintTo(const IgnoredFrameCase& c, std::ostream* os) { *os << c.what; }

class IgnoredFrameTest : public ReceiverHeaderTest,
                         public ::testing::WithParamInterface<IgnoredFrameCase> {};

TEST_P(IgnoredFrameTest, FrameIsPassedOverAndTheHeaderStillWorks) {
    const IgnoredFrameCase& c = GetParam();
    port->inject(SENDER_READY);
    // The header comes after a cut head has given up its 12-byte read.
    port->inject_after(100, c.frame);
    port->inject_after(100 + HEAD_READ_HSEC + 100, fcb(header("OK.TXT", 0)));
    port->inject_after(100 + HEAD_READ_HSEC + 200, frame_bytes(FRAME_EOF, 0));
    EXPECT_EQ(receive_file(), 1);
    const auto frames = frames_of(sent());
    ASSERT_EQ(frames.size(), 3u);  // RESTART and two EOF_ACK: nothing for the ignored frame
    EXPECT_EQ(frames[0].head.type, FRAME_RESTART);
    EXPECT_EQ(screen_text().find("Getting"),
              ("Priming Sender\r" + WAITING_FOR_FCB + c.shown).size());
}

// SOH and the first ten bytes of a head.
Bytes cut_head() {
    const Bytes whole = frame_bytes(FRAME_FCB);
    return Bytes(whole.begin(), whole.begin() + 11);
}

FrameHead wrong_magic() {
    FrameHead h = make_head(FRAME_FCB);
    h.magic = 3;
    return h;
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, IgnoredFrameTest,
    ::testing::Values(
        IgnoredFrameCase{"wrong_magic", frame_bytes(wrong_magic(), {}, true), ""},
        IgnoredFrameCase{"head_cut_at_ten_bytes", cut_head(), ""},
        IgnoredFrameCase{"type_zero", frame_bytes(0), "Unknown Frame Type 0\n"},
        IgnoredFrameCase{"restart", frame_bytes(FRAME_RESTART, 5), "Unknown Frame Type 2\n"},
        IgnoredFrameCase{"skip", frame_bytes(FRAME_SKIP), "Unknown Frame Type 5\n"},
        IgnoredFrameCase{"eof_ack", frame_bytes(FRAME_EOF_ACK), "Unknown Frame Type 7\n"},
        IgnoredFrameCase{"fcb_nak", frame_bytes(FRAME_FCB_NAK), "Unknown Frame Type 8\n"},
        IgnoredFrameCase{"type_9", frame_bytes(9), "Unknown Frame Type 9\n"},
        IgnoredFrameCase{"type_shown_signed", frame_bytes(0xFFFF), "Unknown Frame Type -1\n"},
        // Nothing is open to stamp or close: the wait for the header goes on.
        IgnoredFrameCase{"eof_before_any_header", frame_bytes(FRAME_EOF, 1234), ""},
        IgnoredFrameCase{"abort_before_any_header", frame_bytes(FRAME_ABORT), ""}),
    [](const auto& p) { return std::string(p.param.what); });

struct EndWithoutFileCase {
    const char* what;
    std::uint16_t type;
};

void PrintTo(const EndWithoutFileCase& c, std::ostream* os) { *os << c.what; }

class EndWithoutFileTest : public ReceiverHeaderTest,
                           public ::testing::WithParamInterface<EndWithoutFileCase> {};

TEST_P(EndWithoutFileTest, EndOfFileWithNoFileOpenEndsOnlyThePass) {
    port->inject(SENDER_READY);
    const std::int64_t t0 = clock.ticks();
    port->inject_at(t0 + 100, frame_bytes(GetParam().type, 0));
    EXPECT_EQ(receive_file(), 0);
    // Nothing answered, nothing created, and the first window ran its
    // course rather than ending at the frame.
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_GE(clock.ticks() - t0, FIRST_FRAME_HSEC);
    EXPECT_LE(clock.ticks() - t0, FIRST_FRAME_HSEC + FRAME_BYTE_WAIT_SEC * 100 + 1);
    EXPECT_TRUE(fs::is_empty(upload()));
    EXPECT_EQ(s().error_level, ExitCode::nothing_transferred);
}

INSTANTIATE_TEST_SUITE_P(Receiver, EndWithoutFileTest,
                         ::testing::Values(EndWithoutFileCase{"eof", FRAME_EOF},
                                           EndWithoutFileCase{"abort", FRAME_ABORT}),
                         [](const auto& p) { return std::string(p.param.what); });

TEST_F(ReceiverHeaderTest, DataBeforeAnyHeaderIsAFalseStartAndCancels) {
    port->inject(SENDER_READY);
    port->inject_after(100, frame_bytes(FRAME_DATA, 0, text_bytes("abc")));
    EXPECT_EQ(receive_file(), 0);
    EXPECT_EQ(sent(FRAME_ABORT).size(), 2u);
    EXPECT_NE(screen_text().find("Sender Did False Start, Canceling Transfer.\n"),
              std::string::npos);
    EXPECT_TRUE(fs::is_empty(upload()));
}

// The header accepted comes again: its answer went missing, or the stream
// has begun and the header is stale. Quick mode answers it again while
// nothing of the stream has come (a sender sends it again only once its
// wait for the answer is over); otherwise, and without quick mode, it is
// a point of trouble and no answer.
TEST_F(ReceiverHeaderTest, TheHeaderAgainBeforeItsStreamIsAnsweredAgainInQuickMode) {
    struct {
        const char* what;
        bool quick;
        bool block_first;  // a data block came before the header again
        bool same_text;
        std::size_t answers;
    } const cases[] = {
        {"plain", false, false, true, 1},
        {"quick", true, false, true, 2},
        {"quick_after_a_block", true, true, true, 1},
        {"quick_another_text", true, false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_port();
        s().quick = c.quick;
        s().connect_rate = 38400;
        const std::string name = std::string("R") + std::to_string(&c - cases) + ".BIN";
        const Bytes content = pattern(2000, 3);
        const Bytes first(content.begin(), content.begin() + 1000);
        const Bytes second(content.begin() + 1000, content.end());
        port->inject(SENDER_READY);
        port->inject_after(100, fcb(header(name, 2000)));
        if (c.block_first) port->inject_after(150, frame_bytes(FRAME_DATA, 0, first));
        // Another stamp, the same length of text.
        port->inject_after(200, fcb(header(name, 2000, c.same_text ? STAMP_1994 : DosStamp{7375, 28078})));
        Bytes rest = c.block_first ? Bytes{} : frame_bytes(FRAME_DATA, 0, first);
        for (const Bytes& f : {frame_bytes(FRAME_DATA, 1000, second), frame_bytes(FRAME_EOF, 2000)}) {
            rest.insert(rest.end(), f.begin(), f.end());
        }
        port->inject_after(300, rest);
        EXPECT_EQ(receive_file(), 1);
        const auto answers = sent(FRAME_RESTART);
        EXPECT_EQ(answers.size(), c.answers);
        for (const auto& a : answers) EXPECT_EQ(a.head.offset, 0);
        EXPECT_EQ(read_up(name), content);
    }
}

// ---- quick mode: ready before being asked ---------------------------------

// After a completed file a quick receiver says RECEIVER_READY at once, and
// the next call waits for the header without an offer.
TEST_F(ReceiverHeaderTest, QuickModeSaysReadyAfterAFileAndTheNextHeaderNeedsNoOffer) {
    s().quick = 1;
    s().connect_rate = 38400;
    const Bytes content = pattern(100, 7);
    ScriptedSender sender(clock, *port, "ONE.BIN", content, STAMP_1994);
    sender.start();
    Context c = ctx();
    const FileOutcome first = qtrak::receive_file(c);
    EXPECT_EQ(first.ending, Ending::completed);
    EXPECT_TRUE(first.told_ready);
    const auto events = sent();
    ASSERT_GE(events.size(), 4u);
    // FRAME_EOF_ACK twice, then RECEIVER_READY twice.
    const auto n = events.size();
    EXPECT_TRUE(events[n - 3].is_frame && events[n - 3].head.type == FRAME_EOF_ACK);
    EXPECT_TRUE(!events[n - 2].is_frame && events[n - 2].byte == RECEIVER_READY);
    EXPECT_TRUE(!events[n - 1].is_frame && events[n - 1].byte == RECEIVER_READY);
    EXPECT_EQ(read_up("ONE.BIN"), content);

    const long readies = count_ready();
    port->inject_after(10, fcb(header("TWO.TXT", 0)));
    port->inject_after(20, frame_bytes(FRAME_EOF, 0));
    const FileOutcome second = qtrak::receive_file(c, first.told_ready);
    EXPECT_EQ(second.ending, Ending::completed);
    EXPECT_TRUE(fs::exists(up("TWO.TXT")));
    EXPECT_EQ(count_ready(), readies + 2) << "only its own unasked pair";

    // Without quick mode nothing is said unasked.
    s().quick = 0;
    port->inject_after(10, Bytes{SENDER_READY, SENDER_READY});
    port->inject_after(100, fcb(header("THREE.TXT", 0)));
    port->inject_after(150, frame_bytes(FRAME_EOF, 0));
    Context plain = ctx();
    const FileOutcome third = qtrak::receive_file(plain);
    EXPECT_EQ(third.ending, Ending::completed);
    EXPECT_FALSE(third.told_ready);
}

// A quick receiver says RECEIVER_READY right behind the answer that accepts
// a header, as the sign for a quick sender that it is quick; nothing follows
// that answer without quick mode.
TEST_F(ReceiverHeaderTest, QuickModeSaysReadyRightBehindTheAnswerThatAcceptsAHeader) {
    for (const bool quick : {false, true}) {
        SCOPED_TRACE(quick ? "quick" : "plain");
        fresh_port();
        s().quick = quick;
        s().connect_rate = 38400;
        const std::string name = quick ? "Q.BIN" : "P.BIN";
        offer(header(name, 3));
        port->inject_after(200, frame_bytes(FRAME_DATA, 0, text_bytes("abc")));
        port->inject_after(250, frame_bytes(FRAME_EOF, 3));
        EXPECT_EQ(receive_file(), 1);
        const auto events = sent();
        std::size_t at = 0;
        while (at < events.size() && !(events[at].is_frame && events[at].head.type == FRAME_RESTART)) ++at;
        ASSERT_LT(at + 1, events.size());
        if (quick) {
            EXPECT_TRUE(!events[at + 1].is_frame && events[at + 1].byte == RECEIVER_READY);
        } else {
            EXPECT_TRUE(events[at + 1].is_frame && events[at + 1].head.type == FRAME_EOF_ACK);
        }
        EXPECT_EQ(read_up(name), text_bytes("abc"));
    }
}

struct UnaskedWaitCase {
    const char* what;
    std::vector<std::pair<std::int64_t, Bytes>> bytes;  // at ticks after the call
    Ending ending;
    long answers;             // RECEIVER_READY bytes sent in the call, before any of its end
    std::int64_t returns_by;  // the call is over by then (ticks)
};

void PrintTo(const UnaskedWaitCase& c, std::ostream* os) { *os << c.what; }

class UnaskedWaitTest : public ReceiverHeaderTest, public ::testing::WithParamInterface<UnaskedWaitCase> {};

// The wait for the header after RECEIVER_READY went out unasked is the
// start-up window too: EOT before any offer ends the batch, and silence
// ends it after the start-up window. An offer starts the header's own
// window, and after it EOT is a stray byte. It is answered once per run of
// offers, and not at all with more behind it (the sender took the unasked
// answer, and its header follows); nothing is dropped.
TEST_P(UnaskedWaitTest, IsTheStartUpAndTheHeaderWaitInOne) {
    const UnaskedWaitCase& w = GetParam();
    s().quick = 1;
    s().connect_rate = 38400;
    const std::int64_t t0 = clock.ticks();
    for (const auto& [at, bytes] : w.bytes) port->inject_at(t0 + at, bytes);
    Context c = ctx();
    const FileOutcome out = qtrak::receive_file(c, true);
    EXPECT_EQ(out.ending, w.ending);
    long answers = count_ready();
    if (out.told_ready) answers -= 2;
    EXPECT_EQ(answers, w.answers);
    EXPECT_LE(clock.ticks() - t0, w.returns_by);
    EXPECT_EQ(screen_text().rfind(WAITING_FOR_FCB, 0), 0u) << screen_text();
}

// Offers that keep coming, without a header, end the wait at the window
// the first one started: nothing a line brings holds the receiver longer.
TEST_F(ReceiverHeaderTest, OffersThatNeverStopEndTheUnaskedWaitAtTheFirstOffersWindow) {
    s().quick = 1;
    s().connect_rate = 38400;
    const std::int64_t t0 = clock.ticks();
    constexpr std::int64_t EVERY = 30;
    for (std::int64_t at = 100; at < 100 + 4 * FIRST_FRAME_HSEC; at += EVERY) {
        port->inject_at(t0 + at, Bytes{SENDER_READY});
    }
    Context c = ctx();
    const FileOutcome out = qtrak::receive_file(c, true);
    EXPECT_EQ(out.ending, Ending::failed);
    // A read begun before the deadline ends with the next offer.
    EXPECT_LE(clock.ticks() - t0, 100 + FIRST_FRAME_HSEC + EVERY + 2);
}

const Bytes FIFTEEN_OFFERS(15, SENDER_READY);

INSTANTIATE_TEST_SUITE_P(
    Receiver, UnaskedWaitTest,
    ::testing::Values(
        UnaskedWaitCase{"eot_ends_the_batch", {{100, {EOT}}}, Ending::batch_over, 0, 101},
        UnaskedWaitCase{"silence_is_a_start_up_window_that_ran_out", {}, Ending::batch_over, 0,
                        PRIMING_WINDOW_HSEC + 100 * FRAME_BYTE_WAIT_SEC + 2},
        UnaskedWaitCase{"a_run_of_offers_gets_one_answer_and_the_header_window",
                        {{100, FIFTEEN_OFFERS}}, Ending::failed, 2,
                        100 + FIRST_FRAME_HSEC + 100 * FRAME_BYTE_WAIT_SEC + 2},
        UnaskedWaitCase{"an_offer_after_a_silent_second_is_answered_again",
                        {{100, {SENDER_READY}}, {250, {SENDER_READY}}}, Ending::failed, 4,
                        250 + FIRST_FRAME_HSEC + 100 * FRAME_BYTE_WAIT_SEC + 2},
        UnaskedWaitCase{"after_an_offer_eot_is_a_stray_byte",
                        {{100, {SENDER_READY, EOT}},
                         {100, frame_bytes(FRAME_FCB, 0, text_bytes("LATE.TXT 0 7375 28079"))},
                         {150, frame_bytes(FRAME_EOF, 0)}},
                        Ending::completed, 0, 151},
        UnaskedWaitCase{"the_header_right_behind_the_offer_is_neither_dropped_nor_answered",
                        {{100, [] {
                              Bytes b{SENDER_READY, SENDER_READY};
                              const Bytes h = frame_bytes(FRAME_FCB, 0, text_bytes("NEXT.TXT 0 7375 28079"));
                              b.insert(b.end(), h.begin(), h.end());
                              return b;
                          }()},
                         {150, frame_bytes(FRAME_EOF, 0)}},
                        Ending::completed, 0, 151}),
    [](const auto& p) { return std::string(p.param.what); });

// ---- quick mode: ready as the session starts -------------------------------

// The sender's first offers may have gone with what the port discarded as it
// opened. The session's first call of a quick receiver says RECEIVER_READY
// once before anything comes, and takes a header that no offer precedes. A
// data frame ahead of any offer is an earlier call's, passed over as the
// start-up passes it over; once an offer came it is a false start again.
// Without quick mode the start-up waits for an offer as ever.
struct SayReadyCase {
    const char* what;
    bool quick;
    std::vector<std::pair<std::int64_t, Bytes>> bytes;  // at ticks after the call
    Ending ending;
    long said_at_once;  // lone RECEIVER_READY bytes before the first input
    long aborts;
};

void PrintTo(const SayReadyCase& c, std::ostream* os) { *os << c.what; }

class SayReadyTest : public ReceiverHeaderTest, public ::testing::WithParamInterface<SayReadyCase> {};

TEST_P(SayReadyTest, TheFirstCallSaysReadyOnceAndPassesOverAnEarlierCallsFrames) {
    const SayReadyCase& c = GetParam();
    s().quick = c.quick;
    s().connect_rate = 38400;
    const std::int64_t t0 = clock.ticks();
    for (const auto& [at, bytes] : c.bytes) port->inject_at(t0 + at, bytes);
    Context ctxt = ctx();
    const FileOutcome out = qtrak::receive_file(ctxt, StartUp::say_ready);
    EXPECT_EQ(out.ending, c.ending) << screen_text();
    const auto events = sent();
    long at_once = 0;
    for (const WireEvent& ev : events) {
        if (ev.t >= t0 + c.bytes.front().first) break;
        if (!ev.is_frame && ev.byte == RECEIVER_READY) ++at_once;
    }
    EXPECT_EQ(at_once, c.said_at_once);
    EXPECT_EQ(static_cast<long>(sent(FRAME_ABORT).size()), c.aborts);
    EXPECT_EQ(screen_text().rfind("Priming Sender\r", 0), 0u) << screen_text();
    if (c.ending == Ending::completed) {
        EXPECT_EQ(read_up("NEW.BIN"), text_bytes("abc"));
    }
}

// A header at `at` with no offer before it, and its stream a moment later
// (the answer flushes what came with the header).
std::vector<std::pair<std::int64_t, Bytes>> new_file(std::int64_t at) {
    Bytes stream = frame_bytes(FRAME_DATA, 0, text_bytes("abc"));
    const Bytes eof = frame_bytes(FRAME_EOF, 3);
    stream.insert(stream.end(), eof.begin(), eof.end());
    return {{at, frame_bytes(FRAME_FCB, 0, text_bytes("NEW.BIN 3 7375 28079"))}, {at + 50, stream}};
}

std::vector<std::pair<std::int64_t, Bytes>> joined(std::vector<std::pair<std::int64_t, Bytes>> a,
                                                   const std::vector<std::pair<std::int64_t, Bytes>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, SayReadyTest,
    ::testing::Values(
        SayReadyCase{"quick_takes_a_header_no_offer_preceded", true,
                     new_file(100), Ending::completed, 1, 0},
        SayReadyCase{"quick_passes_over_an_earlier_calls_frames", true,
                     joined({{50, frame_bytes(FRAME_DATA, 32768, text_bytes("old"))},
                             {60, frame_bytes(FRAME_EOF, 40000)}},
                            new_file(100)),
                     Ending::completed, 1, 0},
        SayReadyCase{"quick_after_an_offer_data_is_a_false_start", true,
                     {{50, {SENDER_READY, SENDER_READY}}, {100, frame_bytes(FRAME_DATA, 0, text_bytes("abc"))}},
                     Ending::cancelled, 1, 2},
        SayReadyCase{"plain_waits_for_the_offer", false,
                     joined({{50, {SENDER_READY, SENDER_READY}}}, new_file(150)),
                     Ending::completed, 0, 0}),
    [](const auto& p) { return std::string(p.param.what); });

// ---- offers while the header is awaited ------------------------------------

// A sender that missed the answer (it took a stale byte of an earlier call
// for the offer's answer, or its port dropped what came before it opened)
// offers again: the receiver waiting for the header answers it as the
// start-up does, with or without quick mode. The second offer of a pair
// gets no second answer, and offers that never stop do not move the
// header's window.
struct HeaderWaitOfferCase {
    const char* what;
    std::vector<std::pair<std::int64_t, Bytes>> bytes;  // at ticks after the call
    bool header;              // the header follows 100 ticks after the last bytes
    long answers;             // RECEIVER_READY bytes sent, the start-up's included; -1: any
    std::int64_t returns_by;  // ticks, when no header comes
};

void PrintTo(const HeaderWaitOfferCase& c, std::ostream* os) { *os << c.what; }

class HeaderWaitOfferTest
    : public ReceiverHeaderTest,
      public ::testing::WithParamInterface<std::tuple<HeaderWaitOfferCase, bool>> {};

TEST_P(HeaderWaitOfferTest, AnOfferIsAnsweredAsInTheStartUp) {
    const auto& [w, quick] = GetParam();
    s().quick = quick;
    s().connect_rate = 38400;
    const std::int64_t t0 = clock.ticks();
    std::int64_t last = 0;
    for (const auto& [at, bytes] : w.bytes) {
        port->inject_at(t0 + at, bytes);
        last = std::max(last, at);
    }
    if (w.header) {
        port->inject_at(t0 + last + 100, fcb(header("AGAIN.TXT", 0)));
        port->inject_at(t0 + last + 150, frame_bytes(FRAME_EOF, 0));
    }
    Context c = ctx();
    const FileOutcome out = qtrak::receive_file(c);
    long answers = count_ready();
    if (out.told_ready) answers -= 2;
    if (w.answers >= 0) {
        EXPECT_EQ(answers, w.answers);
    }
    if (w.header) {
        EXPECT_EQ(out.ending, Ending::completed);
        EXPECT_TRUE(fs::exists(up("AGAIN.TXT")));
    } else {
        EXPECT_EQ(out.ending, Ending::failed);
        EXPECT_LE(clock.ticks() - t0, w.returns_by);
    }
}

std::vector<std::pair<std::int64_t, Bytes>> offers_every_second(std::int64_t until) {
    std::vector<std::pair<std::int64_t, Bytes>> out;
    for (std::int64_t t = 0; t <= until; t += 100) out.push_back({t, {SENDER_READY}});
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, HeaderWaitOfferTest,
    ::testing::Combine(
        ::testing::Values(
            HeaderWaitOfferCase{"a_stale_offer_then_the_senders_own",
                                {{0, {SENDER_READY}}, {300, {SENDER_READY, SENDER_READY}}}, true, 4, 0},
            HeaderWaitOfferCase{"an_offer_a_second_later_is_answered_again",
                                {{0, {SENDER_READY}}, {100, {SENDER_READY}}}, true, 4, 0},
            HeaderWaitOfferCase{"the_second_offer_of_a_pair_is_not",
                                {{0, {SENDER_READY}}, {1, {SENDER_READY}}}, true, 2, 0},
            HeaderWaitOfferCase{"offers_without_end_do_not_hold_the_call",
                                offers_every_second(100'000), false, -1,
                                FIRST_FRAME_HSEC + 102}),
        ::testing::Bool()),
    [](const auto& p) {
        return std::string(std::get<0>(p.param).what) + (std::get<1>(p.param) ? "_quick" : "_plain");
    });

// ---- create, resume or skip ------------------------------------------------

enum class Outcome { create, resume, skip };

struct DecisionCase {
    const char* what;
    const char* disk_name;  // nullptr: no copy on disk
    std::size_t disk_size;
    DosStamp disk_stamp;
    std::size_t announced;
    Outcome outcome;
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.what; }

constexpr DosStamp OTHER_DATE{7376, 28079};
constexpr DosStamp OTHER_TIME{7375, 28080};

class DecisionTest : public ReceiverHeaderTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTest, ExistingCopyDecidesCreateResumeOrSkip) {
    const DecisionCase& c = GetParam();
    const Bytes content = pattern(c.announced, 7);
    // A resumable copy is a prefix of the sender's file; any other is not.
    Bytes on_disk = c.disk_size <= content.size()
                        ? Bytes(content.begin(), content.begin() + static_cast<long>(c.disk_size))
                        : pattern(c.disk_size, 99);
    if (c.outcome == Outcome::skip) on_disk = pattern(c.disk_size, 99);
    if (c.disk_name) put_file(c.disk_name, on_disk, c.disk_stamp);

    ScriptedSender sender(clock, *port, "README.TXT", content, STAMP_1994);
    sender.block_size = 1000;
    sender.start();
    EXPECT_EQ(receive_file(), 1);

    const std::string dest = up(c.disk_name ? c.disk_name : "README.TXT");
    const auto restarts = sent(FRAME_RESTART);
    switch (c.outcome) {
        case Outcome::create:
        case Outcome::resume: {
            ASSERT_EQ(restarts.size(), 1u);
            EXPECT_EQ(restarts[0].head.offset,
                      c.outcome == Outcome::resume ? static_cast<std::int32_t>(c.disk_size) : 0);
            EXPECT_TRUE(sender.acknowledged());
            EXPECT_EQ(read_up(c.disk_name ? c.disk_name : "README.TXT"), content);
            EXPECT_EQ(stamp_of(dest), STAMP_1994);
            EXPECT_EQ(s().error_level, ExitCode::transferred);
            EXPECT_EQ(s().current_file, dest);
            EXPECT_NE(screen_text().find("Getting " + dest + ", Size " +
                                         std::to_string(c.announced) + "\n"),
                      std::string::npos);
            break;
        }
        case Outcome::skip:
            EXPECT_TRUE(restarts.empty());
            EXPECT_EQ(sent(FRAME_SKIP).size(), 1u);
            EXPECT_EQ(read_up(c.disk_name), on_disk) << "the existing copy was touched";
            EXPECT_EQ(stamp_of(dest), c.disk_stamp);
            EXPECT_EQ(s().error_level, ExitCode::nothing_transferred);
            EXPECT_NE(screen_text().find("Already Have " + dest + ", Skipping.        \n"),
                      std::string::npos);
            break;
    }
    // A look-up that ignores case never leaves a second spelling behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(upload()), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, DecisionTest,
    ::testing::Values(
        DecisionCase{"absent_creates_at_zero", nullptr, 0, {}, 2500, Outcome::create},
        DecisionCase{"same_stamp_smaller_resumes", "README.TXT", 1200, STAMP_1994, 2500,
                     Outcome::resume},
        DecisionCase{"same_stamp_empty_resumes_at_zero", "README.TXT", 0, STAMP_1994, 2500,
                     Outcome::resume},
        DecisionCase{"same_stamp_equal_skips", "README.TXT", 2500, STAMP_1994, 2500, Outcome::skip},
        DecisionCase{"same_stamp_larger_skips", "README.TXT", 3000, STAMP_1994, 2500,
                     Outcome::skip},
        DecisionCase{"other_date_smaller_skips", "README.TXT", 1200, OTHER_DATE, 2500,
                     Outcome::skip},
        DecisionCase{"other_time_smaller_skips", "README.TXT", 1200, OTHER_TIME, 2500,
                     Outcome::skip},
        DecisionCase{"other_date_larger_skips", "README.TXT", 3000, OTHER_DATE, 2500,
                     Outcome::skip},
        DecisionCase{"other_case_resumes_the_name_on_disk", "readme.txt", 1200, STAMP_1994, 2500,
                     Outcome::resume},
        DecisionCase{"other_case_skips_the_name_on_disk", "ReadMe.Txt", 2500, STAMP_1994, 2500,
                     Outcome::skip}),
    [](const auto& p) { return std::string(p.param.what); });

// With /E a different copy of the name goes as the policy says: skipped,
// the new file stored under a free name, or written over the old one. A
// copy to resume is resumed and the same file whole skipped, whatever /E
// says; the sender sees an acceptance at 0 and completes in every case.
enum class Policy { resume, skip, renamed, overwritten };

struct PolicyCase {
    const char* what;
    ExistingFile existing;
    std::vector<const char*> taken;  // names on disk besides the file of the name
    std::size_t disk_size;
    DosStamp disk_stamp;
    Policy outcome;
    const char* stored_as;  // where the new file lands
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.what; }

class PolicyTest : public ReceiverHeaderTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicyTest, ExistingFilePolicyDecidesForACopyThatCannotBeResumed) {
    const PolicyCase& c = GetParam();
    s().existing = c.existing;
    const Bytes content = pattern(2500, 7);
    const Bytes old_copy = c.outcome == Policy::resume
                               ? Bytes(content.begin(), content.begin() + static_cast<long>(c.disk_size))
                               : pattern(c.disk_size, 99);
    put_file("README.TXT", old_copy, c.disk_stamp);
    for (const char* other : c.taken) put_file(other, pattern(10, 5), OTHER_DATE);

    ScriptedSender sender(clock, *port, "README.TXT", content, STAMP_1994);
    sender.block_size = 1000;
    sender.start();
    EXPECT_EQ(receive_file(), 1);

    const std::string dest = up(c.stored_as);
    if (c.outcome == Policy::skip) {
        EXPECT_TRUE(sent(FRAME_RESTART).empty());
        EXPECT_EQ(sent(FRAME_SKIP).size(), 1u);
        EXPECT_EQ(read_up("README.TXT"), old_copy);
        EXPECT_EQ(s().error_level, ExitCode::nothing_transferred);
        return;
    }
    ASSERT_EQ(sent(FRAME_RESTART).size(), 1u);
    EXPECT_EQ(sent(FRAME_RESTART)[0].head.offset,
              c.outcome == Policy::resume ? static_cast<std::int32_t>(c.disk_size) : 0);
    EXPECT_TRUE(sender.acknowledged()) << "the sender sees its file completed";
    EXPECT_EQ(read_up(c.stored_as), content);
    EXPECT_EQ(stamp_of(dest), STAMP_1994);
    EXPECT_EQ(s().current_file, dest);
    EXPECT_NE(screen_text().find("Getting " + dest + ", Size 2500\n"), std::string::npos)
        << screen_text();
    if (c.outcome == Policy::renamed) {
        EXPECT_EQ(read_up("README.TXT"), old_copy) << "the old file is left as it was";
        EXPECT_NE(screen_text().find(up("README.TXT") + " is another file: receiving as " + dest),
                  std::string::npos)
            << screen_text();
    }
    if (c.outcome == Policy::overwritten) {
        EXPECT_NE(screen_text().find(dest + " is another file: overwriting it\n"),
                  std::string::npos)
            << screen_text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, PolicyTest,
    ::testing::Values(
        PolicyCase{"skip_by_default", ExistingFile::skip, {}, 1200, OTHER_DATE, Policy::skip,
                   "README.TXT"},
        PolicyCase{"rename_an_older_smaller_file", ExistingFile::rename, {}, 1200, OTHER_DATE,
                   Policy::renamed, "README.TXT.1"},
        PolicyCase{"rename_a_larger_file_of_the_same_stamp", ExistingFile::rename, {}, 3000,
                   STAMP_1994, Policy::renamed, "README.TXT.1"},
        PolicyCase{"rename_past_names_taken_in_any_case", ExistingFile::rename,
                   {"README.TXT.1", "readme.txt.2"}, 1200, OTHER_DATE, Policy::renamed,
                   "README.TXT.3"},
        PolicyCase{"rename_still_resumes_a_partial_copy", ExistingFile::rename, {}, 1200,
                   STAMP_1994, Policy::resume, "README.TXT"},
        PolicyCase{"rename_still_skips_the_same_file_whole", ExistingFile::rename, {}, 2500,
                   STAMP_1994, Policy::skip, "README.TXT"},
        PolicyCase{"overwrite_an_older_larger_file", ExistingFile::overwrite, {}, 4000,
                   OTHER_TIME, Policy::overwritten, "README.TXT"},
        PolicyCase{"overwrite_still_resumes_a_partial_copy", ExistingFile::overwrite, {}, 1200,
                   STAMP_1994, Policy::resume, "README.TXT"},
        PolicyCase{"overwrite_still_skips_the_same_file_whole", ExistingFile::overwrite, {},
                   2500, STAMP_1994, Policy::skip, "README.TXT"}),
    [](const auto& p) { return std::string(p.param.what); });

// /EO never empties a file that has another name too: a hard link from
// outside the upload directory keeps what it held, and the new file is
// stored beside it instead.
TEST_F(ReceiverHeaderTest, OverwriteLeavesAFileWithAnotherNameWholeAndStoresBesideIt) {
    s().existing = ExistingFile::overwrite;
    const Bytes outside = pattern(4000, 99);
    root.write("elsewhere.dat", std::string(outside.begin(), outside.end()));
    ASSERT_EQ(::link(root.file("elsewhere.dat").c_str(), up("README.TXT").c_str()), 0);
    const Bytes content = pattern(2500, 7);
    ScriptedSender sender(clock, *port, "README.TXT", content, STAMP_1994);
    sender.start();
    EXPECT_EQ(receive_file(), 1);
    EXPECT_TRUE(sender.acknowledged());
    EXPECT_EQ(read_up("README.TXT.1"), content);
    const std::string kept = root.read("elsewhere.dat");
    EXPECT_EQ(Bytes(kept.begin(), kept.end()), outside);
    EXPECT_EQ(read_up("README.TXT"), outside);
}

// A free name stays one directory entry long, cut inside the name and never
// inside a character.
TEST_F(ReceiverHeaderTest, AFreeNameForALongNameStaysWithinTheNameLimit) {
    s().existing = ExistingFile::rename;
    struct Case {
        std::string name;
        std::string stored_as;
    };
    std::string e_acute;
    for (int i = 0; i < 125; ++i) e_acute += "\xC3\xA9";
    const Case cases[] = {
        // 253 bytes: ".1" still fits whole.
        {"A" + e_acute + "\xC3\xA9", "A" + e_acute + "\xC3\xA9.1"},
        // 254 bytes: cut by one byte, which would split the last character,
        // so by both of its bytes.
        {"AB" + e_acute + "\xC3\xA9", "AB" + e_acute + ".1"},
    };
    for (const Case& c : cases) {
        const Bytes content = pattern(100, 3);
        put_file(c.name, pattern(50, 8), OTHER_DATE);
        fresh_port();
        ScriptedSender sender(clock, *port, c.name, content, STAMP_1994);
        sender.start();
        EXPECT_EQ(receive_file(), 1);
        EXPECT_TRUE(sender.acknowledged());
        EXPECT_LE(c.stored_as.size(), 255u);
        EXPECT_EQ(read_up(c.stored_as), content) << c.stored_as.size();
    }
}

// A receiver whose lock on the name another holds turns the file down as
// one it cannot create, and leaves it to its holder; once the holder let
// go, the next offer resumes what it left.
TEST_F(ReceiverHeaderTest, ANameAnotherTransferHoldsIsSkippedUntilItIsLetGo) {
    const Bytes content = pattern(3000, 4);
    const Bytes prefix(content.begin(), content.begin() + 1000);
    put_file("FILE.ZIP", prefix, STAMP_1994);
    File holder = File::open_update(up("FILE.ZIP"));
    ASSERT_EQ(holder.try_lock(), FileLock::held);
    {
        ScriptedSender sender(clock, *port, "FILE.ZIP", content, STAMP_1994);
        sender.start();
        EXPECT_EQ(receive_file(), 1) << "the sender goes on with its batch";
    }
    EXPECT_EQ(sent(FRAME_SKIP).size(), 1u);
    EXPECT_TRUE(sent(FRAME_RESTART).empty());
    EXPECT_NE(screen_text().find("Another Transfer Holds " + up("FILE.ZIP") + ", Skipping.\n"),
              std::string::npos)
        << screen_text();
    EXPECT_EQ(read_up("FILE.ZIP"), prefix);
    EXPECT_EQ(stamp_of(up("FILE.ZIP")), STAMP_1994);
    EXPECT_EQ(s().error_level, ExitCode::nothing_transferred);

    holder.close();
    fresh_port();
    ScriptedSender again(clock, *port, "FILE.ZIP", content, STAMP_1994);
    again.start();
    EXPECT_EQ(receive_file(), 1);
    ASSERT_EQ(sent(FRAME_RESTART).size(), 1u);
    EXPECT_EQ(sent(FRAME_RESTART)[0].head.offset, 1000);
    EXPECT_EQ(read_up("FILE.ZIP"), content);
}

// The resume test compares the announced stamp as a file set to it reads
// back: in the hour a zone skips that is an hour later, and a partial file
// left there must still be resumed rather than skipped for good.
struct ZoneCase {
    const char* what;
    const char* tz;
    DosStamp announced;
};

constexpr DosStamp dos(int year, int month, int day, int hour, int minute) {
    return DosStamp{static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day),
                    static_cast<std::uint16_t>((hour << 11) | (minute << 5))};
}

void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.what; }

class ZoneTest : public ReceiverHeaderTest, public ::testing::WithParamInterface<ZoneCase> {};

TEST_P(ZoneTest, PartialFileStampedInTheReceiversZoneIsResumed) {
    const ZoneCase& c = GetParam();
    EnvVar tz("TZ", c.tz);
    ::tzset();
    const Bytes content = pattern(4000, 6);
    {
        ScriptedSender sender(clock, *port, "ZONE.BIN", content, c.announced);
        sender.block_size = 1000;
        sender.hang_up_at_offset = 2500;
        sender.start();
        EXPECT_EQ(receive_file(), 0);
    }
    ASSERT_EQ(read_up("ZONE.BIN").size(), 2000u);

    fresh_port();
    screen.clear_text();
    {
        ScriptedSender again(clock, *port, "ZONE.BIN", content, c.announced);
        again.block_size = 1000;
        again.start();
        EXPECT_EQ(receive_file(), 1);
        EXPECT_TRUE(again.acknowledged());
    }
    EXPECT_EQ(screen_text().find("Already Have"), std::string::npos) << screen_text();
    ASSERT_EQ(sent(FRAME_RESTART).size(), 1u);
    EXPECT_EQ(sent(FRAME_RESTART)[0].head.offset, 2000);
    EXPECT_EQ(read_up("ZONE.BIN"), content);
    EXPECT_EQ(stamp_of(up("ZONE.BIN")), stored_stamp(c.announced));
    tz.set(nullptr);
    ::tzset();
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, ZoneTest,
    ::testing::Values(
        ZoneCase{"new_york_spring_gap", "EST5EDT,M3.2.0,M11.1.0", dos(2024, 3, 10, 2, 30)},
        ZoneCase{"new_york_repeated_autumn_hour", "EST5EDT,M3.2.0,M11.1.0", dos(2024, 11, 3, 1, 30)},
        ZoneCase{"cet_spring_gap", "CET-1CEST,M3.5.0,M10.5.0/3", dos(2024, 3, 31, 2, 15)},
        ZoneCase{"cet_repeated_autumn_hour", "CET-1CEST,M3.5.0,M10.5.0/3", dos(2024, 10, 27, 2, 45)}),
    [](const auto& p) { return std::string(p.param.what); });

TEST_F(ReceiverHeaderTest, ExactSpellingWinsOverAnotherCase) {
    put_file("readme.txt", pattern(100, 5), OTHER_DATE);
    put_file("README.TXT", pattern(100, 7), STAMP_1994);  // a resumable prefix
    ScriptedSender sender(clock, *port, "README.TXT", pattern(300, 7), STAMP_1994);
    sender.start();
    EXPECT_EQ(receive_file(), 1);
    ASSERT_EQ(sent(FRAME_RESTART).size(), 1u);
    EXPECT_EQ(sent(FRAME_RESTART)[0].head.offset, 100);
    EXPECT_EQ(read_up("README.TXT"), pattern(300, 7));
    EXPECT_EQ(read_up("readme.txt"), pattern(100, 5));
}

TEST_F(ReceiverHeaderTest, EmptyUploadDirReceivesIntoTheCurrentDirectory) {
    TempDir here(true);
    s().upload_dir.clear();
    ScriptedSender sender(clock, *port, "HERE.TXT", pattern(50), STAMP_1994);
    sender.start();
    EXPECT_EQ(receive_file(), 1);
    const Bytes content = pattern(50);
    EXPECT_EQ(here.read("HERE.TXT"), std::string(content.begin(), content.end()));
    EXPECT_EQ(s().current_file, "HERE.TXT");
}

// ---- received names --------------------------------------------------------

enum class NameOutcome { lands, bad_name, cannot_create, cannot_resume, already_have };

struct NameCase {
    const char* what;
    std::string sent_name;
    NameOutcome outcome;
    const char* as;  // the name on disk, as landed or as shown
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }

// What the upload directory holds before each name case.
class NameTest : public ReceiverHeaderTest, public ::testing::WithParamInterface<NameCase> {
protected:
    NameTest() {
        root.write("outside.txt", "precious");
        put_file("OTHER.TXT", pattern(10, 3), STAMP_1994);
        fs::create_symlink(root.file("outside.txt"), up("LINK.TXT"));
        fs::create_symlink(root.file("nowhere.txt"), up("DANGLING.TXT"));
        fs::create_directory(up("SUBDIR"));
        File f = File::open_update(root.file("outside.txt"));
        f.set_stamp(STAMP_1994);
    }
};

TEST_P(NameTest, ReceivedNameNeverLeavesTheUploadDirectory) {
    const NameCase& c = GetParam();
    std::vector<std::string> names_before;
    for (const auto& e : fs::directory_iterator(upload())) names_before.push_back(e.path().filename());

    offer(header(c.sent_name, 100));
    port->inject_after(300, frame_bytes(FRAME_DATA, 0, pattern(100)));
    port->inject_after(400, frame_bytes(FRAME_EOF, 100));
    EXPECT_EQ(receive_file(), 1) << "a refused file lets the batch go on";

    EXPECT_EQ(root.read("outside.txt"), "precious");
    EXPECT_FALSE(fs::exists(root.file("evil")));
    EXPECT_FALSE(fs::exists(root.file("nowhere.txt")));
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(root.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2u) << "only up/ and outside.txt";
    EXPECT_EQ(read_up("OTHER.TXT"), pattern(10, 3));

    const std::string text = screen_text();
    if (c.outcome == NameOutcome::lands) {
        EXPECT_EQ(sent(FRAME_RESTART).size(), 1u);
        EXPECT_EQ(read_up(c.as), pattern(100));
        EXPECT_NE(text.find("Getting " + up(c.as) + ", Size 100\n"), std::string::npos);
        return;
    }
    EXPECT_EQ(sent(FRAME_SKIP).size(), 1u);
    EXPECT_TRUE(sent(FRAME_RESTART).empty());
    std::vector<std::string> names_after;
    for (const auto& e : fs::directory_iterator(upload())) names_after.push_back(e.path().filename());
    std::sort(names_before.begin(), names_before.end());
    std::sort(names_after.begin(), names_after.end());
    EXPECT_EQ(names_after, names_before);
    switch (c.outcome) {
        case NameOutcome::bad_name:
            EXPECT_NE(text.find("Bad File Name, Skipping.\n"), std::string::npos);
            break;
        case NameOutcome::cannot_create:
            // The host's reason follows on the next line.
            EXPECT_NE(text.find("Can't Create " + up(c.as) + ", Skipping.\ncan't create " +
                                up(c.as) + ": File exists\n"),
                      std::string::npos)
                << text;
            break;
        case NameOutcome::cannot_resume:
            EXPECT_NE(text.find("Can't Resume " + up(c.as) + ", Skipping.\ncan't resume " +
                                up(c.as) + ": Too many levels of symbolic links\n"),
                      std::string::npos)
                << text;
            break;
        case NameOutcome::already_have:
            EXPECT_NE(text.find("Already Have " + up(c.as)), std::string::npos);
            break;
        case NameOutcome::lands:
            break;
    }
    EXPECT_EQ(s().error_level, ExitCode::nothing_transferred);
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, NameTest,
    ::testing::Values(
        NameCase{"slash_parent", "../evil", NameOutcome::lands, "evil"},
        NameCase{"backslash_parent", "..\\evil", NameOutcome::lands, "evil"},
        NameCase{"drive_and_directories", "C:\\UP\\DOWN\\evil", NameOutcome::lands, "evil"},
        NameCase{"bare_drive", "C:evil", NameOutcome::lands, "evil"},
        NameCase{"absolute", "/etc/evil", NameOutcome::lands, "evil"},
        NameCase{"climbing_to_dot_dot", "C:\\x\\..\\..", NameOutcome::bad_name, nullptr},
        NameCase{"directory_only", "C:\\DIR\\", NameOutcome::bad_name, nullptr},
        NameCase{"dot", ".", NameOutcome::bad_name, nullptr},
        NameCase{"dot_dot", "..", NameOutcome::bad_name, nullptr},
        NameCase{"control_byte", "a\x01" "b", NameOutcome::bad_name, nullptr},
        NameCase{"escape_sequence", "\x1b[2J", NameOutcome::bad_name, nullptr},
        NameCase{"delete_byte", "a\x7f", NameOutcome::bad_name, nullptr},
        // '*' and '?' are looked up literally: no other file is taken for them.
        NameCase{"star_is_not_a_wildcard", "*", NameOutcome::lands, "*"},
        NameCase{"question_mark_is_not_a_wildcard", "?THER.TXT", NameOutcome::lands, "?THER.TXT"},
        // A link in the upload directory is never written through.
        NameCase{"link_with_the_senders_stamp", "LINK.TXT", NameOutcome::cannot_resume, "LINK.TXT"},
        NameCase{"link_in_other_case", "link.txt", NameOutcome::cannot_resume, "LINK.TXT"},
        NameCase{"dangling_link", "DANGLING.TXT", NameOutcome::cannot_create, "DANGLING.TXT"},
        NameCase{"directory", "SUBDIR", NameOutcome::cannot_create, "SUBDIR"}),
    [](const auto& p) { return std::string(p.param.what); });

TEST_F(ReceiverHeaderTest, LinkToALargerFileIsSkippedUntouched) {
    root.write("outside.txt", std::string(500, 'o'));
    {
        File f = File::open_update(root.file("outside.txt"));
        f.set_stamp(STAMP_1994);
    }
    fs::create_symlink(root.file("outside.txt"), up("LINK.TXT"));
    offer(header("LINK.TXT", 100));
    EXPECT_EQ(receive_file(), 1);
    EXPECT_EQ(sent(FRAME_SKIP).size(), 1u);
    EXPECT_EQ(root.read("outside.txt"), std::string(500, 'o'));
}

TEST_F(ReceiverHeaderTest, MissingUploadDirRefusesTheFileInsteadOfStreamingIntoNothing) {
    s().upload_dir = root.file("missing") + "/";
    offer(header("LOST.TXT", 100));
    port->inject_after(300, frame_bytes(FRAME_DATA, 0, pattern(100)));
    port->inject_after(400, frame_bytes(FRAME_EOF, 100));
    EXPECT_EQ(receive_file(), 1);
    EXPECT_EQ(sent(FRAME_SKIP).size(), 1u);
    EXPECT_TRUE(sent(FRAME_RESTART).empty());
    EXPECT_TRUE(sent(FRAME_EOF_ACK).empty());
    const std::string lost = root.file("missing") + "/LOST.TXT";
    EXPECT_NE(screen_text().find("Can't Create " + lost + ", Skipping.\ncan't create " + lost +
                                 ": No such file or directory\n"),
              std::string::npos)
        << screen_text();
    EXPECT_EQ(s().error_level, ExitCode::nothing_transferred);
    EXPECT_EQ(s().files_done, 0);
}

// A quick receiver that turns down a header with the blocks right behind
// it lets them by until the line is quiet, however long they keep coming:
// half a minute of them may sit in a queue the sender cannot take back at
// 2400 bit/s. Cut short, they would come in the wait for the next header.
TEST_F(ReceiverHeaderTest, TurningDownAStreamedHeaderLetsItsBlocksByAsLongAsTheyCome) {
    for (const std::int64_t stale_hsec : {std::int64_t{500}, std::int64_t{3000}}) {
        SCOPED_TRACE(stale_hsec);
        fresh_port();
        s().quick = true;
        s().connect_rate = 2400;
        s().upload_dir = root.file("missing") + "/";  // turned down: cannot be created
        port->inject({SENDER_READY, SENDER_READY});
        const std::int64_t t0 = clock.ticks();
        port->inject_after(100, frame_bytes(FRAME_FCB, QUICK_TAGS_STREAMED[0], text_bytes(header("A.BIN", 8000))));
        // The file's blocks behind it, 24 bytes a tenth of a second.
        for (std::int64_t t = 110; t < 100 + stale_hsec; t += 10) port->inject_at(t0 + t, Bytes(24, 0x5A));
        EXPECT_EQ(receive_file(), 1);
        EXPECT_EQ(sent(FRAME_SKIP).size(), 1u);
        EXPECT_GE(clock.ticks() - t0, 100 + stale_hsec);
    }
}

// ---- header texts ----------------------------------------------------------

struct TextCase {
    const char* what;
    std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.what; }

class HeaderTextTest : public ReceiverHeaderTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(HeaderTextTest, TextWithoutFourUsableFieldsIsSkipped) {
    offer(GetParam().text);
    EXPECT_EQ(receive_file(), 1);
    EXPECT_EQ(sent(FRAME_SKIP).size(), 1u);
    EXPECT_TRUE(sent(FRAME_RESTART).empty());
    EXPECT_NE(screen_text().find("Bad File Header, Skipping.\n"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(upload()));
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, HeaderTextTest,
    ::testing::Values(TextCase{"empty", ""}, TextCase{"name_only", "A.TXT"},
                      TextCase{"no_time", "A.TXT 10 7375"},
                      TextCase{"negative_size", "A.TXT -5 7375 28079"},
                      TextCase{"size_not_a_number", "A.TXT x 7375 28079"},
                      TextCase{"size_beyond_32_bits", "A.TXT 4294967306 7375 28079"},
                      TextCase{"date_beyond_16_bits", "A.TXT 10 70000 28079"},
                      TextCase{"negative_time", "A.TXT 10 7375 -1"},
                      TextCase{"empty_name_shifts_the_fields", " 10 7375 28079"}),
    [](const auto& p) { return std::string(p.param.what); });

TEST_F(ReceiverHeaderTest, HeaderFieldsMayBeSeparatedByAnyWhiteSpace) {
    offer("A.TXT\t0 \r7375\n28079");
    port->inject_after(200, frame_bytes(FRAME_EOF, 0));
    EXPECT_EQ(receive_file(), 1);
    EXPECT_EQ(stamp_of(up("A.TXT")), STAMP_1994);
}

// ---- read_block ------------------------------------------------------------

TEST_F(ReceiverHeaderTest, ReadBlockOfNothingSucceedsExactlyWhenTheCrcIsZero) {
    port->inject(text_bytes("untouched"));
    std::uint8_t buf[4] = {9, 9, 9, 9};
    EXPECT_EQ(read_block(0, 0, buf), 1);
    EXPECT_EQ(read_block(0, 1, buf), 0);
    EXPECT_EQ(port->count_calls("read_buffer"), 0);
    EXPECT_EQ(port->rx_buffered(), 9u);
    EXPECT_EQ(buf[0], 9);
}

struct TrickleCase {
    const char* what;
    std::vector<std::int64_t> gaps;  // before each further piece
    int result;
};

void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.what; }

class TrickleTest : public ReceiverHeaderTest, public ::testing::WithParamInterface<TrickleCase> {};

TEST_P(TrickleTest, IdleLimitStartsAfreshAtEveryStall) {
    const TrickleCase& c = GetParam();
    const Bytes block = pattern(1000);
    const std::size_t pieces = c.gaps.size() + 1;
    const std::size_t piece = block.size() / pieces;
    std::int64_t t = clock.ticks();
    for (std::size_t i = 0; i < pieces; ++i) {
        const auto from = static_cast<long>(i * piece);
        const auto to = i + 1 == pieces ? static_cast<long>(block.size()) : from + static_cast<long>(piece);
        port->inject_at(t, Bytes(block.begin() + from, block.begin() + to));
        if (i < c.gaps.size()) t += c.gaps[i];
    }
    Bytes buf(block.size());
    EXPECT_EQ(read_block(static_cast<std::int16_t>(block.size()), crc16(block.data(), 1000), buf.data()),
              c.result);
    if (c.result == 1) {
        EXPECT_EQ(buf, block);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, TrickleTest,
    ::testing::Values(TrickleCase{"whole", {}, 1},
                      TrickleCase{"pauses_just_under_the_limit", {990, 990, 990, 990}, 1},
                      TrickleCase{"long_in_all_but_never_idle_for_long",
                                  {600, 600, 600, 600, 600, 600, 600, 600, 600}, 1},
                      TrickleCase{"one_pause_over_the_limit", {300, 1020, 300}, 0}),
    [](const auto& p) { return std::string(p.param.what); });

TEST_F(ReceiverHeaderTest, ReadBlockFailsOnAWrongCrcAndOnCarrierLoss) {
    const Bytes block = pattern(100);
    Bytes buf(100);
    port->inject(block);
    EXPECT_EQ(read_block(100, static_cast<std::uint16_t>(crc16(block.data(), 100) ^ 1), buf.data()), 0);

    port->inject(Bytes(block.begin(), block.begin() + 50));
    port->hang_up_at(clock.ticks() + 20);
    const std::int64_t t0 = clock.ticks();
    EXPECT_EQ(read_block(100, crc16(block.data(), 100), buf.data()), 0);
    EXPECT_LT(clock.ticks() - t0, 30) << "a lost carrier must not wait out the idle limit";
}

// ---- giving up -------------------------------------------------------------

enum class Cut { escape, carrier };

struct GiveUpCase {
    const char* what;
    Cut cut;
    std::int16_t keep_partial;
};

void PrintTo(const GiveUpCase& c, std::ostream* os) { *os << c.what; }

class GiveUpTest : public ReceiverHeaderTest, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(GiveUpTest, PartialFileKeepsTheSendersStampOrGoesUnderK) {
    const GiveUpCase& c = GetParam();
    s().keep_partial = c.keep_partial;
    const Bytes content = pattern(5000);
    ScriptedSender sender(clock, *port, "PART.BIN", content, STAMP_1994);
    sender.block_size = 1000;
    // Two blocks arrive, then the sender falls silent before the third.
    if (c.cut == Cut::escape) sender.stall_at_offset = 2000;
    if (c.cut == Cut::carrier) sender.hang_up_at_offset = 2500;
    sender.start();
    if (c.cut == Cut::escape) keyboard.press_at(clock.value() + 300, KEY_ESC);

    EXPECT_EQ(receive_file(), 0);

    const auto aborts = sent(FRAME_ABORT);
    if (c.cut == Cut::escape) {
        EXPECT_EQ(aborts.size(), 2u);
        EXPECT_NE(screen_text().find(KEYBOARD_ABORT), std::string::npos);
    } else {
        EXPECT_TRUE(aborts.empty());
        EXPECT_EQ(screen_text().find(KEYBOARD_ABORT), std::string::npos);
    }
    if (c.keep_partial == 0) {
        EXPECT_FALSE(fs::exists(up("PART.BIN")));
        return;
    }
    ASSERT_TRUE(fs::exists(up("PART.BIN")));
    EXPECT_EQ(read_up("PART.BIN"), Bytes(content.begin(), content.begin() + 2000));
    EXPECT_EQ(stamp_of(up("PART.BIN")), STAMP_1994);
    EXPECT_EQ(s().error_level, ExitCode::nothing_transferred);
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, GiveUpTest,
    ::testing::Values(GiveUpCase{"escape_keeps", Cut::escape, 1},
                      GiveUpCase{"escape_under_k_deletes", Cut::escape, 0},
                      GiveUpCase{"carrier_keeps", Cut::carrier, 1},
                      GiveUpCase{"carrier_under_k_deletes", Cut::carrier, 0}),
    [](const auto& p) { return std::string(p.param.what); });

TEST_F(ReceiverHeaderTest, CarrierLostBetweenBlocksClosesThePartialFileSilently) {
    const Bytes content = pattern(5000);
    ScriptedSender sender(clock, *port, "QUIET.BIN", content, STAMP_1994);
    sender.block_size = 1000;
    sender.hang_up_at_offset = 2000;
    sender.start();
    EXPECT_EQ(receive_file(), 0);
    // Nothing shown after the last progress line but the session's note of
    // the ending, nothing sent after the acceptance.
    const std::string text = screen_text();
    const std::string tail = "\rOffset 2000\r" + up("QUIET.BIN") + ": line lost at offset 2000\n";
    ASSERT_GE(text.size(), tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    const auto frames = frames_of(sent());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].head.type, FRAME_RESTART);
    EXPECT_EQ(read_up("QUIET.BIN"), Bytes(content.begin(), content.begin() + 2000));
    EXPECT_EQ(stamp_of(up("QUIET.BIN")), STAMP_1994);
}

TEST_F(ReceiverHeaderTest, PartialFileFromACutCallIsResumedInTheNextRun) {
    const Bytes content = pattern(20000, 11);
    {
        ScriptedSender sender(clock, *port, "RESUME.BIN", content, STAMP_1994);
        sender.block_size = 4096;
        sender.hang_up_at_offset = 10000;
        sender.start();
        EXPECT_EQ(receive_file(), 0);
    }
    ASSERT_EQ(read_up("RESUME.BIN").size(), 8192u);
    EXPECT_EQ(stamp_of(up("RESUME.BIN")), STAMP_1994);

    fresh_port();
    screen.clear_text();
    ScriptedSender again(clock, *port, "RESUME.BIN", content, STAMP_1994);
    again.block_size = 4096;
    again.start();
    EXPECT_EQ(receive_file(), 1);
    ASSERT_EQ(sent(FRAME_RESTART).size(), 1u);
    EXPECT_EQ(sent(FRAME_RESTART)[0].head.offset, 8192);
    EXPECT_EQ(read_up("RESUME.BIN"), content);
    EXPECT_EQ(stamp_of(up("RESUME.BIN")), STAMP_1994);
    // The log counts the whole file, also the part that was already there.
    const std::string log = logs.read("qTRAK.LOG");
    EXPECT_NE(log.find("R " + up("RESUME.BIN") + " 20000    Bytes at "), std::string::npos) << log;
}

struct DrainCase {
    const char* what;
    std::int64_t chatter_every;  // 0: the line is quiet after the cancel
    std::int64_t lasts;          // from the two FRAME_ABORT to the return
    std::int64_t stop_after = -1;  // a stop signal this long after the aborts
};

void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.what; }

class DrainTest : public ReceiverHeaderTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(DrainTest, DrainEndsWhenQuietOrAtItsOverallLimit) {
    const DrainCase& c = GetParam();
    port->inject(SENDER_READY);
    const std::int64_t t0 = clock.ticks();
    port->inject_at(t0 + 100, frame_bytes(FRAME_DATA, 0));
    if (c.chatter_every > 0) {
        for (std::int64_t t = 100 + c.chatter_every; t < 3000; t += c.chatter_every) {
            port->inject_at(t0 + t, {'z'});
        }
    }
    if (c.stop_after >= 0) {
        // The false start is cancelled at once, on the header's arrival.
        signal_at(t0 + 100 + c.stop_after, SIGTERM);
    }
    EXPECT_EQ(receive_file(), 0);
    const auto aborts = sent(FRAME_ABORT);
    ASSERT_EQ(aborts.size(), 2u);
    // The limits are tested between passes; a flush that straddles the end
    // still takes its idle hundredth.
    EXPECT_GE(clock.ticks() - aborts[1].t, c.lasts);
    EXPECT_LE(clock.ticks() - aborts[1].t, c.lasts + 2);
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, DrainTest,
    ::testing::Values(DrainCase{"quiet_line", 0, DRAIN_QUIET_HSEC},
                      DrainCase{"chatter_slower_than_the_quiet_time", 300, DRAIN_QUIET_HSEC},
                      DrainCase{"steady_chatter", 50, DRAIN_OVERALL_HSEC},
                      DrainCase{"stop_signal_ends_it", 50, 300, 300}),
    [](const auto& p) { return std::string(p.param.what); });

// ---- stop signals -----------------------------------------------------------

enum class StopAt { start_up, waiting_for_header, mid_file, inside_a_block };

struct StopCase {
    const char* what;
    StopAt at;
    int sig;
    const char* name;  // on the console
    bool carrier_goes;  // the line drops along with the signal
    std::int16_t keep_partial;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopTest : public ReceiverHeaderTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, EndsWithinASecondTellsTheSenderWhatEscWouldAndKeepsTheFile) {
    const StopCase& c = GetParam();
    s().keep_partial = c.keep_partial;
    const Bytes content = pattern(5000);
    ScriptedSender sender(clock, *port, "STOP.BIN", content, STAMP_1994);
    sender.block_size = 1000;
    std::int64_t stop_tick = -1;
    const auto stop_now = [&] {
        stop_tick = clock.ticks();
        set_stop_signal(c.sig);
        if (c.carrier_goes) port->hang_up();
    };
    switch (c.at) {
    case StopAt::start_up:
        stop_tick = clock.ticks() + 500;  // inside the first 30-second read
        signal_at(stop_tick, c.sig);
        break;
    case StopAt::waiting_for_header:
        sender.header_delay = 1000;
        stop_tick = clock.ticks() + 300;
        signal_at(stop_tick, c.sig);
        sender.start();
        break;
    case StopAt::mid_file:
        sender.tamper = [&](int index, FrameHead&, Bytes&) {
            if (index == 3) stop_now();
            return true;
        };
        sender.start();
        break;
    case StopAt::inside_a_block:
        // Blocks trickle in over 500 hundredths; the stop comes while the
        // third one is being read.
        sender.piece_size = 100;
        sender.piece_gap = 50;
        sender.tamper = [&](int index, FrameHead&, Bytes&) {
            if (index == 2) {
                stop_tick = clock.ticks() + 120;
                signal_at(stop_tick, c.sig);
            }
            return true;
        };
        sender.start();
        break;
    }

    Context cx = ctx();
    const FileOutcome out = qtrak::receive_file(cx);
    EXPECT_EQ(out.ending, Ending::signalled);
    ASSERT_GE(stop_tick, 0);
    EXPECT_LE(clock.ticks() - stop_tick, 100) << "ended more than a second after the stop";

    const std::string text = screen_text();
    const std::string told = std::string("Received ") + c.name + " Signal, Ending Transfer\n";
    EXPECT_EQ(text.find(told), text.rfind(told)) << text;
    EXPECT_NE(text.find(told), std::string::npos) << text;
    EXPECT_EQ(text.find(KEYBOARD_ABORT), std::string::npos);
    EXPECT_EQ(text.find("Data Stream Error"), std::string::npos) << "a stop is no damaged block";
    EXPECT_EQ(text.find("Data Flow Time"), std::string::npos);
    EXPECT_TRUE(sent(FRAME_FCB_NAK).empty());

    if (c.at == StopAt::start_up) {
        EXPECT_EQ(count_lone(CAN), 2);
        EXPECT_TRUE(frames_of(sent()).empty());
        return;
    }
    EXPECT_EQ(count_lone(CAN), 0);
    // Nothing asked for after the acceptance; ESC's two aborts while the
    // line holds.
    EXPECT_EQ(sent(FRAME_RESTART).size(), c.at == StopAt::waiting_for_header ? 0u : 1u);
    EXPECT_EQ(sent(FRAME_ABORT).size(), c.carrier_goes ? 0u : 2u);
    EXPECT_EQ(sender.aborted(), !c.carrier_goes);
    if (c.at == StopAt::waiting_for_header) {
        EXPECT_FALSE(fs::exists(up("STOP.BIN")));
        return;
    }
    if (c.keep_partial == 0) {
        EXPECT_FALSE(fs::exists(up("STOP.BIN")));
        return;
    }
    const Bytes kept = read_up("STOP.BIN");
    EXPECT_GE(kept.size(), 2000u);
    EXPECT_LT(kept.size(), content.size());
    EXPECT_EQ(kept, Bytes(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(kept.size())));
    EXPECT_EQ(stamp_of(up("STOP.BIN")), STAMP_1994);
    EXPECT_EQ(s().error_level, ExitCode::nothing_transferred);
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, StopTest,
    ::testing::Values(
        StopCase{"start_up_sends_two_can", StopAt::start_up, SIGINT, "Interrupt", false, 1},
        StopCase{"waiting_for_the_header_sends_two_aborts", StopAt::waiting_for_header, SIGQUIT, "Quit",
                 false, 1},
        StopCase{"mid_file_keeps_a_stamped_prefix", StopAt::mid_file, SIGTERM, "Terminate", false, 1},
        StopCase{"mid_file_under_k_deletes", StopAt::mid_file, SIGTERM, "Terminate", false, 0},
        StopCase{"inside_a_block_asks_for_no_restart", StopAt::inside_a_block, SIGHUP, "Hangup", false,
                 1},
        StopCase{"carrier_gone_sends_nothing", StopAt::mid_file, SIGHUP, "Hangup", true, 1}),
    [](const auto& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace qtrak::test
