#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "port/time_release.h"
#include "protocol/timeouts.h"
#include "support/program_fixture.h"
#include "support/wire.h"

namespace qtrak::test {
namespace {

// The CRC exactly as the algorithm is stated, bit by bit, as the reference
// for the table-driven one.
std::uint16_t bitwise_crc16(const std::uint8_t* data, std::size_t n) {
    unsigned crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= unsigned{data[i]} << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
            crc &= 0xFFFF;
        }
    }
    return static_cast<std::uint16_t>(crc);
}

std::uint16_t crc_of(const Bytes& b) { return crc16(b.data(), static_cast<std::uint16_t>(b.size())); }

// ---- crc16 ----------------------------------------------------------------

TEST(Crc16, KnownCheckValues) {
    const struct {
        const char* text;
        std::uint16_t crc;
    } cases[] = {{"123456789", 0x31C3}, {"abc", 0x9DD6}, {"", 0x0000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(crc_of(text_bytes(c.text)), c.crc);
    }
}

TEST(Crc16, CoversOnlyTheFirstNBytes) {
    const Bytes b = text_bytes("abcdef");
    EXPECT_EQ(crc16(b.data(), 3), 0x9DD6);
    EXPECT_EQ(crc16(b.data(), 0), 0);
}

// Every table entry is reached by some single byte; a wrong entry shows here
// whatever random data would have hit.
TEST(Crc16, TableMatchesBitwiseAlgorithmForEverySingleByte) {
    for (unsigned v = 0; v < 256; ++v) {
        const auto b = static_cast<std::uint8_t>(v);
        EXPECT_EQ(crc16(&b, 1), bitwise_crc16(&b, 1)) << "byte " << v;
    }
}

// The CRC steps over several bytes at once, through one table per place in
// the step; every entry of every table is reached by a single byte at its
// place in an otherwise empty block, and by every length of the tail.
TEST(Crc16, TableMatchesBitwiseAlgorithmForEveryByteAtEveryPlace) {
    for (std::size_t length : {8u, 9u, 15u, 16u, 23u}) {
        for (std::size_t place = 0; place < length; ++place) {
            for (unsigned v = 0; v < 256; ++v) {
                Bytes block(length, 0);
                block[place] = static_cast<std::uint8_t>(v);
                ASSERT_EQ(crc_of(block), bitwise_crc16(block.data(), block.size()))
                    << "length " << length << ", byte " << v << " at " << place;
            }
        }
    }
}

TEST(Crc16, TableMatchesBitwiseAlgorithmOnRandomBlocks) {
    std::mt19937 rng(19940615);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t n : {1u, 2u, 13u, 255u, 256u, 257u, 4097u, 8192u}) {
        Bytes block(n);
        for (auto& b : block) b = static_cast<std::uint8_t>(byte(rng));
        EXPECT_EQ(crc_of(block), bitwise_crc16(block.data(), block.size())) << "length " << n;
    }
}

// ---- frame_write: bytes on the wire ---------------------------------------

