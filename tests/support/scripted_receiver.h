// A far end that plays the receiving side of the protocol on a SimLine by
// reacting to what the program puts on the wire: RECEIVER_READY twice when
// a file is offered, an answer to every file header, the data kept in
// order, FRAME_EOF_ACK twice once a file is whole, ACK for EOT. Tests change
// its answers, or intercept any frame, to script a fault at an exact point.
//
// It keeps its own record of everything it heard, so a test can still look
// at the traffic after the session closed (and freed) the port.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/sim_line.h"
#include "support/wire.h"

namespace qtrak::test {

class ScriptedReceiver {
public:
    // What the receiver says to a file header.
    enum class Reply {
        Restart,  // FRAME_RESTART at `offset`: take the file from there
        Skip,     // FRAME_SKIP
        Abort,    // FRAME_ABORT twice
        Nak,      // FRAME_FCB_NAK
        Silent,   // nothing
    };
    struct Answer {
        Reply reply = Reply::Restart;
        std::int32_t offset = 0;
    };

    // A file header as the receiver reads it back ("%s %ld %u %u").
    struct Header {
        std::string name;
        std::int32_t size = 0;
        std::uint16_t date = 0;
        std::uint16_t time = 0;
        bool parsed = false;  // all four fields were there
    };

    // One file the receiver accepted.
    struct File {
        Header header;
        std::int32_t start = 0;  // offset it was accepted at
        Bytes data;              // bytes held from `start` on, in order
        bool complete = false;   // FRAME_EOF with every byte held
        bool aborted = false;    // the sender sent FRAME_ABORT
        int early_eofs = 0;      // FRAME_EOF heard short of the size
        std::int32_t position() const { return start + static_cast<std::int32_t>(data.size()); }
    };

    // Installs itself as the port's on_wire listener.
    explicit ScriptedReceiver(SimLine& port);

    // The answer to the `attempt`-th header (1, 2, ...) of a file offer.
    // Default: restart at 0.
    std::function<Answer(const Header&, int attempt)> answer_header;
    // Sees every event (frame or lone byte) first; returning true skips
    // the default handling of it.
    std::function<bool(const WireEvent&)> intercept;

    bool answer_start = true;   // RECEIVER_READY twice for a SENDER_READY
    bool ack_eof = true;        // FRAME_EOF_ACK twice for a whole file
    bool ack_eot = true;        // ACK for EOT
    std::int64_t reply_delay = 0;  // hundredths between hearing and answering
    // Like the real receiver's trouble score: after this many early ends of
    // one file it gives the file up (FRAME_ABORT twice) instead of asking
    // again for ever.
    int max_early_eofs = 5;

    // Sends bytes to the program (after reply_delay).
    void reply(const Bytes& bytes);
    void reply_frame(std::uint16_t type, std::int32_t offset = 0) {
        reply(frame_bytes(type, offset));
    }

    const std::vector<File>& files() const { return files_; }
    // Every byte heard, with its time, and the same split into events.
    const std::vector<WireByte>& heard() const { return heard_; }
    const std::vector<WireEvent>& events() const { return events_; }
    long offers() const { return offers_; }  // file offers answered

private:
    enum class State { Start, Header, Data };

    void feed(const std::vector<std::uint8_t>& bytes);
    void parse();
    void handle(const WireEvent& ev);
    void handle_header(const WireEvent& ev);
    void handle_data(const WireEvent& ev);

    SimLine& port_;
    State state_ = State::Start;
    int attempt_ = 0;
    long offers_ = 0;
    std::vector<File> files_;
    std::vector<WireByte> heard_;
    std::vector<WireByte> pending_;  // not yet a whole event
    std::vector<WireEvent> events_;
};

}  // namespace qtrak::test
