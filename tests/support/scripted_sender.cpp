/*
 * Plays the sending end of one file transfer as a state machine fed from two sides. Bytes from the
 * program enter through on_wire(), which splits them into frame heads and lone bytes and lets
 * these change the state. on_tick() then sends what the state calls for: a header once its delay
 * is over, or one data block at a time. An answer therefore sends nothing by itself. start() has
 * to come first, because frames heard while idle are recorded but not acted on.
 */
#include "support/scripted_sender.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace qtrak::test {

ScriptedSender::ScriptedSender(VirtualClock& clock, SimLine& port, std::string name,
                               Bytes content, DosStamp stamp)
    : clock_(clock), port_(port), name_(std::move(name)), content_(std::move(content)),
      stamp_(stamp) {
    port_.on_wire = [this](const std::vector<std::uint8_t>& bytes) { on_wire(bytes); };
    // The clock keeps its listeners for good; this one goes quiet with us.
    clock_.on_tick([this, alive = alive_] {
        // The lambda holds its own share of the flag, so it can be read after this object is gone;
        // it must be tested before any member is touched.
        if (*alive) on_tick();
    });
}

ScriptedSender::~ScriptedSender() {
    *alive_ = false;
    // The port has to be alive still when this object is destroyed.
    port_.on_wire = nullptr;
}

std::string ScriptedSender::header_text() const {
    char text[512];
    std::snprintf(text, sizeof text, "%s %ld %u %u", name_.c_str(),
                  static_cast<long>(content_.size()), unsigned{stamp_.date}, unsigned{stamp_.time});
    return text;
}

long ScriptedSender::heard_count(std::uint16_t type) const {
    return static_cast<long>(std::count_if(heard_.begin(), heard_.end(),
                                           [&](const FrameHead& h) { return h.type == type; }));
}

long ScriptedSender::lone_bytes(std::uint8_t byte) const {
    return static_cast<long>(std::count(lone_.begin(), lone_.end(), byte));
}

void ScriptedSender::start() {
    state_ = State::offering;
    port_.inject({SENDER_READY, SENDER_READY});
}

// Sends a frame whole or spreads it over time. With 10 bytes, piece_size 4 and piece_gap 2 at tick
// 100, pieces go out at 100, 102 and 104, and busy_until_ ends at 105, which keeps on_tick() from
// starting the next frame among them.
void ScriptedSender::send(const Bytes& frame) {
    const std::int64_t now = clock_.ticks();
    if (piece_size == 0) {
        port_.inject(frame);
        busy_until_ = now;
        return;
    }
    std::int64_t t = now;
    for (std::size_t at = 0; at < frame.size(); at += piece_size, t += piece_gap) {
        const std::size_t end = std::min(frame.size(), at + piece_size);
        port_.inject_at(t, Bytes(frame.begin() + static_cast<std::ptrdiff_t>(at),
                                 frame.begin() + static_cast<std::ptrdiff_t>(end)));
        busy_until_ = t + 1;
    }
}

void ScriptedSender::on_wire(const std::vector<std::uint8_t>& bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    while (!pending_.empty()) {
        if (pending_.front() == SOH) {
            if (pending_.size() < 1 + FRAME_HEAD_SIZE) return;  // the rest is on its way
            const FrameHead head = decode_head(pending_.data() + 1);
            if (head.magic == FRAME_MAGIC) {
                pending_.erase(pending_.begin(),
                               pending_.begin() + static_cast<std::ptrdiff_t>(1 + FRAME_HEAD_SIZE));
                heard_.push_back(head);
                on_frame(head);
                continue;
            }
        }
        // An SOH whose head lacks the magic lands here too: only that one byte is dropped, and the
        // search goes on with the byte after it.
        const std::uint8_t b = pending_.front();
        pending_.erase(pending_.begin());
        lone_.push_back(b);
        // A second RECEIVER_READY finds the state already announcing, so it does not push the
        // header back.
        if (b == RECEIVER_READY && state_ == State::offering) {
            state_ = State::announcing;
            header_due_ = clock_.ticks() + header_delay;
        }
    }
}

