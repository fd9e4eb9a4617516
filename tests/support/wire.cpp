/*
 * Builds frames as raw bytes and splits a recorded wire back into frames and lone bytes. The
 * filters and the counter work on the events parse_wire returns, in wire order.
 */
#include "support/wire.h"

namespace qtrak::test {

Bytes frame_bytes(FrameHead head, const Bytes& block, bool raw_head) {
    // For other types a given block is still appended, but the head does not describe it and
    // parse_wire does not attach it to the frame.
    const bool has_block = head.type == FRAME_FCB || head.type == FRAME_DATA;
    if (has_block && !raw_head) {
        // The length field has 16 bits, so a block must not exceed 65,535 bytes.
        head.length = static_cast<std::uint16_t>(block.size());
        head.crc = crc16(block.data(), head.length);
    }
    // With raw_head even a zero magic goes out as given.
    if (head.magic == 0 && !raw_head) head.magic = FRAME_MAGIC;
    Bytes out{SOH};
    std::uint8_t bytes[FRAME_HEAD_SIZE];
    encode_head(head, bytes);
    out.insert(out.end(), bytes, bytes + FRAME_HEAD_SIZE);
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

Bytes frame_bytes(std::uint16_t type, std::int32_t offset, const Bytes& block) {
    return frame_bytes(make_head(type, offset), block);
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::vector<WireEvent> parse_wire(const std::vector<WireByte>& wire) {
    std::vector<WireEvent> events;
    std::size_t i = 0;
    while (i < wire.size()) {
        // The whole head must be on the wire; an SOH too near the end becomes a lone byte.
        if (wire[i].byte == SOH && i + FRAME_HEAD_SIZE < wire.size()) {
            std::uint8_t bytes[FRAME_HEAD_SIZE];
            for (std::size_t k = 0; k < FRAME_HEAD_SIZE; ++k) bytes[k] = wire[i + 1 + k].byte;
            FrameHead head = decode_head(bytes);
            // On a wrong magic only the SOH is consumed, so a real frame starting within those
            // head bytes is still found.
            if (head.magic == FRAME_MAGIC) {
                WireEvent ev;
                ev.t = wire[i].t;
                ev.is_frame = true;
                ev.head = head;
                std::size_t next = i + 1 + FRAME_HEAD_SIZE;
                if (head.type == FRAME_FCB || head.type == FRAME_DATA) {
                    // A frame cut off by the end of the wire keeps a block shorter than
                    // head.length; the CRC is not checked here.
                    for (std::size_t k = 0; k < head.length && next < wire.size(); ++k, ++next) {
                        ev.block.push_back(wire[next].byte);
                    }
                }
                events.push_back(std::move(ev));
                // Jumps past the block, so an SOH value inside it does not start another frame.
                i = next;
                continue;
            }
        }
        WireEvent ev;
        ev.t = wire[i].t;
        ev.byte = wire[i].byte;
        events.push_back(ev);
        ++i;
    }
    return events;
}

std::vector<WireEvent> frames_of(const std::vector<WireEvent>& events) {
    std::vector<WireEvent> out;
    for (const auto& e : events) {
        if (e.is_frame) out.push_back(e);
    }
    return out;
}

std::vector<WireEvent> frames_of_type(const std::vector<WireEvent>& events, std::uint16_t type) {
    std::vector<WireEvent> out;
    for (const auto& e : events) {
        if (e.is_frame && e.head.type == type) out.push_back(e);
    }
    return out;
}

long count_byte(const std::vector<WireEvent>& events, std::uint8_t byte) {
    long n = 0;
    for (const auto& e : events) {
        // Bytes inside frames, their leading SOH included, do not count.
        if (!e.is_frame && e.byte == byte) ++n;
    }
    return n;
}

}  // namespace qtrak::test
