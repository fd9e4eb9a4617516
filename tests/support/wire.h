// Building and reading wire traffic in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "support/sim_line.h"

namespace qtrak::test {

using Bytes = std::vector<std::uint8_t>;

// SOH, the head and the block. For FRAME_FCB and FRAME_DATA the length and
// CRC are filled from the block unless `raw_head` is set.
Bytes frame_bytes(FrameHead head, const Bytes& block = {}, bool raw_head = false);
Bytes frame_bytes(std::uint16_t type, std::int32_t offset = 0, const Bytes& block = {});
Bytes text_bytes(const std::string& text);

// One thing seen on the wire: a frame (valid magic) or a lone byte.
struct WireEvent {
    std::int64_t t = 0;
    bool is_frame = false;
    std::uint8_t byte = 0;  // for a lone byte
    FrameHead head;         // for a frame
    Bytes block;            // FRAME_FCB and FRAME_DATA blocks
};

std::vector<WireEvent> parse_wire(const std::vector<WireByte>& wire);
std::vector<WireEvent> frames_of(const std::vector<WireEvent>& events);
std::vector<WireEvent> frames_of_type(const std::vector<WireEvent>& events, std::uint16_t type);
long count_byte(const std::vector<WireEvent>& events, std::uint8_t byte);

}  // namespace qtrak::test