void ScriptedSender::on_frame(const FrameHead& head) {
    if (state_ == State::done || state_ == State::idle || state_ == State::offering) return;
    const auto size = static_cast<std::int64_t>(content_.size());
    switch (head.type) {
        case FRAME_RESTART:
            // A restart is also taken in final_wait, so a receiver that still lacks data after
            // FRAME_EOF can rewind the stream. Clamping keeps position_ a valid index into
            // content_.
            position_ = std::clamp<std::int64_t>(head.offset, 0, size);
            state_ = State::streaming;
            header_due_ = -1;
            break;
        case FRAME_SKIP:
            skipped_ = true;
            state_ = State::done;
            break;
        case FRAME_FCB_NAK:
            if (state_ == State::announcing) {
                // With the attempts used up, -1 means no further header is sent; the state stays
                // announcing until another frame changes it.
                header_due_ = header_attempts_ < max_header_attempts ? clock_.ticks() + header_delay : -1;
            }
            break;
        case FRAME_ABORT:
            aborted_ = true;
            state_ = State::done;
            break;
        case FRAME_EOF_ACK:
            acknowledged_ = true;
            state_ = State::done;
            break;
        default:
            break;
    }
}

void ScriptedSender::on_tick() {
    const std::int64_t now = clock_.ticks();
    if (state_ == State::announcing && header_due_ >= 0 && now >= header_due_) {
        // Cleared before sending so one request yields one header; only a NAK sets a new time.
        header_due_ = -1;
        ++header_attempts_;
        send(frame_bytes(FRAME_FCB, 0, text_bytes(header_text())));
        return;
    }
    if (state_ != State::streaming) return;
    if (now < busy_until_ || port_.in_flight() > 0) return;

    const auto size = static_cast<std::int64_t>(content_.size());
    if (stall_at_offset >= 0 && position_ >= stall_at_offset) return;
    if (position_ >= size) {
        send(frame_bytes(FRAME_EOF, static_cast<std::int32_t>(size)));
        // Leaving streaming keeps FRAME_EOF from going out again at the next tick.
        state_ = State::final_wait;
        return;
    }
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(block_size), size - position_);
    Bytes block(content_.begin() + position_, content_.begin() + position_ + n);
    FrameHead head = make_head(FRAME_DATA, static_cast<std::int32_t>(position_));
    head.length = static_cast<std::uint16_t>(n);
    head.crc = crc16(block.data(), head.length);
    // The CRC is already in the head, so a tamper that changes only the block produces a CRC
    // mismatch. The index also counts blocks that are left out.
    const bool keep = !tamper || tamper(data_sent_, head, block);
    ++data_sent_;
    const Bytes frame = frame_bytes(head, block, true);
    // With position_ 1000, n 500 and a hang-up at 1200, the lead-in, the head and 200 data bytes
    // go out. At 1000 nothing does, and 1500 is left to the next block. The default -1 never
    // matches.
    if (hang_up_at_offset >= position_ && hang_up_at_offset < position_ + n) {
        // At a block boundary nothing of the next frame goes out.
        if (hang_up_at_offset > position_) {
            const auto cut = static_cast<std::ptrdiff_t>(1 + FRAME_HEAD_SIZE) +
                             static_cast<std::ptrdiff_t>(hang_up_at_offset - position_);
            // Has to precede the hang-up, since inject() drops bytes once the carrier is gone.
            port_.inject(Bytes(frame.begin(), frame.begin() + cut));
        }
        port_.hang_up();
        state_ = State::done;
        return;
    }
    if (keep) send(frame);
    // Moves on even when the block was left out, which leaves the receiver a gap in the offsets.
    position_ += n;
}

}  // namespace qtrak::test
