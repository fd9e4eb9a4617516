// Receiving one file: the start-up handshake, the frame loop, the file
// header with its create / resume / skip decision, and the data stream with
// its recovery by byte offset. receiver.cpp holds the start-up, the loop and
// the header; receiver_stream.cpp the data, the end of file and the
// data-flow time-out. Their shared state and steps: receiver_state.h.
#pragma once

#include "protocol/context.h"
#include "protocol/outcome.h"

namespace qtrak {

// Receives one file. Completed or skipped: call again for the next one;
// any other ending means no further file comes in this session (EOT, no
// sender, keyboard abort, carrier lost, transfer cancelled). `told_ready`:
// the call before ended with RECEIVER_READY (its outcome's told_ready), so
// this one waits for the header at once.
// `sender_tags`: an earlier call's outcome said so.
FileOutcome receive_file(Context& ctx, bool told_ready = false, bool sender_tags = false);

// Whether another file may follow this one.
bool another_file_may_follow(const FileOutcome& received);

}  // namespace qtrak
