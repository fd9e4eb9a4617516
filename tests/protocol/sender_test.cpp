#include "protocol/sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/keyboard.h"
#include "host/signals.h"
#include "protocol/frame.h"
#include "protocol/timeouts.h"
#include "support/program_fixture.h"
#include "support/scripted_receiver.h"
#include "support/wire.h"

namespace qtrak::test {
namespace {

using Reply = ScriptedReceiver::Reply;
using Answer = ScriptedReceiver::Answer;

std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251 + 7) & 0xFF);
    return s;
}

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

long count_of(const std::string& text, const std::string& what) {
    long n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Every file lives in a fresh directory; the logs go there too. The line
// runs at rate 0 (bytes reach the far end the moment they are queued) so
// that times on the wire are the sender's own; tests that need a queue to
// be discarded give the line a rate.
class SenderTest : public ProgramTest {
protected:
    SenderTest() {
        port->line_rate = 0;
        s().log_path = dir.file("qTRAK.LOG");
    }

    std::string make_file(const std::string& name, std::size_t size) {
        std::string content = pattern_bytes(size);
        dir.write(name, content);
        return content;
    }
    // A file of that size without the disk space: no bytes are written.
    bool make_sparse(const std::string& name, std::int64_t size) {
        const int fd = ::open(dir.file(name).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0) return false;
        const bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
        ::close(fd);
        return ok;
    }
    int send(const std::string& name) { return send_file(dir.file(name), name); }

    std::vector<WireEvent> heard(std::uint16_t type) const { return frames_of_type(rx.events(), type); }
    long heard_byte(std::uint8_t byte) const { return count_byte(rx.events(), byte); }

    std::int64_t last_call(const std::string& op) const {
        std::int64_t t = -1;
        for (const auto& c : port->calls()) {
            if (c.op == op) t = c.t;
        }
        return t;
    }

    TempDir dir;
    ScriptedReceiver rx{*port};
};

// ---- look-up ------------------------------------------------------------

TEST_F(SenderTest, MissingFileReturnsOneWithNothingShownSentOrChanged) {
    EXPECT_EQ(send("NOPE.TXT"), 1);
    clock.advance(500);
    EXPECT_TRUE(rx.heard().empty());
    EXPECT_EQ(screen_text(), "");
    EXPECT_EQ(s().sending, 0);
    EXPECT_EQ(s().current_file, "");
}

TEST_F(SenderTest, FoundButUnreadableFileIsTreatedAsMissingAndSaysWhy) {
    // Root reads any mode-000 file; a write-only sysctl refuses even root.
    std::string path = dir.file("LOCKED.DAT");
    make_file("LOCKED.DAT", 100);
    ::chmod(path.c_str(), 0);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        ::close(fd);
        path = "/proc/sys/vm/drop_caches";
        fd = ::open(path.c_str(), O_RDONLY);
        if (fd >= 0) ::close(fd);
        if (fd >= 0 || !std::filesystem::exists(path)) GTEST_SKIP() << "no unreadable file here";
    }
    EXPECT_EQ(send_file(path, "LOCKED.DAT"), 1);
    clock.advance(500);
    EXPECT_TRUE(rx.heard().empty());
    EXPECT_EQ(screen_text(), "can't open " + path +
                                 ": Permission denied\nLOCKED.DAT: not sent (the file cannot be read)\n");
    EXPECT_EQ(s().sending, 0);
}

TEST_F(SenderTest, LookUpTakesTheExactNameBeforeACaseFoldedMatch) {
    // The search ignores case, and "README.TXT" sorts before "readme.txt".
    dir.write("README.TXT", "upper case file");
    dir.write("readme.txt", "lower");
    EXPECT_EQ(send("readme.txt"), 1);
    ASSERT_EQ(rx.files().size(), 1u);
    EXPECT_EQ(rx.files()[0].header.size, 5);
    EXPECT_EQ(as_string(rx.files()[0].data), "lower");
}

TEST_F(SenderTest, FileOfTwoGibibytesIsSkippedBeforeAnythingIsSent) {
    ASSERT_TRUE(make_sparse("BIG.DAT", std::int64_t{1} << 31));
    EXPECT_EQ(send("BIG.DAT"), 1);
    clock.advance(500);
    EXPECT_TRUE(rx.heard().empty());
    EXPECT_EQ(screen_text(),
              "Skipping BIG.DAT, Too Large To Send\nBIG.DAT: not sent (too large to send)\n");
    EXPECT_EQ(s().sending, 0);
    EXPECT_EQ(s().current_file, "");
}

TEST_F(SenderTest, LargestSignedSizeIsStillAnnouncedUnwrapped) {
    ASSERT_TRUE(make_sparse("EDGE.DAT", (std::int64_t{1} << 31) - 1));
    rx.answer_header = [](const auto&, int) { return Answer{Reply::Skip}; };
    EXPECT_EQ(send("EDGE.DAT"), 1);
    auto fcbs = heard(FRAME_FCB);
    ASSERT_EQ(fcbs.size(), 1u);
    EXPECT_EQ(as_string(fcbs[0].block).substr(0, 20), "EDGE.DAT 2147483647 ");
}

// ---- start wait ----------------------------------------------------------

TEST_F(SenderTest, SilentReceiverIsGivenUpAfterFortySecondsOfOffers) {
    make_file("A.DAT", 10);
    rx.answer_start = false;
    const std::int64_t t0 = clock.ticks();
    EXPECT_EQ(send("A.DAT"), 0);
    // Each silent second is one idle look and then 100 hundredths: 40 of
    // them fit in the window (the 40th starts at +3939), so the give-up
    // comes at +4040 after 2 + 40 offers.
    EXPECT_EQ(clock.ticks() - t0, 4040);
    EXPECT_EQ(heard_byte(SENDER_READY), 42);
    EXPECT_TRUE(frames_of(rx.events()).empty());
    EXPECT_EQ(screen_text(), "Waiting For Start\rA.DAT: no answer after 40 seconds\n");
    for (std::size_t i = 3; i < rx.heard().size(); ++i) {
        EXPECT_EQ(rx.heard()[i].t - rx.heard()[i - 1].t, 101) << "offer " << i;
    }
}

// A receiver started with the sender may have discarded the first offers
// as its port opened: a quick sender offers again after a tenth of a second
// of silence for the first two seconds, then after each silent second as
// ever, within the same window.
TEST_F(SenderTest, QuickSenderOffersAgainSoonAtFirstThenEverySilentSecond) {
    s().quick = 1;
    s().connect_rate = 38400;
    make_file("A.DAT", 10);
    rx.answer_start = false;
    const std::int64_t t0 = clock.ticks();
    EXPECT_EQ(send("A.DAT"), 0);
    EXPECT_GE(clock.ticks() - t0, START_WINDOW_HSEC);
    EXPECT_LE(clock.ticks() - t0, START_WINDOW_HSEC + 101);
    int soon = 0;
    for (std::size_t i = 2; i < rx.heard().size(); ++i) {
        const std::int64_t gap = rx.heard()[i].t - rx.heard()[i - 1].t;
        if (rx.heard()[i].t - t0 <= QUICK_OFFERS_SOON_HSEC) {
            EXPECT_LE(gap, QUICK_OFFER_AGAIN_HSEC + 2) << "offer " << i;
            ++soon;
        } else if (rx.heard()[i - 1].t - t0 > QUICK_OFFERS_SOON_HSEC) {
            EXPECT_EQ(gap, 101) << "offer " << i;
        }
    }
    EXPECT_GE(soon, QUICK_OFFERS_SOON_HSEC / (QUICK_OFFER_AGAIN_HSEC + 2));
    EXPECT_TRUE(frames_of(rx.events()).empty());
}

