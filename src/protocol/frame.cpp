#include "protocol/frame.h"

#include <array>
#include <cstring>

#include "host/signals.h"
#include "protocol/timeouts.h"

namespace qtrak {

namespace {

void put16(std::uint8_t* out, std::uint16_t v) {
    out[0] = static_cast<std::uint8_t>(v & 0xFF);
    out[1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint16_t get16(const std::uint8_t* in) {
    return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

// The table form of the bitwise CRC, eight bytes a step: row k holds what a
// byte does to the CRC when k zero bytes follow it. Same results as one
// lookup per byte, in a fraction of the steps.
constexpr std::size_t CRC_STRIDE = 8;

constexpr std::array<std::array<std::uint16_t, 256>, CRC_STRIDE> make_crc_tables() {
    std::array<std::array<std::uint16_t, 256>, CRC_STRIDE> tables{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned crc = b << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        }
        tables[0][b] = static_cast<std::uint16_t>(crc & 0xFFFF);
    }
    for (std::size_t k = 1; k < CRC_STRIDE; ++k) {
        for (unsigned b = 0; b < 256; ++b) {
            const unsigned prev = tables[k - 1][b];
            tables[k][b] = static_cast<std::uint16_t>(((prev << 8) ^ tables[0][prev >> 8]) & 0xFFFF);
        }
    }
    return tables;
}

constexpr auto CRC_TABLES = make_crc_tables();

bool has_block(std::uint16_t type) { return type == FRAME_FCB || type == FRAME_DATA; }

}  // namespace

void encode_head(const FrameHead& head, std::uint8_t out[FRAME_HEAD_SIZE]) {
    put16(out + 0, head.type);
    const auto offset = static_cast<std::uint32_t>(head.offset);
    put16(out + 2, static_cast<std::uint16_t>(offset & 0xFFFF));
    put16(out + 4, static_cast<std::uint16_t>(offset >> 16));
    put16(out + 6, head.length);
    put16(out + 8, head.crc);
    put16(out + 10, head.magic);
}

std::size_t encode_bare_frame(const FrameHead& head, std::uint8_t out[FRAME_BARE_SIZE]) {
    out[0] = SOH;
    encode_head(head, out + 1);
    return FRAME_BARE_SIZE;
}

FrameHead decode_head(const std::uint8_t in[FRAME_HEAD_SIZE]) {
    FrameHead head;
    head.type = get16(in + 0);
    const std::uint32_t offset = get16(in + 2) | (std::uint32_t{get16(in + 4)} << 16);
    head.offset = static_cast<std::int32_t>(offset);
    head.length = get16(in + 6);
    head.crc = get16(in + 8);
    head.magic = get16(in + 10);
    return head;
}

std::uint16_t crc16(const std::uint8_t* data, std::uint16_t n) {
    const auto& t = CRC_TABLES;
    unsigned crc = 0;
    std::size_t i = 0;
    for (; i + CRC_STRIDE <= n; i += CRC_STRIDE) {
        const std::uint8_t* p = data + i;
        crc = t[7][(crc >> 8) ^ p[0]] ^ t[6][(crc & 0xFF) ^ p[1]] ^ t[5][p[2]] ^ t[4][p[3]] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; i < n; ++i) crc = ((crc << 8) ^ t[0][((crc >> 8) ^ data[i]) & 0xFF]) & 0xFFFF;
    return static_cast<std::uint16_t>(crc);
}

FrameHead make_head(std::uint16_t type, std::int32_t offset) {
    FrameHead head;
    head.type = type;
    head.offset = offset;
    head.magic = FRAME_MAGIC;
    return head;
}

void frame_write(Line& line, const FrameHead& head, const std::uint8_t* block) {
    SerialPort* port = &line.port;
    // The lead-in, the head and the block go in one write: the same bytes,
    // one wake of the far end instead of three.
    std::uint8_t frame[FRAME_BARE_SIZE + BLOCK_SIZE];
    std::size_t total = encode_bare_frame(head, frame);
    const bool with_block = has_block(head.type) && block != nullptr;
    // A length past the buffer (no caller sends one) goes out from the
    // block itself, after the head.
    const bool joined = with_block && head.length <= BLOCK_SIZE;
    if (joined) {
        std::memcpy(frame + total, block, head.length);
        total += head.length;
    }
    std::size_t sent = 0;
    while (sent < total) {
        const Moved put = port->write_buffer(frame + sent, static_cast<std::uint16_t>(total - sent));
        sent += put.count;
        if (sent >= total) break;
        // Only a block write that took nothing gives time back.
        if (put.count == 0 && sent >= FRAME_BARE_SIZE) line.release.release();
        if (!carrier_present(*port)) return;
    }

    if (!with_block || joined) return;
    std::size_t done = 0;
    while (done < head.length) {
        const Moved put = port->write_buffer(block + done, static_cast<std::uint16_t>(head.length - done));
        done += put.count;
        if (done >= head.length) break;
        if (put.count == 0) line.release.release();
        if (!carrier_present(*port)) return;
    }
}

namespace {

// The first eleven bytes of a bare reply's head: length, CRC and the
// magic's high byte are 0 in every one, so only the twelfth is missing.
bool bare_reply_but_last(const std::uint8_t (&bytes)[FRAME_HEAD_SIZE]) {
    static_assert(FRAME_MAGIC <= 0xFF, "the magic's high byte is 0");
    return bytes[6] == 0 && bytes[7] == 0 && bytes[8] == 0 && bytes[9] == 0 &&
           bytes[10] == FRAME_MAGIC;
}

// Reads the head bytes from `got` on, within HEAD_READ_HSEC; bytes that
// never arrive stay 0. How many there are now. `reply`: a bare reply's
// head is taken without its last byte when that has not come yet.
std::size_t read_head_bytes(Line& line, std::uint8_t (&bytes)[FRAME_HEAD_SIZE], std::size_t got,
                            bool reply = false) {
    SerialPort& port = line.port;
    const std::int32_t deadline = line.clock.now_hsec(HEAD_READ_HSEC);
    const Clock::Watch watch(line.clock, deadline);
    while (got < FRAME_HEAD_SIZE) {
        got += port.read_buffer(bytes + got, static_cast<std::uint16_t>(FRAME_HEAD_SIZE - got)).count;
        if (reply && got == FRAME_HEAD_SIZE - 1 && bare_reply_but_last(bytes)) break;
        if (got < FRAME_HEAD_SIZE && (line.clock.deadline_passed(deadline) || stop_pending())) break;
    }
    return got;
}

}  // namespace

bool frame_read_head(Line& line, FrameHead& head) {
    std::uint8_t bytes[FRAME_HEAD_SIZE] = {};
    read_head_bytes(line, bytes, 0);
    head = decode_head(bytes);
    return head.magic == FRAME_MAGIC;
}

bool frame_read_reply_head(Line& line, FrameHead& head) {
    std::uint8_t bytes[FRAME_HEAD_SIZE] = {};
    read_head_bytes(line, bytes, 0, true);
    head = decode_head(bytes);
    return head.magic == FRAME_MAGIC;
}

bool frame_read_head_rescanning(Line& line, FrameHead& head, bool& rescanned) {
    std::uint8_t bytes[FRAME_HEAD_SIZE] = {};
    std::size_t got = 0;
    rescanned = false;
    // The rescans share one head's time: a line full of lead-ins (a flood)
    // must still come back to the loop that watches deadlines and stops.
    const std::int32_t window_end = line.clock.now_hsec(HEAD_READ_HSEC);
    for (;;) {
        got = read_head_bytes(line, bytes, got);
        head = decode_head(bytes);
        if (head.magic == FRAME_MAGIC) return true;
        if (got < FRAME_HEAD_SIZE) return false;  // the line went quiet
        if (line.clock.deadline_passed(window_end) || stop_pending()) return false;
        std::size_t lead = 0;
        while (lead < FRAME_HEAD_SIZE && bytes[lead] != SOH) ++lead;
        if (lead == FRAME_HEAD_SIZE) return false;
        rescanned = true;
        got = FRAME_HEAD_SIZE - lead - 1;
        for (std::size_t i = 0; i < got; ++i) bytes[i] = bytes[lead + 1 + i];
        for (std::size_t i = got; i < FRAME_HEAD_SIZE; ++i) bytes[i] = 0;
    }
}

}  // namespace qtrak
