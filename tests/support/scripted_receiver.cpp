#include "support/scripted_receiver.h"

#include <cstdio>

namespace qtrak::test {

namespace {

// A frame that stops short (its rest thrown away by clear_tx) leaves a gap
// on the line; after this long without a byte, what was collected is taken
// as stray bytes and the hunt for a lead-in starts again after it. The
// sender's shortest gap after a cut is its 100-hundredth restart pause.
constexpr std::int64_t RESYNC_GAP_HSEC = 50;

bool has_block(std::uint16_t type) { return type == FRAME_FCB || type == FRAME_DATA; }

ScriptedReceiver::Header parse_header(const Bytes& block) {
    ScriptedReceiver::Header h;
    const std::string text(block.begin(), block.end());
    char name[256] = {};
    long size = 0;
    unsigned date = 0;
    unsigned time = 0;
    if (std::sscanf(text.c_str(), "%255s %ld %u %u", name, &size, &date, &time) == 4) {
        h.parsed = true;
    }
    h.name = name;
    h.size = static_cast<std::int32_t>(size);
    h.date = static_cast<std::uint16_t>(date);
    h.time = static_cast<std::uint16_t>(time);
    return h;
}

}  // namespace

ScriptedReceiver::ScriptedReceiver(SimLine& port) : port_(port) {
    port_.on_wire = [this](const std::vector<std::uint8_t>& bytes) { feed(bytes); };
}

void ScriptedReceiver::reply(const Bytes& bytes) {
    if (reply_delay > 0) {
        port_.inject_after(reply_delay, bytes);
    } else {
        port_.inject(bytes);
    }
}

void ScriptedReceiver::feed(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return;
    // All bytes of one delivery reach the wire in the same hundredth.
    const std::int64_t t = port_.wire().empty() ? 0 : port_.wire().back().t;
    if (!pending_.empty() && t - pending_.back().t > RESYNC_GAP_HSEC) {
        // The frame in hand was cut: its lead-in was a stray byte.
        WireEvent ev;
        ev.t = pending_.front().t;
        ev.byte = pending_.front().byte;
        pending_.erase(pending_.begin());
        events_.push_back(ev);
        handle(ev);
        parse();
    }
    for (auto b : bytes) {
        heard_.push_back({t, b});
        pending_.push_back({t, b});
    }
    parse();
}

// Splits the front of pending_ into events while whole ones are there.
void ScriptedReceiver::parse() {
    while (!pending_.empty()) {
        WireEvent ev;
        ev.t = pending_.front().t;
        std::size_t used = 1;
        bool frame = false;
        if (pending_.front().byte == SOH) {
            if (pending_.size() < 1 + FRAME_HEAD_SIZE) return;  // more to come
            std::uint8_t raw[FRAME_HEAD_SIZE];
            for (std::size_t k = 0; k < FRAME_HEAD_SIZE; ++k) raw[k] = pending_[1 + k].byte;
            const FrameHead head = decode_head(raw);
            if (head.magic == FRAME_MAGIC &&
                (!has_block(head.type) || head.length <= BLOCK_SIZE)) {
                const std::size_t block = has_block(head.type) ? head.length : 0;
                if (pending_.size() < 1 + FRAME_HEAD_SIZE + block) return;  // more to come
                Bytes data;
                for (std::size_t k = 0; k < block; ++k) {
                    data.push_back(pending_[1 + FRAME_HEAD_SIZE + k].byte);
                }
                // A block that does not check was cut and filled up with the
                // bytes of later frames: its lead-in was a stray byte.
                if (!has_block(head.type) || crc16(data.data(), head.length) == head.crc) {
                    frame = true;
                    ev.head = head;
                    ev.block = std::move(data);
                    used = 1 + FRAME_HEAD_SIZE + block;
                }
            }
        }
        ev.is_frame = frame;
        if (!frame) ev.byte = pending_.front().byte;
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
        events_.push_back(ev);
        handle(ev);
    }
}

void ScriptedReceiver::handle(const WireEvent& ev) {
    if (intercept && intercept(ev)) return;
    switch (state_) {
    case State::Start:
        if (!ev.is_frame && ev.byte == SENDER_READY && answer_start) {
            ++offers_;
            attempt_ = 0;
            state_ = State::Header;
            reply({RECEIVER_READY, RECEIVER_READY});
        } else if (!ev.is_frame && ev.byte == EOT && ack_eot) {
            reply({ACK});
        }
        break;
    case State::Header:
        handle_header(ev);
        break;
    case State::Data:
        handle_data(ev);
        break;
    }
}

void ScriptedReceiver::handle_header(const WireEvent& ev) {
    if (!ev.is_frame || ev.head.type != FRAME_FCB) return;
    ++attempt_;
    const Header h = parse_header(ev.block);
    const Answer a = answer_header ? answer_header(h, attempt_) : Answer{};
    switch (a.reply) {
    case Reply::Restart: {
        File f;
        f.header = h;
        f.start = a.offset;
        files_.push_back(std::move(f));
        state_ = State::Data;
        reply_frame(FRAME_RESTART, a.offset);
        break;
    }
    case Reply::Skip:
        state_ = State::Start;
        reply_frame(FRAME_SKIP);
        break;
    case Reply::Abort:
        state_ = State::Start;
        reply_frame(FRAME_ABORT);
        reply_frame(FRAME_ABORT);
        break;
    case Reply::Nak:
        reply_frame(FRAME_FCB_NAK);
        break;
    case Reply::Silent:
        break;
    }
}

void ScriptedReceiver::handle_data(const WireEvent& ev) {
    if (!ev.is_frame) return;
    File& f = files_.back();
    switch (ev.head.type) {
    case FRAME_DATA:
        // Kept only where it continues the file, as the real receiver does.
        if (ev.head.offset == f.position()) f.data.insert(f.data.end(), ev.block.begin(), ev.block.end());
        break;
    case FRAME_EOF:
        if (f.position() == f.header.size) {
            f.complete = true;
            state_ = State::Start;
            if (ack_eof) {
                reply_frame(FRAME_EOF_ACK);
                reply_frame(FRAME_EOF_ACK);
            }
        } else if (++f.early_eofs > max_early_eofs) {
            state_ = State::Start;
            reply_frame(FRAME_ABORT);
            reply_frame(FRAME_ABORT);
        } else {
            reply_frame(FRAME_RESTART, f.position());
        }
        break;
    case FRAME_ABORT:
        f.aborted = true;
        state_ = State::Start;
        break;
    default:
        break;
    }
}

}  // namespace qtrak::test
