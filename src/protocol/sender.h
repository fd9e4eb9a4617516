// Sending one file.
#pragma once

#include <string>

#include "protocol/context.h"
#include "protocol/outcome.h"

namespace qtrak {

// What the files before showed of the receiver; a batch carries it from
// one file to the next.
struct FarEnd {
    // Quick mode: it said RECEIVER_READY unasked after a completed file, or
    // right behind the answer that accepted one, as only a receiver in
    // quick mode does, and does after every one.
    bool quick = false;
    // ... and the file before completed: it is waiting for the header.
    bool ready = false;
    // It said a header's tag back in its FRAME_EOF_ACK: it takes a header
    // with the file's blocks right behind it.
    bool streams = false;
    // Headers tagged so far (the tags alternate), and the last round trip
    // from a header to its answer.
    unsigned tags = 0;
    std::int32_t round_trip_hsec = 0;
};

// Offers, announces and streams the file at `path` under the bare `name`.
FileOutcome send_file(Context& ctx, const std::string& path, const std::string& name,
                      FarEnd& far_end);
// The same for a file on its own.
FileOutcome send_file(Context& ctx, const std::string& path, const std::string& name);

// Whether the batch goes on with its next file after this one.
bool batch_goes_on(const FileOutcome& sent);

}  // namespace qtrak
