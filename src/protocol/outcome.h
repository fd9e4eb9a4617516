// What a transfer of one file came to. The protocol reports it; the session
// logs it and decides how the run goes on or ends.
#pragma once

#include <cstdint>
#include <string>

namespace qtrak {

enum class Ending {
    completed,   // the whole file went through
    skipped,     // the receiver turned it down, or holds it already
    not_sent,    // sender: no such file, unreadable, or too large; the batch goes on
    failed,      // given up: no answer, refused, aborted by the far end, a read error
    unacknowledged,  // sender: all of it went out, but the end was never confirmed
    line_lost,   // the carrier went
    key_abort,   // the operator pressed a key
    signalled,   // a hang-up, terminate, interrupt or quit signal ended it
    cancelled,   // receiver: too many errors, a disk write error, a false start
    batch_over,  // receiver: the sender ended the batch, or none came
};

// Why a file ended, where its ending alone does not say: both ends tell
// the operator in the same words.
enum class Cause {
    unknown,
    holds_file,       // skipped: the receiver holds it already
    cannot_create,    // skipped: the receiver cannot create it
    cannot_resume,    // skipped: the receiver cannot write on its copy
    bad_header,       // skipped: the header or its name was unusable
    in_use,           // skipped: another transfer is receiving it
    no_answer,        // the far end went quiet (waited_hsec)
    too_many_errors,  // given up after too many restarts or time-outs
    line_lost,        // the carrier went (also before the data)
    by_receiver,      // the receiver cancelled it
    by_sender,        // the sender cancelled it
    cannot_read,      // sender: the file could not be read
    too_large,        // sender: too large for the header's 32-bit size
};

struct FileOutcome {
    Ending ending = Ending::batch_over;
    // What the logs call the file: the announced name when sending, the
    // local path when receiving; empty before a file was named.
    std::string name;
    // Completed: the whole length. Otherwise what went through: the offset
    // the sender last reached, or the bytes the receiver holds.
    std::int32_t bytes = 0;
    std::int32_t size = 0;  // the announced size
    // Where this call's data began: a resumed file's length already held.
    std::int32_t start_offset = 0;
    // Clock readings around the data phase, for the CPS figure.
    std::int32_t start_hsec = 0;
    std::int32_t end_hsec = 0;
    // Restarts of the data stream, asked for or answered: the DSZ log's
    // error count.
    int errors = 0;
    Cause cause = Cause::unknown;
    // No answer: how long the far end was waited for.
    std::int32_t waited_hsec = 0;
    // Receiver, quick mode: the sender was told RECEIVER_READY for the next
    // file already, right after this one's FRAME_EOF_ACK.
    bool told_ready = false;
    // Receiver, quick mode: the sender has tagged a header in this batch,
    // so blocks may come right behind a header that went missing.
    bool sender_tags = false;
};

}  // namespace qtrak
