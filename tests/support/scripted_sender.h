// A far-end sender of one file on the simulated line, for receiver tests.
// It plays the sending side of the protocol in reaction to what the program
// puts on the wire: SENDER_READY, the header once RECEIVER_READY comes, a
// stream of data frames from every FRAME_RESTART offset, FRAME_EOF at the
// end. It paces itself like a sender held by flow control: the next frame
// goes out once the previous one has entered the receive buffer. Faults are
// knobs set before start().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/files.h"
#include "protocol/frame.h"
#include "support/sim_line.h"
#include "support/virtual_clock.h"
#include "support/wire.h"

namespace qtrak::test {

class ScriptedSender {
public:
    ScriptedSender(VirtualClock& clock, SimLine& port, std::string name, Bytes content,
                   DosStamp stamp);
    ~ScriptedSender();
    ScriptedSender(const ScriptedSender&) = delete;
    ScriptedSender& operator=(const ScriptedSender&) = delete;

    // The header text as the sender prints it: "%s %ld %u %u".
    std::string header_text() const;

    std::size_t block_size = BLOCK_SIZE;
    std::int64_t header_delay = 100;  // RECEIVER_READY (or a NAK) to the header
    int max_header_attempts = 4;
    // Sees each data frame before it goes out (index counts data frames
    // sent so far); may change it, or return false to leave it out.
    std::function<bool(int index, FrameHead& head, Bytes& block)> tamper;
    // Each frame goes out in pieces of this many bytes, `piece_gap` apart
    // (0: whole).
    std::size_t piece_size = 0;
    std::int64_t piece_gap = 0;
    // The carrier drops once the stream reaches this file offset: the bytes
    // before it go out (the block that crosses it cut short), then no more.
    // At a block boundary the next frame is not begun.
    std::int64_t hang_up_at_offset = -1;
    // The sender falls silent for good once the stream reaches this offset
    // (a stuck sender: no more blocks, no FRAME_EOF).
    std::int64_t stall_at_offset = -1;

    // Offers the file: two SENDER_READY now.
    void start();

    // What the receiver told it, in order.
    const std::vector<FrameHead>& heard() const { return heard_; }
    long heard_count(std::uint16_t type) const;
    long lone_bytes(std::uint8_t byte) const;
    int data_frames_sent() const { return data_sent_; }
    bool acknowledged() const { return acknowledged_; }
    bool skipped() const { return skipped_; }
    bool aborted() const { return aborted_; }
    std::int64_t position() const { return position_; }

private:
    enum class State { idle, offering, announcing, streaming, final_wait, done };

    void on_wire(const std::vector<std::uint8_t>& bytes);
    void on_frame(const FrameHead& head);
    void on_tick();
    void send(const Bytes& frame);

    VirtualClock& clock_;
    SimLine& port_;
    std::string name_;
    Bytes content_;
    DosStamp stamp_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    State state_ = State::idle;
    Bytes pending_;  // wire bytes not yet parsed
    std::vector<FrameHead> heard_;
    std::vector<std::uint8_t> lone_;
    int header_attempts_ = 0;
    std::int64_t header_due_ = -1;
    std::int64_t position_ = 0;
    std::int64_t busy_until_ = 0;  // last piece of the last frame scheduled
    int data_sent_ = 0;
    bool acknowledged_ = false;
    bool skipped_ = false;
    bool aborted_ = false;
};

}  // namespace qtrak::test
