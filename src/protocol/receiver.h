// Receiving one file: the start-up handshake, the frame loop, the file
// header with its create / resume / skip decision, and the data stream with
// its recovery by byte offset. receiver.cpp holds the start-up, the loop and
// the header; receiver_stream.cpp the data, the end of file and the
// data-flow time-out. Their shared state and steps: receiver_state.h.
#pragma once

#include "protocol/context.h"
#include "protocol/outcome.h"

namespace qtrak {

// How a call begins.
enum class StartUp {
    prime,       // waits for SENDER_READY and answers it
    told_ready,  // the call before ended with RECEIVER_READY (its outcome's
                 // told_ready): the header may come at once
    // Quick mode, the session's first call: the sender's first offers may
    // have gone with the input the port discarded as it opened, and a
    // sender without quick mode offers again only after a silent second.
    // RECEIVER_READY is said once at once, and the header awaited as after
    // told_ready; a sender that follows the protocol reads bytes only in
    // its start wait, where this is the answer. Frames before any offer are
    // an earlier call's and are passed over, as the start-up passes them
    // over.
    say_ready,
};

// Receives one file. Completed or skipped: call again for the next one;
// any other ending means no further file comes in this session (EOT, no
// sender, keyboard abort, carrier lost, transfer cancelled).
// `sender_tags`: an earlier call's outcome said so.
FileOutcome receive_file(Context& ctx, StartUp start, bool sender_tags = false);
inline FileOutcome receive_file(Context& ctx, bool told_ready = false, bool sender_tags = false) {
    return receive_file(ctx, told_ready ? StartUp::told_ready : StartUp::prime, sender_tags);
}

// Whether another file may follow this one.
bool another_file_may_follow(const FileOutcome& received);

}  // namespace qtrak
