// The wire format: signal bytes outside frames, and frames of a lead-in
// byte, a 12-byte little-endian head and, for file headers and data, a block
// checked by CRC-16/XMODEM.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/line.h"

namespace qtrak {

// Signal bytes.
constexpr std::uint8_t SOH = 0x01;             // frame lead-in
constexpr std::uint8_t EOT = 0x04;             // no more files
constexpr std::uint8_t ACK = 0x06;             // answer to EOT
constexpr std::uint8_t CAN = 0x18;             // receiver cancelled start-up
constexpr std::uint8_t SENDER_READY = 0xAE;    // a file is ready to go
constexpr std::uint8_t RECEIVER_READY = 0x43;  // 'C': go ahead

// Frame types.
constexpr std::uint16_t FRAME_FCB = 1;
constexpr std::uint16_t FRAME_RESTART = 2;
constexpr std::uint16_t FRAME_DATA = 3;
constexpr std::uint16_t FRAME_ABORT = 4;
constexpr std::uint16_t FRAME_SKIP = 5;
constexpr std::uint16_t FRAME_EOF = 6;
constexpr std::uint16_t FRAME_EOF_ACK = 7;
constexpr std::uint16_t FRAME_FCB_NAK = 8;

// FRAME_SKIP's offset: 0 from every receiver but one in quick mode, which
// says there why it turns the file down. Every sender passes it over, so
// it only ever changes what a sender in quick mode shows.
constexpr std::int32_t SKIP_HOLDS_FILE = 1;
constexpr std::int32_t SKIP_CANNOT_CREATE = 2;
constexpr std::int32_t SKIP_CANNOT_RESUME = 3;
constexpr std::int32_t SKIP_BAD_HEADER = 4;
constexpr std::int32_t SKIP_IN_USE = 5;

// Quick mode: a header's offset, which every receiver passes over, once
// the receiver has shown it is quick. It says whether the file's blocks
// follow the header at once (STREAMED) or only once it is answered (ASKED),
// and alternates from file to file; a receiver in quick mode says it back
// in its FRAME_EOF_ACK, so that the end of one file is never taken for the
// next one's. The values lie far apart in bits, and no byte of them is one
// that an end acts on outside a frame (SOH, EOT, ACK, CAN, the ready bytes,
// flow control).
constexpr std::int32_t QUICK_TAGS_ASKED[2] = {0x5A5A3C3C, 0x25A5C3C3};
constexpr std::int32_t QUICK_TAGS_STREAMED[2] = {0x3C3C5A5A, 0x63C3A5A5};
constexpr bool is_streamed_tag(std::int32_t v) {
    return v == QUICK_TAGS_STREAMED[0] || v == QUICK_TAGS_STREAMED[1];
}
constexpr bool is_quick_tag(std::int32_t v) {
    return is_streamed_tag(v) || v == QUICK_TAGS_ASKED[0] || v == QUICK_TAGS_ASKED[1];
}

constexpr std::uint16_t FRAME_MAGIC = 2;
constexpr std::size_t FRAME_HEAD_SIZE = 12;
constexpr std::size_t BLOCK_SIZE = 8192;

struct FrameHead {
    std::uint16_t type = 0;
    std::int32_t offset = 0;
    std::uint16_t length = 0;
    std::uint16_t crc = 0;
    std::uint16_t magic = 0;
};

// The 12 wire bytes of a head, field by field, low byte first.
void encode_head(const FrameHead& head, std::uint8_t out[FRAME_HEAD_SIZE]);
// A frame without a block as it goes on the wire, SOH first; the bytes
// written.
constexpr std::size_t FRAME_BARE_SIZE = 1 + FRAME_HEAD_SIZE;
std::size_t encode_bare_frame(const FrameHead& head, std::uint8_t out[FRAME_BARE_SIZE]);
FrameHead decode_head(const std::uint8_t in[FRAME_HEAD_SIZE]);

// CRC-16/XMODEM of the first n bytes.
std::uint16_t crc16(const std::uint8_t* data, std::uint16_t n);

// Sends SOH, the head and, for FRAME_FCB and FRAME_DATA, head.length bytes
// of `block`. Stops early when the carrier is gone.
void frame_write(Line& line, const FrameHead& head, const std::uint8_t* block = nullptr);

// Called after the hunt found SOH: clears `head`, then reads the 12 head
// bytes within 1000 hundredths of the lead-in, or until a stop signal.
// True when the magic is right (a head cut short before its eleventh byte
// never is).
bool frame_read_head(Line& line, FrameHead& head);

// As frame_read_head, but a head with the wrong magic is not the end: the
// hunt goes on inside the bytes it took, from the next SOH among them,
// reading on as far as a head from there needs (each with its own 1000
// hundredths). A lead-in that stale data ends just before, with a stray
// SOH among its last twelve bytes, is then found instead of swallowed
// into a false head. Only bytes the plain hunt would also have looked at
// are taken; true, as there, only for a head with the right magic.
// `rescanned`: a head was rejected on the way, so the bytes before the one
// returned were passed over.
bool frame_read_head_rescanning(Line& line, FrameHead& head, bool& rescanned);

// As frame_read_head, for the head of a receiver's reply (it has no block,
// so its length and CRC are 0, and the magic's high byte is 0 in every
// head): once the first eleven bytes show exactly that and nothing more is
// waiting, the twelfth is not waited for. A line that hands a reply over
// in pieces then costs no wait for a byte that says nothing; the late 0
// is a stray byte, which every hunt for a lead-in passes over. Any other
// head is read as frame_read_head reads it.
bool frame_read_reply_head(Line& line, FrameHead& head);

// A head for a reply: the type, the magic, the offset, zero elsewhere.
FrameHead make_head(std::uint16_t type, std::int32_t offset = 0);

}  // namespace qtrak