FrameHead head_of(std::uint16_t type, std::int32_t offset, std::uint16_t length, std::uint16_t crc) {
    FrameHead h;
    h.type = type;
    h.offset = offset;
    h.length = length;
    h.crc = crc;
    h.magic = FRAME_MAGIC;
    return h;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 15 June 1994, 13:45:30 in DOS packed form.
constexpr unsigned README_DATE = ((1994 - 1980) << 9) | (6 << 5) | 15;  // 7375
constexpr unsigned README_TIME = (13 << 11) | (45 << 5) | (30 / 2);      // 28079
static_assert(README_DATE == 7375 && README_TIME == 28079);

struct GoldenCase {
    const char* name;
    FrameHead head;
    Bytes block;  // handed to frame_write (nullptr when empty)
    Bytes wire;   // every byte expected on the line, literally
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

const GoldenCase GOLDEN_CASES[] = {
    {"WorkedExampleDataAbc", head_of(FRAME_DATA, 0, 3, 0x9DD6), text_bytes("abc"),
     {0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0xD6, 0x9D, 0x02, 0x00, 0x61, 0x62,
      0x63}},
    {"EmptyDataBlockIsWellFormed", head_of(FRAME_DATA, 8192, 0, 0), {},
     {0x01, 0x03, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}},
    {"NegativeOffsetTwosComplement", head_of(FRAME_RESTART, -2, 0, 0), {},
     {0x01, 0x02, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}},
    // 0x01 in the offset, in the CRC (0x2501) and in the block: no stuffing.
    {"SohBytesInsideHeadAndBlockUnchanged", head_of(FRAME_DATA, 0x00010101, 3, 0x2501),
     {0x01, 0x00, 0x10},
     {0x01, 0x03, 0x00, 0x01, 0x01, 0x01, 0x00, 0x03, 0x00, 0x01, 0x25, 0x02, 0x00, 0x01, 0x00,
      0x10}},
    // The header text travels without its terminating zero: 27 bytes.
    {"HeaderTextAsFcb", head_of(FRAME_FCB, 0, 27, 0x0AD9), text_bytes("README.TXT 12345 7375 28079"),
     concat({0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1B, 0x00, 0xD9, 0x0A, 0x02, 0x00},
            text_bytes("README.TXT 12345 7375 28079"))},
    // Only FRAME_FCB and FRAME_DATA carry a block, whatever the caller hands
    // in, even with a length in the head.
    {"NoBlockAfterEofHead", head_of(FRAME_EOF, 12345, 3, 0), text_bytes("abc"),
     {0x01, 0x06, 0x00, 0x39, 0x30, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00}},
};

class FrameWriteGolden : public ProgramTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(FrameWriteGolden, WireBytesMatchTheFormat) {
    const GoldenCase& c = GetParam();
    port->line_rate = 0;  // everything reaches the wire at once
    frame_write(c.head, c.block.empty() ? nullptr : c.block.data());
    EXPECT_EQ(port->wire_bytes(), c.wire);
    if (c.head.type == FRAME_FCB || c.head.type == FRAME_DATA) {
        EXPECT_EQ(crc_of(c.block), c.head.crc) << "the case's CRC must be the block's";
    }
    // And the head reads back as it was written.
    ASSERT_GE(c.wire.size(), 1 + FRAME_HEAD_SIZE);
    const FrameHead back = decode_head(c.wire.data() + 1);
    EXPECT_EQ(back.type, c.head.type);
    EXPECT_EQ(back.offset, c.head.offset);
    EXPECT_EQ(back.length, c.head.length);
    EXPECT_EQ(back.crc, c.head.crc);
    EXPECT_EQ(back.magic, c.head.magic);
}

INSTANTIATE_TEST_SUITE_P(Frame, FrameWriteGolden, ::testing::ValuesIn(GOLDEN_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(FrameHead, ReplyHeadHasTypeMagicOffsetAndZerosElsewhere) {
    const FrameHead h = make_head(FRAME_RESTART, 4096);
    EXPECT_EQ(h.type, FRAME_RESTART);
    EXPECT_EQ(h.offset, 4096);
    EXPECT_EQ(h.length, 0);
    EXPECT_EQ(h.crc, 0);
    EXPECT_EQ(h.magic, FRAME_MAGIC);
}

// ---- frame_write: flow control and carrier ----------------------------------

// Ends a test whose code under test would otherwise never stop.
void limit_virtual_time(VirtualClock& clock, std::int64_t span) {
    const std::int64_t until = clock.ticks() + span;
    clock.on_tick([&clock, until] {
        if (clock.ticks() > until) throw std::runtime_error("ran past its time limit");
    });
}

class FrameWriteLine : public ProgramTest {
protected:
    Bytes random_block(std::size_t n) {
        std::mt19937 rng(8192);
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    }
    long bytes_taken_by_write_buffer() const {
        long n = 0;
        for (const auto& c : port->calls()) {
            if (c.op == "write_buffer") n += c.result;
        }
        return n;
    }
};

// A block far larger than the transmit buffer goes out whole and in order:
// every partial write resumes exactly where the last one stopped.
TEST_F(FrameWriteLine, LargeBlockThroughSmallBufferArrivesUnchanged) {
    port->tx_capacity = 64;
    port->line_rate = 8;
    limit_virtual_time(clock, 10'000);
    const Bytes block = random_block(BLOCK_SIZE);
    const FrameHead head = head_of(FRAME_DATA, 0, static_cast<std::uint16_t>(BLOCK_SIZE), crc_of(block));
    frame_write(head, block.data());
    clock.advance(100);  // let the queue empty
    EXPECT_EQ(port->wire_bytes(), frame_bytes(head, block, /*raw_head=*/true));
}

TEST_F(FrameWriteLine, CarrierGoneBeforeTheFrameNeverOffersTheBlock) {
    port->tx_capacity = 4;
    port->line_rate = 1;
    port->hang_up();
    limit_virtual_time(clock, 1'000);
    const Bytes block = random_block(BLOCK_SIZE);
    frame_write(head_of(FRAME_DATA, 0, static_cast<std::uint16_t>(BLOCK_SIZE), crc_of(block)),
                block.data());
    for (const auto& c : port->calls()) {
        EXPECT_FALSE(c.op == "write_buffer" && c.arg == static_cast<long>(BLOCK_SIZE))
            << "block offered at " << c.t << " without a carrier";
    }
    EXPECT_LE(bytes_taken_by_write_buffer(), static_cast<long>(FRAME_HEAD_SIZE));
    EXPECT_TRUE(port->wire().empty());
}

TEST_F(FrameWriteLine, CarrierLostDuringTheBlockStopsWithinAHundredth) {
    port->tx_capacity = 64;
    port->line_rate = 8;
    const std::int64_t lost = clock.ticks() + 100;
    port->hang_up_at(lost);
    limit_virtual_time(clock, 10'000);
    const Bytes block = random_block(BLOCK_SIZE);
    const FrameHead head = head_of(FRAME_DATA, 0, static_cast<std::uint16_t>(BLOCK_SIZE), crc_of(block));
    frame_write(head, block.data());

    std::int64_t last_write = -1;
    for (const auto& c : port->calls()) {
        if (c.op == "write_buffer") last_write = c.t;
    }
    EXPECT_GE(last_write, lost);
    EXPECT_LE(last_write, lost + 1) << "frame_write went on after the carrier was gone";
    EXPECT_LT(bytes_taken_by_write_buffer(), static_cast<long>(FRAME_HEAD_SIZE + BLOCK_SIZE));
    // What did reach the line is an unbroken start of the frame.
    const Bytes full = frame_bytes(head, block, /*raw_head=*/true);
    const Bytes got = port->wire_bytes();
    ASSERT_LT(got.size(), full.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), full.begin()));
}

// A line whose write_buffer takes what a script says, call by call (then
// everything), and that keeps what it took. Carrier is always present.
class ScriptedWritePort final : public SerialPort {
public:
    explicit ScriptedWritePort(std::deque<std::uint16_t> takes) : takes_(std::move(takes)) {}
    Bytes taken;

protected:
    int do_write(const std::uint8_t* data, std::uint16_t count) override {
        std::uint16_t n = count;
        if (!takes_.empty()) {
            n = std::min(count, takes_.front());
            takes_.pop_front();
        }
        taken.insert(taken.end(), data, data + n);
        return n;
    }
    int do_read(std::uint8_t*, std::uint16_t, bool) override { return 0; }
    std::int32_t do_queued(Queue which) override {
        return which == Queue::tx_pending || which == Queue::tx_free ? PORT_UNSUPPORTED : 0;
    }
    int do_modem_status() override { return MODEM_DCD; }
    int do_clear_tx() override { return 0; }
    int do_close_port() override { return 0; }

private:
    std::deque<std::uint16_t> takes_;
};

struct ReleaseCase {
    const char* name;
    std::int16_t release_int2f;
    std::int16_t release_desqview;
    long releases;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

const ReleaseCase RELEASE_CASES[] = {
    {"NoTimeReleaseWithoutSlashT", 0, 0, 0},
    {"Int2fReleasesOncePerRefusedBlockWrite", 1, 0, 3},
    {"DesqviewReleasesOncePerRefusedBlockWrite", 0, 1, 3},
    {"BothFlagsStillOneReleasePerRefusal", 1, 1, 3},
};

class FrameWriteRelease : public ProgramTest, public ::testing::WithParamInterface<ReleaseCase> {};

// The lead-in and head (13 bytes): one refusal, then two partial takes.
// The block writes: two refusals, 100 bytes, one refusal, then the rest.
// Only the three block refusals give time back.
TEST_P(FrameWriteRelease, OnlyBlockWritesThatTookNothingReleaseTime) {
    const ReleaseCase& c = GetParam();
    s().release_int2f = c.release_int2f;
    s().release_desqview = c.release_desqview;
    std::unique_ptr<SerialPort> sim = std::move(prog.port);  // keep the fixture's line alive
    auto owned = std::make_unique<ScriptedWritePort>(std::deque<std::uint16_t>{0, 5, 8, 0, 0, 100, 0});
    ScriptedWritePort& line = *owned;
    set_current_port(std::move(owned));

    Bytes block(1000);
    std::mt19937 rng(1680);
    for (auto& b : block) b = static_cast<std::uint8_t>(rng());
    const FrameHead head = head_of(FRAME_DATA, 0, static_cast<std::uint16_t>(block.size()), crc_of(block));
    const long before = time_slice_releases();
    frame_write(head, block.data());
    EXPECT_EQ(time_slice_releases() - before, c.releases);
    EXPECT_EQ(line.taken, frame_bytes(head, block, /*raw_head=*/true));
}

INSTANTIATE_TEST_SUITE_P(Frame, FrameWriteRelease, ::testing::ValuesIn(RELEASE_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- frame_read_head --------------------------------------------------------

// A valid head: FRAME_RESTART at 0x12345678.
const Bytes HEAD = {0x02, 0x00, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00};

Bytes part(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

Bytes with_byte(Bytes b, std::size_t i, std::uint8_t v) {
    b[i] = v;
    return b;
}

struct Arrival {
    std::int64_t after;  // hundredths after frame_read_head is called
    Bytes bytes;
};

struct ReadCase {
    const char* name;
    std::vector<Arrival> arrivals;
    bool accepted;
    std::int64_t returns_after;  // hundredths
    std::size_t left_unread;
    bool reply;                  // read as a receiver's reply (frame_read_reply_head)
    std::uint16_t length;        // of the head accepted
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

std::vector<Arrival> trickle(const Bytes& b, std::int64_t gap) {
    std::vector<Arrival> out;
    for (std::size_t i = 0; i < b.size(); ++i) out.push_back({static_cast<std::int64_t>(i) * gap, {b[i]}});
    return out;
}

// The deadline is HEAD_READ_HSEC after the call. Each pass reads before it
// tests the clock, so bytes that arrive in the deadline's own hundredth are
// still taken; one hundredth later they are not. A late twelfth byte alone
// never matters (it is 0 in every valid head), so the boundary is shown
// with the magic byte arriving late.
const ReadCase READ_CASES[] = {
    {"AllTwelveAtOnce", {{0, HEAD}}, true, 0, 0, false, 0},
    {"ReadsNoFurtherThanTheHead", {{0, concat(HEAD, text_bytes("abc"))}}, true, 0, 3, false, 0},
    {"TrickleWithinTheDeadline", trickle(HEAD, 90), true, 11 * 90, 0, false, 0},
    {"ElevenBytesWithMagicLowByteAccepted", {{0, part(HEAD, 0, 11)}}, true, HEAD_READ_HSEC, 0, false, 0},
    {"TenBytesRejected", {{0, part(HEAD, 0, 10)}}, false, HEAD_READ_HSEC, 0, false, 0},
    {"WrongMagicRejected", {{0, with_byte(HEAD, 10, 3)}}, false, 0, 0, false, 0},
    {"MagicHighByteCounts", {{0, with_byte(HEAD, 11, 2)}}, false, 0, 0, false, 0},
    {"MagicInTheDeadlineHundredthAccepted",
     {{0, part(HEAD, 0, 10)}, {HEAD_READ_HSEC, part(HEAD, 10, 12)}}, true, HEAD_READ_HSEC, 0, false, 0},
    {"MagicOneHundredthLateRejected",
     {{0, part(HEAD, 0, 10)}, {HEAD_READ_HSEC + 1, part(HEAD, 10, 12)}}, false, HEAD_READ_HSEC, 0, false, 0},
    // A receiver's reply has no block: once eleven bytes show a bare head
    // with the magic's low byte, the twelfth (0 in every head) is not
    // waited for; it comes as a stray byte for the next hunt.
    {"ReplyOfElevenBytesTakenAtOnce", {{0, part(HEAD, 0, 11)}}, true, 0, 0, true, 0},
    {"ReplyWhoseLastByteComesLate", {{0, part(HEAD, 0, 11)}, {30, part(HEAD, 11, 12)}}, true, 0, 0, true, 0},
    {"ReplyReadWholeWhenAllIsThere", {{0, concat(HEAD, text_bytes("C"))}}, true, 0, 1, true, 0},
    {"ReplyWithWrongMagicWaitsAndIsRejected", {{0, part(with_byte(HEAD, 10, 3), 0, 11)}}, false, HEAD_READ_HSEC, 0,
     true, 0},
    {"ReplyOfTenBytesWaitsAndIsRejected", {{0, part(HEAD, 0, 10)}}, false, HEAD_READ_HSEC, 0, true, 0},
    // A head with a block is no reply: its last byte is waited for.
    {"HeadWithALengthWaitsForItsLastByte",
     {{0, part(with_byte(HEAD, 6, 1), 0, 11)}, {30, part(HEAD, 11, 12)}}, true, 30, 0, true, 1},
    {"HeadWithACrcWaitsForItsLastByte",
     {{0, part(with_byte(HEAD, 9, 0x80), 0, 11)}, {30, part(HEAD, 11, 12)}}, true, 30, 0, true, 0},
};

class FrameReadHead : public ProgramTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(FrameReadHead, AcceptsOnlyAMagicHeadWithinTheDeadline) {
    const ReadCase& c = GetParam();
    const std::int64_t start = clock.ticks();
    for (const Arrival& a : c.arrivals) port->inject_at(start + a.after, a.bytes);
    limit_virtual_time(clock, 10 * HEAD_READ_HSEC);

    FrameHead head = head_of(0x5555, -1, 0xFFFF, 0xFFFF);  // stale contents must not survive
    Context cx = ctx();
    EXPECT_EQ(c.reply ? frame_read_reply_head(cx.line, head) : frame_read_head(head), c.accepted);
    EXPECT_EQ(clock.ticks() - start, c.returns_after);
    EXPECT_EQ(port->rx_buffered(), c.left_unread);
    if (c.accepted) {
        EXPECT_EQ(head.type, FRAME_RESTART);
        EXPECT_EQ(head.offset, 0x12345678);
        EXPECT_EQ(head.length, c.length);
        EXPECT_EQ(head.magic, FRAME_MAGIC);
    } else {
        EXPECT_NE(head.magic, FRAME_MAGIC);
    }
}

INSTANTIATE_TEST_SUITE_P(Frame, FrameReadHead, ::testing::ValuesIn(READ_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

class FrameReadHeadLine : public ProgramTest {};

TEST_F(FrameReadHeadLine, ClearsBytesThatNeverArrived) {
    // Ten bytes, then nothing: the unread part of the head is zero, not what
    // the caller's record held before.
    port->inject(part(HEAD, 0, 10));
    FrameHead head = head_of(0x5555, -1, 0xFFFF, 0xFFFF);
    EXPECT_FALSE(frame_read_head(head));
    EXPECT_EQ(head.type, FRAME_RESTART);
    EXPECT_EQ(head.offset, 0x12345678);
    EXPECT_EQ(head.magic, 0);
}

// The quick hunt looks for a lead-in inside a false head; on a line that
// brings lead-ins without end it still returns within one head's time.
TEST_F(FrameReadHeadLine, RescanningGivesUpAFloodOfLeadInsWithinTheHeadTime) {
    const std::int64_t start = clock.ticks();
    const Bytes chunk = {0x01, 0xAE, 0x55, 0x01, 0x00, 0x07, 0x01, 0xFF, 0x10, 0x01, 0x33, 0x44};
    for (std::int64_t t = 0; t < 6 * HEAD_READ_HSEC; ++t) port->inject_at(start + t, chunk);
    limit_virtual_time(clock, 10 * HEAD_READ_HSEC);
    FrameHead head;
    bool rescanned = false;
    Context c = ctx();
    EXPECT_FALSE(frame_read_head_rescanning(c.line, head, rescanned));
    EXPECT_LE(clock.ticks() - start, HEAD_READ_HSEC + 1);
}

}  // namespace
}  // namespace qtrak::test