struct CancelCase {
    const char* name;
    int cans;
    int result;
    bool announced;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class SenderCancelTest : public SenderTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(SenderCancelTest, ThreeCansAreAnsweredTheFourthGivesUp) {
    const CancelCase& c = GetParam();
    make_file("A.DAT", 10);
    rx.answer_header = [](const auto&, int) { return Answer{Reply::Skip}; };
    port->inject(Bytes(static_cast<std::size_t>(c.cans), CAN));
    port->inject(RECEIVER_READY);
    EXPECT_EQ(send("A.DAT"), c.result);
    clock.advance(100);
    EXPECT_EQ(heard_byte(SENDER_READY), 2 + 3) << "one more offer per tolerated CAN only";
    EXPECT_EQ(heard(FRAME_FCB).size(), c.announced ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cans, SenderCancelTest,
                         ::testing::Values(CancelCase{"ThreeThenReady", 3, 1, true},
                                           CancelCase{"Four", 4, 0, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SenderTest, CarrierLostInTheStartWaitGivesUpWithoutSending) {
    make_file("A.DAT", 10);
    port->hang_up();
    EXPECT_EQ(send("A.DAT"), 0);
    EXPECT_TRUE(rx.heard().empty());
    EXPECT_LT(clock.ticks() - DEFAULT_START, 200);
}

TEST_F(SenderTest, CarrierLostDuringTheAnnouncementGivesUp) {
    make_file("A.DAT", 10);
    rx.intercept = [this](const WireEvent& ev) {
        if (ev.is_frame && ev.head.type == FRAME_FCB) port->hang_up();
        return false;
    };
    rx.answer_header = [](const auto&, int) { return Answer{Reply::Silent}; };
    EXPECT_EQ(send("A.DAT"), 0);
    EXPECT_EQ(heard(FRAME_FCB).size(), 1u);
}

// ---- announcement ----------------------------------------------------------

TEST_F(SenderTest, HeaderCarriesBareNameSizeAndStampOfTheFile) {
    make_file("README.TXT", 12345);
    std::tm tm{};
    tm.tm_year = 94;
    tm.tm_mon = 5;
    tm.tm_mday = 15;
    tm.tm_hour = 13;
    tm.tm_min = 45;
    tm.tm_sec = 30;
    tm.tm_isdst = -1;
    const std::time_t when = std::mktime(&tm);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("README.TXT").c_str(), times, 0), 0);
    rx.answer_header = [](const auto&, int) { return Answer{Reply::Skip}; };

    EXPECT_EQ(send("README.TXT"), 1);
    auto fcbs = heard(FRAME_FCB);
    ASSERT_EQ(fcbs.size(), 1u);
    EXPECT_EQ(as_string(fcbs[0].block), "README.TXT 12345 7375 28079");
    EXPECT_EQ(fcbs[0].head.length, 27);
    EXPECT_EQ(fcbs[0].head.crc, crc16(fcbs[0].block.data(), 27));
    EXPECT_EQ(fcbs[0].head.offset, 0);
}

// What answers SENDER_READY before the header goes out: RECEIVER_READY
// twice, already there or the second still on its way, and stale input
// behind it that must not answer the header. Plain mode pauses its fixed
// time and then drops what is there without waiting; quick mode waits
// only the line time of a second ready that is not there yet. Nothing on
// the wire changes but the timing: whole blocks, in order.
struct AnnounceCase {
    const char* name;
    bool quick;
    std::size_t size;
    Bytes answer;  // to the first SENDER_READY
    int eof_acks;
    // SENDER_READY to the header, at least and at most.
    std::int64_t header_min;
    std::int64_t header_max;
    std::int64_t data_after;  // the header to the first block; -1: not checked
};

void PrintTo(const AnnounceCase& c, std::ostream* os) { *os << c.name; }

Bytes with_stale_skip(Bytes answer) {
    const Bytes stale = frame_bytes(FRAME_SKIP);
    answer.insert(answer.end(), stale.begin(), stale.end());
    return answer;
}

class SenderAnnounceTest : public SenderTest, public ::testing::WithParamInterface<AnnounceCase> {};

TEST_P(SenderAnnounceTest, HeaderFollowsTheReadiesAsTheModeSays) {
    const AnnounceCase& c = GetParam();
    if (c.quick) {
        prog.session.quick = true;
        prog.session.connect_rate = 38400;
    }
    make_file("A.DAT", c.size);
    std::int64_t ready_at = -1;
    rx.answer_start = false;
    rx.intercept = [&](const WireEvent& ev) {
        if (!ev.is_frame && ev.byte == SENDER_READY && ready_at < 0) {
            ready_at = ev.t;
            port->inject(c.answer);
        }
        if (ev.is_frame && ev.head.type == FRAME_FCB) rx.reply_frame(FRAME_RESTART, 0);
        if (ev.is_frame && ev.head.type == FRAME_EOF) {
            for (int i = 0; i < c.eof_acks; ++i) rx.reply_frame(FRAME_EOF_ACK);
        }
        return false;
    };
    EXPECT_EQ(send("A.DAT"), 1);
    const auto fcbs = heard(FRAME_FCB);
    ASSERT_EQ(fcbs.size(), 1u);
    EXPECT_GE(fcbs[0].t - ready_at, c.header_min);
    EXPECT_LE(fcbs[0].t - ready_at, c.header_max);
    const auto data = heard(FRAME_DATA);
    // A stale FRAME_SKIP taken for the answer would leave no block at all.
    // The blocks cover the file in order: whole ones, or in quick mode the
    // fitted lengths, never longer.
    ASSERT_FALSE(data.empty());
    std::size_t offset = 0;
    for (const auto& block : data) {
        EXPECT_EQ(block.head.offset, static_cast<std::int32_t>(offset));
        const std::size_t whole = std::min<std::size_t>(BLOCK_SIZE, c.size - offset);
        if (c.quick) {
            EXPECT_LE(static_cast<std::size_t>(block.head.length), whole);
        } else {
            EXPECT_EQ(static_cast<std::size_t>(block.head.length), whole);
        }
        offset += block.head.length;
    }
    EXPECT_EQ(offset, c.size);
    // The hunt for the answer waits anyway: no pause after the header.
    if (c.data_after >= 0) {
        EXPECT_EQ(data.front().t - fcbs[0].t, c.data_after);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Announce, SenderAnnounceTest,
    ::testing::Values(
        AnnounceCase{"PlainPausesThenDropsStaleInput", false, 10,
                     with_stale_skip({RECEIVER_READY, RECEIVER_READY}), 2, ANNOUNCE_PAUSE_HSEC,
                     ANNOUNCE_PAUSE_HSEC, -1},
        AnnounceCase{"QuickGoesAtOnceWhenTheSecondReadyIsThere", true, 20000,
                     {RECEIVER_READY, RECEIVER_READY}, 2, 0, 0, 0},
        // Two bytes at 38400 bit/s: the clock's next hundredth at most.
        AnnounceCase{"QuickWaitsOnlyTheLineTimeOfTheSecondReady", true, 100, {RECEIVER_READY}, 1,
                     0, 1, -1}),
    [](const auto& p) { return std::string(p.param.name); });

// What waits before the offer (the second FRAME_EOF_ACK of the file
// before, and RECEIVER_READY behind it from a quick receiver, said unasked)
// is read byte by byte, and each byte not RECEIVER_READY costs one more
// SENDER_READY; quick mode drops it before the offer. A RECEIVER_READY in
// it is the answer either way, and quick mode goes on without a pause.
TEST_F(SenderTest, WhatWaitsBeforeTheOfferIsReadForTheAnswer) {
    struct {
        const char* what;
        bool quick;
        bool unasked;  // RECEIVER_READY twice behind the stale frame
        std::size_t readies;
        std::int64_t header_after;  // the offer to the header
    } const cases[] = {
        {"plain", false, false, 2 + 1 + FRAME_HEAD_SIZE, ANNOUNCE_PAUSE_HSEC},
        {"quick", true, false, 2, 0},
        {"plain_told_ready", false, true, 2 + 1 + FRAME_HEAD_SIZE, ANNOUNCE_PAUSE_HSEC},
        {"quick_told_ready", true, true, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        prog.session.quick = c.quick;
        prog.session.connect_rate = 38400;
        make_file("A.DAT", 100);
        rx.answer_start = false;
        std::size_t readies = 0;
        std::int64_t offered_at = -1;
        rx.intercept = [&](const WireEvent& ev) {
            if (!ev.is_frame && ev.byte == SENDER_READY && ++readies == 2) {
                offered_at = ev.t;
                if (!c.unasked) port->inject(Bytes{RECEIVER_READY, RECEIVER_READY});
            }
            if (ev.is_frame && ev.head.type == FRAME_FCB) rx.reply_frame(FRAME_RESTART, 0);
            if (ev.is_frame && ev.head.type == FRAME_EOF) rx.reply_frame(FRAME_EOF_ACK);
            return false;
        };
        Bytes stale = frame_bytes(FRAME_EOF_ACK);
        if (c.unasked) stale.insert(stale.end(), {RECEIVER_READY, RECEIVER_READY});
        port->inject(stale);
        const std::size_t headers = heard(FRAME_FCB).size();
        const std::size_t blocks = heard(FRAME_DATA).size();
        EXPECT_EQ(send("A.DAT"), 1);
        EXPECT_EQ(readies, c.readies);
        ASSERT_EQ(heard(FRAME_FCB).size(), headers + 1);
        EXPECT_EQ(heard(FRAME_FCB).back().t - offered_at, c.header_after);
        EXPECT_EQ(heard(FRAME_DATA).size(), blocks + 1);
    }
}

// A receiver in quick mode says RECEIVER_READY right behind the two
// FRAME_EOF_ACK of every file it completes, in one write. A quick sender
// that found it there, before its own offer went out, announces the file
// after a completed one without offering it. RECEIVER_READY anywhere else
// (a stray byte, an answer), or a sender without quick mode, still offers.
TEST_F(SenderTest, AReceiverReadyBehindItsEndIsNotOfferedTheNextFile) {
    struct {
        const char* what;
        bool quick;
        bool behind_end;  // RECEIVER_READY twice right behind FRAME_EOF_ACK twice
        bool ready_alone; // RECEIVER_READY twice on its own after the end
        bool offers_third;
    } const cases[] = {
        {"quick_behind_the_end", true, true, false, false},
        {"quick_ready_alone", true, false, true, true},
        {"quick_no_ready", true, false, false, true},
        {"plain_behind_the_end", false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        prog.far_end = {};
        prog.session.quick = c.quick;
        prog.session.connect_rate = 115200;
        rx.answer_start = false;
        std::vector<long> offers;
        rx.intercept = [&](const WireEvent& ev) {
            if (!ev.is_frame && ev.byte == SENDER_READY) {
                // A plain receiver's answer to the offer.
                if (++offers.back() == 2) port->inject(Bytes{RECEIVER_READY, RECEIVER_READY});
            }
            if (ev.is_frame && ev.head.type == FRAME_FCB) rx.reply_frame(FRAME_RESTART, 0);
            if (ev.is_frame && ev.head.type == FRAME_EOF) {
                Bytes end = frame_bytes(FRAME_EOF_ACK);
                const Bytes copy = frame_bytes(FRAME_EOF_ACK);
                end.insert(end.end(), copy.begin(), copy.end());
                if (c.behind_end) end.insert(end.end(), {RECEIVER_READY, RECEIVER_READY});
                if (c.ready_alone) end.insert(end.end(), {0x55, RECEIVER_READY, RECEIVER_READY});
                rx.reply(end);
            }
            return false;
        };
        const std::size_t before = heard(FRAME_DATA).size();
        for (const char* name : {"A.DAT", "B.DAT", "C.DAT"}) {
            make_file(name, 1200);  // one block, fitted or not
            offers.push_back(0);
            EXPECT_EQ(send(name), 1);
        }
        EXPECT_EQ(heard(FRAME_DATA).size(), before + 3);
        EXPECT_GE(offers[0], 2);
        EXPECT_GE(offers[1], 2);
        EXPECT_EQ(offers[2] > 0, c.offers_third) << offers[2];
        rx.intercept = nullptr;
        qtrak::flush_rx(*current_port());
    }
}

// A receiver sends FRAME_EOF_ACK twice; after a file announced without an
// offer the second copy may come in while the next header's answer is
// hunted. No receiver answers a header with it: quick mode hunts on past
// it instead of sending the header again.
TEST_F(SenderTest, ALateEndOfTheFileBeforeIsNoAnswerToTheHeader) {
    struct {
        const char* what;
        bool quick;
        std::size_t headers;
    } const cases[] = {
        {"plain", false, 2},
        {"quick", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        prog.session.quick = c.quick;
        prog.session.connect_rate = 115200;
        make_file("A.DAT", 300);
        const std::size_t before = heard(FRAME_FCB).size();
        rx.answer_header = [&](const auto&, int attempt) {
            if (attempt == 1) rx.reply_frame(FRAME_EOF_ACK);
            return Answer{Reply::Restart, 0};
        };
        EXPECT_EQ(send("A.DAT"), 1);
        EXPECT_EQ(heard(FRAME_FCB).size(), before + c.headers);
        EXPECT_TRUE(rx.files().back().complete);
    }
}

TEST_F(SenderTest, SilentAnswersGiveFourHeadersAtTheHuntPeriodThenResultZero) {
    make_file("A.DAT", 10);
    rx.answer_header = [](const auto&, int) { return Answer{Reply::Silent}; };
    const std::int64_t t0 = clock.ticks();
    EXPECT_EQ(send("A.DAT"), 0);
    auto fcbs = heard(FRAME_FCB);
    ASSERT_EQ(fcbs.size(), 4u);
    // 50 to settle, then two 2-second reads (each one idle look and 200):
    // the second starts before the 400-hundredth deadline and runs whole.
    for (std::size_t i = 1; i < fcbs.size(); ++i) EXPECT_EQ(fcbs[i].t - fcbs[i - 1].t, 452);
    EXPECT_EQ(clock.ticks() - fcbs[3].t, 452);
    EXPECT_EQ(fcbs[0].t - t0, ANNOUNCE_PAUSE_HSEC);  // the pause; flush_rx does not wait
}

struct DrainCase {
    const char* name;
    bool has_tx_pending;
    bool waits;
};

void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

class SenderHeaderDrainTest : public SenderTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(SenderHeaderDrainTest, AnswerIsAwaitedOnlyOnceTheHeaderHasLeftThePort) {
    const DrainCase& c = GetParam();
    port->line_rate = 1;  // the header takes a visible time to go out
    port->has_tx_pending = c.has_tx_pending;
    make_file("A.DAT", 10);
    rx.answer_header = [](const auto&, int) { return Answer{Reply::Silent}; };
    EXPECT_EQ(send("A.DAT"), 0);
    auto fcbs = heard(FRAME_FCB);
    ASSERT_EQ(fcbs.size(), 4u);
    const std::int64_t on_line = 1 + static_cast<std::int64_t>(FRAME_HEAD_SIZE) + fcbs[0].head.length;
    // Without tx_pending there is nothing to wait on, and nothing hangs.
    EXPECT_EQ(fcbs[1].t - fcbs[0].t, (c.waits ? on_line : 0) + 452);
}

INSTANTIATE_TEST_SUITE_P(Ports, SenderHeaderDrainTest,
                         ::testing::Values(DrainCase{"WithTxPending", true, true},
                                           DrainCase{"WithoutTxPending", false, false}),
                         [](const auto& p) { return std::string(p.param.name); });

struct BadAnswerCase {
    const char* name;
    Bytes answer;
};

void PrintTo(const BadAnswerCase& c, std::ostream* os) { *os << c.name; }

class SenderBadAnswerTest : public SenderTest, public ::testing::WithParamInterface<BadAnswerCase> {};

TEST_P(SenderBadAnswerTest, IsNoValidAnswerSoFourHeadersThenResultZero) {
    make_file("A.DAT", 10);
    const Bytes answer = GetParam().answer;
    rx.intercept = [&](const WireEvent& ev) {
        if (!ev.is_frame || ev.head.type != FRAME_FCB) return false;
        rx.reply(answer);
        return true;
    };
    EXPECT_EQ(send("A.DAT"), 0);
    auto fcbs = heard(FRAME_FCB);
    ASSERT_EQ(fcbs.size(), 4u);
    for (const auto& f : fcbs) EXPECT_EQ(f.block, fcbs[0].block) << "the same header each time";
    EXPECT_TRUE(heard(FRAME_DATA).empty());
    EXPECT_TRUE(heard(FRAME_EOF).empty());
    EXPECT_EQ(count_of(screen_text(), "Restart At"), 0);
}

FrameHead head_with_magic(std::uint16_t type, std::uint16_t magic) {
    FrameHead h = make_head(type);
    h.magic = magic;
    return h;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SenderBadAnswerTest,
    ::testing::Values(
        BadAnswerCase{"FcbNak", frame_bytes(FRAME_FCB_NAK)},
        BadAnswerCase{"UnknownType", frame_bytes(make_head(9))},
        BadAnswerCase{"EofAckOutOfPlace", frame_bytes(FRAME_EOF_ACK)},
        BadAnswerCase{"WrongMagic", frame_bytes(head_with_magic(FRAME_RESTART, 3), {}, true)},
        BadAnswerCase{"StrayBytes", Bytes{0x43, 0x99, 0x02}},
        BadAnswerCase{"NegativeRestart", frame_bytes(FRAME_RESTART, -1)},
        BadAnswerCase{"RestartPastTheEnd", frame_bytes(FRAME_RESTART, 11)}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SenderTest, FourthHeaderAttemptMayStillBeAccepted) {
    const std::string content = make_file("A.DAT", 100);
    rx.answer_header = [](const auto&, int attempt) {
        return attempt < 4 ? Answer{Reply::Nak} : Answer{Reply::Restart, 0};
    };
    EXPECT_EQ(send("A.DAT"), 1);
    EXPECT_EQ(heard(FRAME_FCB).size(), 4u);
    ASSERT_EQ(rx.files().size(), 1u);
    EXPECT_EQ(as_string(rx.files()[0].data), content);
}

TEST_F(SenderTest, SkipReturnsOneAndNothingMoreIsSentOrShown) {
    make_file("A.DAT", 100);
    rx.answer_header = [](const auto&, int) { return Answer{Reply::Skip}; };
    EXPECT_EQ(send("A.DAT"), 1);
    const std::size_t after = rx.heard().size();
    clock.advance(1000);
    EXPECT_EQ(rx.heard().size(), after);
    EXPECT_EQ(frames_of(rx.events()).size(), 1u) << "only the header";
    // The session's note of the ending is all that follows the header.
    EXPECT_EQ(screen_text(),
              "Waiting For Start\rSending A.DAT, Size 100\nA.DAT: skipped by the receiver\n");
    EXPECT_EQ(s().error_level, ExitCode::nothing_transferred);
    EXPECT_EQ(s().files_done, 0);
}

// ---- receiver gives up: in the announcement, the stream, the final wait --

struct AbortCase {
    const char* name;
    int phase;  // 0 announcement, 1 stream, 2 final wait
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class SenderAbortTest : public SenderTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(SenderAbortTest, AbortFromTheReceiverDiscardsOutputAndReturnsZero) {
    const int phase = GetParam().phase;
    port->line_rate = 40;  // a queue that the abort must throw away
    make_file("A.DAT", phase == 1 ? 5 * BLOCK_SIZE : 100);
    std::int64_t abort_at = -1;
    if (phase == 0) rx.answer_header = [](const auto&, int) { return Answer{Reply::Abort}; };
    rx.intercept = [&](const WireEvent& ev) {
        const bool trigger = ev.is_frame && abort_at < 0 &&
                             ((phase == 0 && ev.head.type == FRAME_FCB) ||
                              (phase == 1 && ev.head.type == FRAME_DATA) ||
                              (phase == 2 && ev.head.type == FRAME_EOF));
        if (trigger) abort_at = clock.ticks();
        if (trigger && phase != 0) {
            rx.reply_frame(FRAME_ABORT);
            rx.reply_frame(FRAME_ABORT);
            return true;
        }
        return false;
    };
    EXPECT_EQ(send("A.DAT"), 0);
    ASSERT_GE(abort_at, 0);
    EXPECT_GE(last_call("clear_tx"), abort_at) << "queued output discarded after the abort";
    EXPECT_EQ(port->tx_queued(), 0u);
    if (phase == 1) {
        EXPECT_GT(port->discarded_tx(), 0);
    }
    const std::size_t after = rx.heard().size();
    clock.advance(1000);
    EXPECT_EQ(rx.heard().size(), after) << "nothing more after the abort";
    EXPECT_TRUE(heard(FRAME_ABORT).empty()) << "the sender sends no abort of its own";
    EXPECT_EQ(s().error_level, ExitCode::nothing_transferred);
}

INSTANTIATE_TEST_SUITE_P(Phases, SenderAbortTest,
                         ::testing::Values(AbortCase{"Announcement", 0}, AbortCase{"Stream", 1},
                                           AbortCase{"FinalWait", 2}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- the stream ------------------------------------------------------------

struct SizeCase {
    std::size_t size;
    std::vector<std::uint16_t> blocks;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class SenderSizeTest : public SenderTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SenderSizeTest, FileGoesOutInWholeBlocksThenOneEof) {
    const SizeCase& c = GetParam();
    const std::string content = make_file("A.DAT", c.size);
    EXPECT_EQ(send("A.DAT"), 1);
    auto data = heard(FRAME_DATA);
    ASSERT_EQ(data.size(), c.blocks.size());
    std::int32_t offset = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(data[i].head.offset, offset);
        EXPECT_EQ(data[i].head.length, c.blocks[i]);
        EXPECT_EQ(data[i].head.crc, crc16(data[i].block.data(), data[i].head.length));
        offset += data[i].head.length;
    }
    auto eofs = heard(FRAME_EOF);
    ASSERT_EQ(eofs.size(), 1u);
    EXPECT_EQ(eofs[0].head.offset, static_cast<std::int32_t>(c.size));
    ASSERT_EQ(rx.files().size(), 1u);
    EXPECT_TRUE(rx.files()[0].complete);
    EXPECT_EQ(as_string(rx.files()[0].data), content);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SenderSizeTest,
                         ::testing::Values(SizeCase{0, {}}, SizeCase{1, {1}},
                                           SizeCase{8192, {8192}}, SizeCase{8193, {8192, 1}},
                                           SizeCase{16384, {8192, 8192}},
                                           SizeCase{20000, {8192, 8192, 3616}}),
                         [](const auto& p) { return "Bytes" + std::to_string(p.param.size); });

TEST_F(SenderTest, WholeTransferShowsItsMessagesInOrder) {
    make_file("A.DAT", 20000);
    EXPECT_EQ(send("A.DAT"), 1);
    // Done within a second, which counts as one: the CPS figure is the size.
    EXPECT_EQ(screen_text(),
              "Waiting For Start\rSending A.DAT, Size 20000\n"
              "Offset 8192    \rOffset 16384   \rOffset 20000   \r"
              "\rEnd Of Transfer,  20000 CPS\n"
              "A.DAT: completed\n");
}

struct RestartCase {
    std::int32_t offset;
    const char* message;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << "at " << c.offset; }

class SenderStartOffsetTest : public SenderTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(SenderStartOffsetTest, StreamBeginsAtTheAcceptedOffset) {
    const RestartCase& c = GetParam();
    const std::string content = make_file("A.DAT", 20000);
    rx.answer_header = [&](const auto&, int) { return Answer{Reply::Restart, c.offset}; };
    EXPECT_EQ(send("A.DAT"), 1);
    auto data = heard(FRAME_DATA);
    if (c.offset < 20000) {
        ASSERT_FALSE(data.empty());
        EXPECT_EQ(data[0].head.offset, c.offset);
    } else {
        EXPECT_TRUE(data.empty()) << "accepted at the size: only FRAME_EOF";
    }
    EXPECT_EQ(count_of(screen_text(), "Restart At Offset"), c.offset > 0 ? 1 : 0);
    EXPECT_NE(screen_text().find(c.message), std::string::npos) << screen_text();
    EXPECT_EQ(as_string(rx.files()[0].data), content.substr(static_cast<std::size_t>(c.offset)));
}

INSTANTIATE_TEST_SUITE_P(Offsets, SenderStartOffsetTest,
                         ::testing::Values(RestartCase{0, "Size 20000\nOffset 8192    \r"},
                                           RestartCase{5000, "Restart At Offset 5000\nOffset 13192   \r"},
                                           RestartCase{20000, "Restart At Offset 20000\n\rEnd Of"}),
                         [](const auto& p) { return "At" + std::to_string(p.param.offset); });

TEST_F(SenderTest, ResumedFileIsCountedAtItsWholeSize) {
    s().tran_log_path = dir.file("TRAN1.Log");
    make_file("RESUME.DAT", 100000);
    rx.answer_header = [](const auto&, int) { return Answer{Reply::Restart, 99000}; };
    EXPECT_EQ(send("RESUME.DAT"), 1);
    // Under a second on the line: one second, so the figure is the size,
    // not the 1000 bytes that actually went.
    EXPECT_NE(screen_text().find("\rEnd Of Transfer,  100000 CPS\n"), std::string::npos);
    EXPECT_EQ(dir.read("qTRAK.LOG"), "S RESUME.DAT   100000   Bytes at 100000 CPS\r\n");
    EXPECT_EQ(dir.read("TRAN1.Log"), "RESUME.DAT\r\n");
    EXPECT_EQ(s().error_level, ExitCode::transferred);
    EXPECT_EQ(s().files_done, 1);
    EXPECT_EQ(s().sending, 1);
    EXPECT_EQ(s().current_file, "RESUME.DAT");
}

TEST_F(SenderTest, RestartInTheStreamDiscardsTheQueueAndResendsFromTheOffset) {
    port->line_rate = 40;
    const std::string content = make_file("A.DAT", 6 * BLOCK_SIZE);
    std::int64_t restart_at = -1;
    rx.intercept = [&](const WireEvent& ev) {
        // The receiver finds the second block damaged.
        if (ev.is_frame && ev.head.type == FRAME_DATA && ev.head.offset == 8192 && restart_at < 0) {
            restart_at = clock.ticks();
            rx.reply_frame(FRAME_RESTART, 8192);
            return true;
        }
        return false;
    };
    EXPECT_EQ(send("A.DAT"), 1);
    ASSERT_GE(restart_at, 0);
    EXPECT_GT(port->discarded_tx(), 0) << "the stale stream must not go out";
    EXPECT_EQ(count_of(screen_text(), "Data Stream Error At 8192\n"), 1);
    bool resent = false;
    for (const auto& f : heard(FRAME_DATA)) {
        if (f.t > restart_at && f.head.offset == 8192) resent = true;
    }
    EXPECT_TRUE(resent);
    ASSERT_EQ(rx.files().size(), 1u);
    EXPECT_TRUE(rx.files()[0].complete);
    EXPECT_EQ(as_string(rx.files()[0].data), content);
    EXPECT_EQ(heard(FRAME_EOF).size(), 1u);
}

// Against a receiver shown quick the blocks start at 1305 bytes; a tail
// shorter than half of that goes with the block before it, so a small
// file is one frame. Without quick mode the blocks stay whole.
TEST_F(SenderTest, AShortTailGoesWithTheFittedBlockBeforeIt) {
    struct {
        const char* what;
        bool quick;
        std::size_t size;
        std::vector<std::int32_t> lengths;
    } const cases[] = {
        {"fitted", true, 1305, {1305}},
        {"tail_under_half", true, 1957, {1957}},
        {"tail_over_half", true, 1958, {1305, 653}},
        {"plain", false, 9000, {8192, 808}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        prog.far_end = {};
        prog.far_end.quick = c.quick;
        prog.session.quick = c.quick;
        prog.session.connect_rate = 38400;
        const std::size_t before = heard(FRAME_DATA).size();
        const std::string name = std::string("T") + std::to_string(&c - cases) + ".DAT";
        make_file(name, c.size);
        EXPECT_EQ(send(name), 1);
        const auto data = heard(FRAME_DATA);
        std::vector<std::int32_t> lengths;
        for (std::size_t i = before; i < data.size(); ++i) lengths.push_back(data[i].head.length);
        EXPECT_EQ(lengths, c.lengths);
    }
}

// A request is seen before another block goes to the port, whether the
// next frame fits at once (the sender looks after the block) or must wait
// for room (the wait watches the line, and no look is asked of the port
// besides: a look per block costs a read a block on a host port).
struct LookCase {
    const char* name;
    bool quick;
    std::int32_t line_rate;  // 0: room at once
};

void PrintTo(const LookCase& c, std::ostream* os) { *os << c.name; }

class SenderLookTest : public SenderTest, public ::testing::WithParamInterface<LookCase> {};

TEST_P(SenderLookTest, ARequestIsSeenBeforeAnotherBlockGoesOut) {
    const LookCase& c = GetParam();
    port->line_rate = c.line_rate;
    if (c.quick) {
        prog.session.quick = true;
        prog.session.connect_rate = 38400;
    }
    constexpr int BLOCKS = 12;
    const std::string content = make_file("A.DAT", BLOCKS * BLOCK_SIZE);
    std::int64_t asked_at = -1;
    std::size_t calls_then = 0;
    rx.intercept = [&](const WireEvent& ev) {
        if (ev.is_frame && ev.head.type == FRAME_DATA && ev.head.offset == 6 * BLOCK_SIZE && asked_at < 0) {
            asked_at = clock.ticks();
            calls_then = port->calls().size();
            rx.reply_frame(FRAME_RESTART, 5 * BLOCK_SIZE);
            return true;
        }
        return false;
    };
    EXPECT_EQ(send("A.DAT"), 1);
    ASSERT_GE(asked_at, 0);
    const auto& calls = port->calls();
    // Where the line takes bytes at once, the block that drew the request
    // is still in its write when the request comes.
    bool cleared = false;
    int blocks = 0;
    for (std::size_t i = calls_then; i < calls.size() && !cleared; ++i) {
        cleared = calls[i].op == "clear_tx" || calls[i].op == "clear_tx_but";
        if (!cleared && calls[i].op == "write_buffer" && calls[i].arg > static_cast<long>(FRAME_BARE_SIZE)) ++blocks;
    }
    EXPECT_TRUE(cleared);
    EXPECT_LE(blocks, c.line_rate == 0 ? 1 : 0) << "a block went to the port before the request was seen";
    ASSERT_EQ(rx.files().size(), 1u);
    EXPECT_EQ(as_string(rx.files()[0].data), content);
    // Blocks that wait for room are not each followed by a look.
    // Six blocks went out before the request, all but the first two
    // waiting for room: those are not each followed by a look.
    if (c.line_rate > 0) {
        long looks = 0;
        bool streaming = false;
        for (std::size_t i = 0; i < calls_then; ++i) {
            streaming = streaming || calls[i].op == "tx_free";
            if (streaming && calls[i].op == "rx_ready") ++looks;
        }
        EXPECT_LE(looks, 3);
    }
}

INSTANTIATE_TEST_SUITE_P(Looks, SenderLookTest,
                         ::testing::Values(LookCase{"PlainWithRoom", false, 0}, LookCase{"QuickWithRoom", true, 0},
                                           LookCase{"PlainWaitingForRoom", false, 40},
                                           LookCase{"QuickWaitingForRoom", true, 40}),
                         [](const auto& p) { return std::string(p.param.name); });

// A request that comes while a frame is half out. Quick mode lets that
// frame finish when it is the one asked for: the receiver reads its block,
// and from a cut frame would take the filler and the next frame for it, a
// damaged block that draws one more request. A frame elsewhere is passed
// over unread, and is cut as plain mode cuts every one.
struct HalfOutCase {
    const char* name;
    bool quick;
    std::int32_t half_out;  // the frame on its way when the request comes
    // Found whole by a reader that takes a head's length of bytes after
    // the head, as a receiver does at its position.
    bool whole;
};

void PrintTo(const HalfOutCase& c, std::ostream* os) { *os << c.name; }

class SenderHalfOutTest : public SenderTest, public ::testing::WithParamInterface<HalfOutCase> {};

TEST_P(SenderHalfOutTest, OnlyTheFrameAskedForFinishesAndOnlyInQuickMode) {
    const HalfOutCase& c = GetParam();
    port->line_rate = 40;  // a block takes about 2 s
    if (c.quick) {
        prog.session.quick = true;
        prog.session.connect_rate = 38400;
    }
    make_file("A.DAT", 2 * BLOCK_SIZE);
    bool asked = false;
    rx.intercept = [&](const WireEvent& ev) {
        if (!ev.is_frame || ev.head.type != FRAME_FCB || asked) return false;
        asked = true;
        // The header is answered as always; once about half of the frame
        // is out, the start is asked for again.
        std::uint8_t request[FRAME_BARE_SIZE];
        encode_bare_frame(make_head(FRAME_RESTART, 0), request);
        const std::int64_t frame_hsec = static_cast<std::int64_t>(FRAME_BARE_SIZE + BLOCK_SIZE) / port->line_rate;
        port->inject_after(frame_hsec * c.half_out / static_cast<std::int64_t>(BLOCK_SIZE) + frame_hsec / 2,
                           Bytes(request, request + FRAME_BARE_SIZE));
        return false;
    };
    send("A.DAT");
    ASSERT_TRUE(asked);
    EXPECT_EQ(count_of(screen_text(), "Data Stream Error At 0\n"), 1);
    const auto frames = frames_of_type(parse_wire(port->wire()), FRAME_DATA);
    const auto first = std::find_if(frames.begin(), frames.end(),
                                    [&](const WireEvent& f) { return f.head.offset == c.half_out; });
    ASSERT_NE(first, frames.end());
    const bool whole = first->block.size() == first->head.length &&
                       crc16(first->block.data(), first->head.length) == first->head.crc;
    EXPECT_EQ(whole, c.whole);
}

INSTANTIATE_TEST_SUITE_P(HalfOut, SenderHalfOutTest,
                         ::testing::Values(HalfOutCase{"PlainCutsIt", false, 0, false},
                                           HalfOutCase{"QuickLetsItFinish", true, 0, true},
                                           HalfOutCase{"QuickCutsOneNotAskedFor", true, BLOCK_SIZE, false}),
                         [](const auto& p) { return std::string(p.param.name); });

class SenderFinalRestartTest : public SenderTest,
                               public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(SenderFinalRestartTest, RestartInTheFinalWaitResendsThenSendsANewEof) {
    const std::int32_t offset = GetParam();
    const std::string content = make_file("A.DAT", 20000);
    int eofs_seen = 0;
    rx.intercept = [&](const WireEvent& ev) {
        if (ev.is_frame && ev.head.type == FRAME_EOF && ++eofs_seen == 1) {
            rx.reply_frame(FRAME_RESTART, offset);
            return true;  // asks again as if the tail were missing
        }
        return false;
    };
    EXPECT_EQ(send("A.DAT"), 1);
    auto eofs = heard(FRAME_EOF);
    ASSERT_EQ(eofs.size(), 2u);
    std::vector<std::int32_t> resent;
    for (const auto& f : heard(FRAME_DATA)) {
        if (f.t > eofs[0].t) resent.push_back(f.head.offset);
    }
    std::vector<std::int32_t> expected;
    for (std::int32_t o = offset; o < 20000; o += 8192) expected.push_back(o);
    EXPECT_EQ(resent, expected);
    EXPECT_EQ(count_of(screen_text(), "Data Stream Error At " + std::to_string(offset) + "\n"), 1);
    EXPECT_TRUE(rx.files()[0].complete);
    EXPECT_EQ(s().error_level, ExitCode::transferred);
}

INSTANTIATE_TEST_SUITE_P(Offsets, SenderFinalRestartTest, ::testing::Values(0, 8192, 20000),
                         [](const auto& p) { return "To" + std::to_string(p.param); });

// Quick mode: the receiver asks again after the whole file went out (the
// request of a stale end), and says it holds the whole file before the
// restart's pause is over. No block of the file goes out again: a receiver
// without quick mode would read it in its wait for the next file.
TEST_F(SenderTest, QuickModeTakesAnEndThatCameDuringTheRestartPauseBeforeAnyBlock) {
    prog.session.quick = true;
    const std::string content = make_file("A.DAT", 20000);
    std::int64_t asked_at = -1;
    rx.intercept = [&](const WireEvent& ev) {
        if (ev.is_frame && ev.head.type == FRAME_EOF && asked_at < 0) {
            asked_at = clock.ticks();
            Bytes answer = frame_bytes(FRAME_RESTART, 8192);
            for (int i = 0; i < 2; ++i) {
                const Bytes ack = frame_bytes(FRAME_EOF_ACK);
                answer.insert(answer.end(), ack.begin(), ack.end());
            }
            rx.reply(answer);
            return true;
        }
        return false;
    };
    EXPECT_EQ(send("A.DAT"), 1);
    ASSERT_GE(asked_at, 0);
    for (const auto& f : heard(FRAME_DATA)) EXPECT_LE(f.t, asked_at) << "block at " << f.head.offset;
    ASSERT_EQ(rx.files().size(), 1u);
    EXPECT_EQ(as_string(rx.files()[0].data), content);
    EXPECT_EQ(count_of(screen_text(), "End Of Transfer"), 1);
}

struct IgnoredCase {
    const char* name;
    bool final_wait;
    Bytes frame;
};

void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << c.name; }

class SenderIgnoredFrameTest : public SenderTest,
                               public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(SenderIgnoredFrameTest, OutOfRangeRestartOrUnknownFrameIsIgnored) {
    const IgnoredCase& c = GetParam();
    const std::string content = make_file("A.DAT", 20000);
    bool sent = false;
    rx.intercept = [&](const WireEvent& ev) {
        const std::uint16_t at = c.final_wait ? FRAME_EOF : FRAME_DATA;
        if (ev.is_frame && ev.head.type == at && !sent) {
            sent = true;
            rx.reply(c.frame);
        }
        return false;
    };
    EXPECT_EQ(send("A.DAT"), 1);
    ASSERT_TRUE(sent);
    EXPECT_EQ(count_of(screen_text(), "Data Stream Error"), 0);
    EXPECT_EQ(heard(FRAME_DATA).size(), 3u) << "nothing sent again";
    EXPECT_EQ(heard(FRAME_EOF).size(), 1u);
    EXPECT_EQ(as_string(rx.files()[0].data), content);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SenderIgnoredFrameTest,
    ::testing::Values(IgnoredCase{"NegativeInStream", false, frame_bytes(FRAME_RESTART, -8192)},
                      IgnoredCase{"PastEndInStream", false, frame_bytes(FRAME_RESTART, 20001)},
                      IgnoredCase{"UnknownInStream", false, frame_bytes(FRAME_FCB_NAK)},
                      IgnoredCase{"NegativeInFinalWait", true, frame_bytes(FRAME_RESTART, -1)},
                      IgnoredCase{"PastEndInFinalWait", true,
                                  frame_bytes(FRAME_RESTART, 0x7FFFFFFF)},
                      IgnoredCase{"SkipInFinalWait", true, frame_bytes(FRAME_SKIP)}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- the final wait's ninety seconds --------------------------------------

class SenderFinalDeadlineTest : public SenderTest,
                                public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(SenderFinalDeadlineTest, SessionEndsNinetySecondsAfterTheLastEof) {
    const std::int32_t restart = GetParam();  // -1: no restart
    make_file("A.DAT", 20000);
    rx.ack_eof = false;
    int eofs_seen = 0;
    rx.intercept = [&](const WireEvent& ev) {
        if (ev.is_frame && ev.head.type == FRAME_EOF && ++eofs_seen == 1 && restart >= 0) {
            port->inject_after(2000, frame_bytes(FRAME_RESTART, restart));
        }
        return false;
    };
    EXPECT_EQ(send("A.DAT"), 0);
    EXPECT_EQ(end_session(), ExitCode::nothing_transferred);
    auto eofs = heard(FRAME_EOF);
    ASSERT_EQ(eofs.size(), restart >= 0 ? 2u : 1u);
    if (restart == 20000) {
        EXPECT_EQ(eofs[1].t - eofs[0].t, 2000 + RESTART_PAUSE_HSEC);
    }
    // The final deadline, then the session end's pause before it closes.
    EXPECT_EQ(clock.ticks() - eofs.back().t, FINAL_WAIT_HSEC + CLOSE_PAUSE_HSEC);
}

INSTANTIATE_TEST_SUITE_P(Restarts, SenderFinalDeadlineTest, ::testing::Values(-1, 8192, 20000),
                         [](const auto& p) {
                             return p.param < 0 ? std::string("None")
                                                : "To" + std::to_string(p.param);
                         });

// Behind a relay that takes the whole file at once (a board's socket), the
// far end still gets it at the line's pace: the final wait starts when the
// file could have crossed the line at /B, so a confirmation that comes
// that much later is still taken; without /B, or past that time plus the
// final wait, the sender gives up as before.
constexpr std::size_t RELAY_SIZE = 60'000;
// The file in eight frames, and FRAME_EOF, at 9600 bit/s.
constexpr std::int32_t CROSSING_HSEC =
    static_cast<std::int32_t>((RELAY_SIZE + 9 * FRAME_BARE_SIZE) * 10 * 100 / 9600);

struct RelayCase {
    const char* what;
    std::int32_t connect_rate;
    std::int32_t ack_after_hsec;  // after FRAME_EOF went to the port; -1: never
    bool completed;
    std::int32_t ends_after_hsec;  // after FRAME_EOF, when not completed
};

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.what; }

class SenderRelayTest : public SenderTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(SenderRelayTest, FinalWaitStartsWhenTheFileCouldHaveCrossedTheLine) {
    const RelayCase& c = GetParam();
    s().connect_rate = c.connect_rate;
    make_file("RELAY.DAT", RELAY_SIZE);
    rx.ack_eof = false;
    std::int64_t eof_at = -1;
    rx.intercept = [&](const WireEvent& ev) {
        if (ev.is_frame && ev.head.type == FRAME_EOF && eof_at < 0) {
            eof_at = ev.t;
            if (c.ack_after_hsec >= 0) {
                port->inject_after(c.ack_after_hsec, frame_bytes(FRAME_EOF_ACK, 0));
            }
        }
        return false;
    };
    const int result = send("RELAY.DAT");
    if (c.completed) {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(s().error_level, ExitCode::transferred);
    } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(end_session(), ExitCode::nothing_transferred);
        // Give or take the hundredth the stream took to hand the file over.
        EXPECT_NEAR(static_cast<double>(clock.ticks() - eof_at),
                    c.ends_after_hsec + CLOSE_PAUSE_HSEC, 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Relay, SenderRelayTest,
    ::testing::Values(
        RelayCase{"confirmed_as_the_file_arrives", 9600, CROSSING_HSEC + 500, true, 0},
        RelayCase{"confirmed_near_the_end_of_the_longer_wait", 9600,
                  CROSSING_HSEC + FINAL_WAIT_HSEC - 100, true, 0},
        RelayCase{"never_confirmed_given_up_after_the_crossing_and_the_wait", 9600, -1, false,
                  CROSSING_HSEC + FINAL_WAIT_HSEC},
        RelayCase{"a_late_confirmation_within_the_crossing_and_the_wait", 9600,
                  FINAL_WAIT_HSEC + 500, true, 0},
        RelayCase{"no_rate_the_wait_starts_at_once", 0, FINAL_WAIT_HSEC + 500, false,
                  FINAL_WAIT_HSEC}),
    [](const auto& p) { return std::string(p.param.what); });

// ---- keys and the carrier end the session ----------------------------------

struct EndCase {
    const char* name;
    bool final_wait;
    int key;  // -1: the carrier drops instead
    long aborts;
    bool message;
    std::size_t keys_left;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SenderEndTest : public SenderTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SenderEndTest, EndsTheSessionAsTheTableSays) {
    const EndCase& c = GetParam();
    make_file("A.DAT", 5 * BLOCK_SIZE);
    rx.ack_eof = false;
    bool done = false;
    rx.intercept = [&](const WireEvent& ev) {
        const std::uint16_t at = c.final_wait ? FRAME_EOF : FRAME_DATA;
        if (ev.is_frame && ev.head.type == at && !done) {
            done = true;
            if (c.key >= 0) {
                keyboard.press(c.key);
            } else {
                port->hang_up();
            }
        }
        return false;
    };
    EXPECT_EQ(send("A.DAT"), 0) << "the session must end";
    EXPECT_EQ(end_session(), ExitCode::nothing_transferred) << "error_level untouched";
    EXPECT_EQ(static_cast<long>(heard(FRAME_ABORT).size()), c.aborts);
    EXPECT_EQ(count_of(screen_text(), "Received Abort Request From The Keyboard\n"), c.message ? 1 : 0);
    EXPECT_EQ(keyboard.queued(), c.keys_left);
    EXPECT_EQ(current_port(), nullptr) << "closed by the session end";
    EXPECT_TRUE(port->closed());
    if (!c.final_wait) {
        EXPECT_TRUE(heard(FRAME_EOF).empty());
    }
    EXPECT_EQ(count_of(screen_text(), "End Of Transfer"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SenderEndTest,
    ::testing::Values(EndCase{"EscInStream", false, KEY_ESC, 2, true, 0},
                      EndCase{"OtherKeyInStream", false, 'x', 0, false, 0},
                      EndCase{"CarrierLostInStream", false, -1, 0, false, 0},
                      EndCase{"EscInFinalWaitIsLeftUnread", true, KEY_ESC, 0, false, 1},
                      EndCase{"OtherKeyInFinalWaitIsLeftUnread", true, 'x', 0, false, 1},
                      EndCase{"CarrierLostInFinalWait", true, -1, 0, false, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- stop signals ---------------------------------------------------------

enum class Phase { start_wait, announcement, stream, final_wait };

struct StopCase {
    const char* name;
    Phase phase;
    int sig;
    const char* shown;  // the signal's name on the console
    bool carrier_goes;  // the line drops with the signal
    long aborts;        // FRAME_ABORT frames heard after it
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class SenderStopTest : public SenderTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SenderStopTest, EndsTheSessionWithinASecondTellingTheReceiverWhatEscWould) {
    const StopCase& c = GetParam();
    make_file("A.DAT", 5 * BLOCK_SIZE);
    std::int64_t stop_tick = -1;
    const auto stop_now = [&] {
        if (stop_tick >= 0) return;
        stop_tick = clock.ticks();
        set_stop_signal(c.sig);
        if (c.carrier_goes) port->hang_up();
    };
    long headers = 0;
    rx.answer_start = c.phase != Phase::start_wait;
    rx.ack_eof = false;
    if (c.phase == Phase::announcement) rx.answer_header = [](const auto&, int) { return Answer{Reply::Silent}; };
    rx.intercept = [&](const WireEvent& ev) {
        if (!ev.is_frame) {
            // Inside the first one-second wait for the answer.
            if (c.phase == Phase::start_wait && ev.byte == SENDER_READY && stop_tick < 0) {
                stop_tick = clock.ticks() + 50;
                signal_at(stop_tick, c.sig);
            }
            return false;
        }
        if (ev.head.type == FRAME_FCB) ++headers;
        if ((c.phase == Phase::announcement && ev.head.type == FRAME_FCB) ||
            (c.phase == Phase::stream && ev.head.type == FRAME_DATA && ev.head.offset == BLOCK_SIZE) ||
            (c.phase == Phase::final_wait && ev.head.type == FRAME_EOF)) {
            stop_now();
        }
        return false;
    };
    EXPECT_EQ(send("A.DAT"), 0) << "the session must end";
    ASSERT_GE(stop_tick, 0);
    EXPECT_EQ(end_session(), ExitCode::nothing_transferred) << "error_level as the files left it";
    EXPECT_LE(last_call("close_port") - stop_tick, 100) << "ended more than a second after the stop";

    const std::string text = screen_text();
    EXPECT_EQ(count_of(text, std::string("Received ") + c.shown + " Signal, Ending Transfer\n"), 1)
        << text;
    EXPECT_EQ(count_of(text, "Received Abort Request From The Keyboard"), 0);
    EXPECT_EQ(count_of(text, "End Of Transfer"), 0);
    EXPECT_EQ(static_cast<long>(heard(FRAME_ABORT).size()), c.aborts);
    // Nothing more is offered or announced after the stop.
    if (c.phase == Phase::start_wait) {
        EXPECT_EQ(heard_byte(SENDER_READY), 2);
        EXPECT_EQ(headers, 0);
    }
    if (c.phase == Phase::announcement) {
        EXPECT_EQ(headers, 1);
        EXPECT_TRUE(heard(FRAME_DATA).empty());
    }
    if (c.phase == Phase::stream) {
        EXPECT_TRUE(heard(FRAME_EOF).empty());
    }
    EXPECT_TRUE(port->closed());
}

INSTANTIATE_TEST_SUITE_P(
    Stops, SenderStopTest,
    ::testing::Values(StopCase{"InStartWaitOffersNoMore", Phase::start_wait, SIGTERM, "Terminate", false, 0},
                      StopCase{"InAnnouncementSendsNoFrame", Phase::announcement, SIGINT, "Interrupt", false, 0},
                      StopCase{"InStreamSendsTwoAborts", Phase::stream, SIGQUIT, "Quit", false, 2},
                      StopCase{"InStreamWithoutCarrierSendsNothing", Phase::stream, SIGHUP, "Hangup", true, 0},
                      StopCase{"InFinalWaitSendsNothingAsAKeyWould", Phase::final_wait, SIGTERM,
                               "Terminate", false, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- files that change under the sender ------------------------------------

TEST_F(SenderTest, FileThatShrinksMidStreamIsGivenUpNotStreamedEmpty) {
    make_file("A.DAT", 20000);
    const std::string path = dir.file("A.DAT");
    rx.intercept = [&](const WireEvent& ev) {
        if (ev.is_frame && ev.head.type == FRAME_DATA && ev.head.offset == 0) {
            EXPECT_EQ(::truncate(path.c_str(), 8192), 0);
        }
        return false;
    };
    // A sender that streams empty blocks for ever is stopped only by the
    // line dropping.
    const std::int64_t hang_up_at = clock.ticks() + 10000;
    port->hang_up_at(hang_up_at);
    EXPECT_EQ(send("A.DAT"), 0);
    EXPECT_LT(clock.ticks(), hang_up_at) << "never gave the file up";
    EXPECT_EQ(heard(FRAME_DATA).size(), 1u) << "no empty blocks";
    EXPECT_EQ(heard(FRAME_ABORT).size(), 2u);
    EXPECT_TRUE(heard(FRAME_EOF).empty());
    EXPECT_NE(screen_text().find("File Read Error At 8192\ncan't read " + path +
                                 ": it ended early (shortened while being sent)\n"),
              std::string::npos)
        << screen_text();
    EXPECT_EQ(s().error_level, ExitCode::nothing_transferred);
}

TEST_F(SenderTest, FileThatGrowsMidStreamIsSentAtItsAnnouncedSize) {
    const std::string content = make_file("A.DAT", 10000);
    const std::string path = dir.file("A.DAT");
    rx.intercept = [&](const WireEvent& ev) {
        if (ev.is_frame && ev.head.type == FRAME_DATA && ev.head.offset == 0) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
            const std::string more(9000, 'x');
            EXPECT_EQ(::write(fd, more.data(), more.size()), 9000);
            ::close(fd);
        }
        return false;
    };
    EXPECT_EQ(send("A.DAT"), 1);
    auto data = heard(FRAME_DATA);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[1].head.length, 10000 - 8192);
    EXPECT_EQ(heard(FRAME_EOF).at(0).head.offset, 10000);
    EXPECT_EQ(as_string(rx.files()[0].data), content);
}

// ---- names the header cannot carry -----------------------------------------

TEST_F(SenderTest, WhiteSpaceInANameTravelsAsUnderscores) {
    s().tran_log_path = dir.file("TRAN1.Log");
    const std::string content = make_file("my file\tv2.txt", 5);
    EXPECT_EQ(send("my file\tv2.txt"), 1);
    auto fcbs = heard(FRAME_FCB);
    ASSERT_EQ(fcbs.size(), 1u);
    EXPECT_EQ(as_string(fcbs[0].block).substr(0, 17), "my_file_v2.txt 5 ");
    ASSERT_EQ(rx.files().size(), 1u);
    EXPECT_TRUE(rx.files()[0].header.parsed);
    EXPECT_EQ(rx.files()[0].header.name, "my_file_v2.txt");
    EXPECT_EQ(rx.files()[0].header.size, 5) << "a name with a blank would shift the size";
    EXPECT_EQ(as_string(rx.files()[0].data), content);
    EXPECT_EQ(s().current_file, "my_file_v2.txt");
    EXPECT_NE(screen_text().find("Sending my_file_v2.txt, Size 5\n"), std::string::npos);
    EXPECT_EQ(dir.read("TRAN1.Log"), "my_file_v2.txt\r\n");
    EXPECT_EQ(dir.read("qTRAK.LOG").substr(0, 17), "S my_file_v2.txt ");
}

}  // namespace
}  // namespace qtrak::test
