// Receiver: the data stream once the header is accepted, its recovery by
// byte offset, the end of file and the data-flow time-out.
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "host/screen.h"
#include "host/signals.h"
#include "host/text.h"
#include "port/line.h"
#include "port/line_time.h"
#include "protocol/receiver_state.h"
#include "protocol/timeouts.h"

namespace qtrak {

namespace {

// Asks for the stream again from the first byte not yet held. The waiting
// input is stale and goes first, so the answer's frames are not thrown away
// with it. Quick mode keeps the input when the request repeats one at the
// same offset that is still unanswered: the stream it asked for may be
// arriving already, right behind the stale data.
void request_restart(ReceiveState& st) {
    ++st.out.errors;
    const bool repeated = st.ctx.settings.quick && st.awaiting_restart &&
                          st.requested_offset == st.position;
    if (!repeated) flush_rx(st.ctx.port());
    send_reply(st, FRAME_RESTART, st.position);
    await_stream_from_position(st);
}


// How long after a restart request frames of the stream before it may
// still come: a sender may push its whole transmit buffer and the block it
// was queueing before it sees the request, then pause; and the request and
// the last of those frames each cross the line, a round trip as the
// header's answer measured it. Beyond that the request was lost.
std::int32_t lost_request_hsec(const ReceiveState& st) {
    const Context& ctx = st.ctx;
    const std::int64_t ns = line_time_ns(QUICK_LOST_REQUEST_BYTES, ctx.settings.connect_rate);
    if (ns < 0) return AFTER_RECOVERY_HSEC;  // no rate: the data-flow time-out asks
    std::int64_t hsec = ns / 10'000'000 + RESTART_PAUSE_HSEC;
    if (st.round_trip_hsec > 0) hsec += st.round_trip_hsec;
    if (hsec < QUICK_LOST_REQUEST_MIN_HSEC) hsec = QUICK_LOST_REQUEST_MIN_HSEC;
    return static_cast<std::int32_t>(hsec);
}

// Quick mode: a restart request is outstanding, and what came may still be
// the stream of before it.
bool request_in_flight(const ReceiveState& st) {
    return st.ctx.settings.quick && st.awaiting_restart &&
           elapsed_hsec(st.requested_hsec, st.ctx.clock().now_hsec(0)) < lost_request_hsec(st);
}


// How long a request may go unanswered before it is asked again: until it
// counts as lost, or, once a request of this file has brought its stream,
// twice the longest that took and half the sender's pause. The sender
// shows there how long it takes to empty what it cannot take back and
// start over; a request far slower than that was lost (the line back
// damages requests too). Asking again early costs a sender that did get
// the request one more start at the same offset.
std::int32_t ask_again_hsec(const ReceiveState& st) {
    const std::int32_t lost = lost_request_hsec(st);
    if (st.slowest_answer_hsec < 0) return lost;
    const std::int64_t seen = 2 * std::int64_t{st.slowest_answer_hsec} + RESTART_PAUSE_HSEC / 2;
    return seen < lost ? static_cast<std::int32_t>(seen) : lost;
}

// Quick mode: a block beyond the position long after the last request
// means that request never reached the sender, which streams on. It is
// asked once more at once instead of after the data-flow time-out; that
// time-out still runs from the first request and costs what it costs. The
// input stays: the first request may have got through after all.
void ask_again_if_lost(ReceiveState& st) {
    Context& ctx = st.ctx;
    if (!ctx.settings.quick || !st.awaiting_restart || st.asked_again) return;
    if (st.head.offset < st.position) return;  // stale data from before the request
    if (elapsed_hsec(st.requested_hsec, ctx.clock().now_hsec(0)) < ask_again_hsec(st)) return;
    st.asked_again = true;
    st.stale_ahead = -1;
    send_reply(st, FRAME_RESTART, st.position);
    show(ctx.screen, "Asking Again For %-8ld\n", static_cast<long>(st.position));
}

// Quick mode: a frame beyond the position while no restart request waits
// for its stream. Stale frames come only before the stream asked for, and
// a stream goes in order, so the frame at the position went missing (its
// lead-in or head damaged, its offset among them). Asked at once instead
// of after the data-flow time-out, which passes over every frame behind
// it meanwhile.
bool frame_went_missing(const ReceiveState& st) {
    return st.ctx.settings.quick && !st.awaiting_restart && st.head.offset > st.position;
}

// Quick mode, a restart request outstanding: a frame beyond the position
// whose offset falls back below one seen since the request. The stream of
// before the request only went forward, so this is the stream the sender
// began at the position, and its first frame went missing.
bool new_stream_lost_its_first(const ReceiveState& st) {
    return st.ctx.settings.quick && st.awaiting_restart && st.head.offset > st.position &&
           st.head.offset < st.stale_ahead;
}

// A frame that cannot be stored where it stands: one point of trouble, and
// the stream asked for again from the position.
Pass stream_error(ReceiveState& st) {
    if (add_trouble(st, 1)) return cancel_transfer(st, TOO_MANY_ERRORS);
    request_restart(st);
    show(st.ctx.screen, "Data Stream Error at %-8ld\n", static_cast<long>(st.position));
    return Pass::next;
}

// Quick mode: a sender that tags its headers sends the blocks right behind
// one once this receiver has said RECEIVER_READY after a completed file;
// when that header went missing its blocks and its end come here. They are
// passed over unread, and the sender is told once, as for a damaged header,
// so that it sends the header again. The sender is sending, so a stray EOT
// among the blocks' bytes no longer ends the batch. True when so.
bool passed_over_without_header(ReceiveState& st) {
    if (!(st.ctx.settings.quick && st.sender_tags && st.told_ready)) return false;
    st.out_of_step = true;
    st.unasked = false;
    if (!std::exchange(st.told_header_missing, true)) send_reply(st, FRAME_FCB_NAK);
    return true;
}

// Writes the good block in st.head at `position`. With /F, RTS is held low
// for just the disk write, so the sender pauses while the disk is busy.
Pass store_block(ReceiveState& st, const std::uint8_t* block) {
    Context& ctx = st.ctx;
    const bool hold_rts = ctx.settings.hold_rts_on_write;
    if (hold_rts) ctx.port().set_rts(0);
    errno = 0;
    const std::int64_t written = st.file_handle.write(block, st.head.length);
    const int write_error = errno;
    if (hold_rts) ctx.port().set_rts(1);
    // Only bytes on disk count, so a file cut here is still a true prefix
    // of the sender's and can be resumed. The write moved the file's time;
    // the sender's goes back at once, so that a run killed outright (or a
    // machine that lost power) still leaves a file the next offer resumes.
    const std::int32_t from = st.position;
    if (written > 0) {
        st.position = static_cast<std::int32_t>(st.position + written);
        st.file_handle.set_time(st.stamp_seconds);
    }
    st.out.bytes = st.position;
    // The stream goes on only over a whole block: the sender would never
    // send the missing part again, so the file could not complete. A file
    // whose name went with its directory would complete into nothing.
    if (written != st.head.length || st.file_handle.unlinked()) {
        st.doubtful_from = -1;
        // A disk that takes no more may say nothing at all.
        const std::string reason =
            written != st.head.length ? std::strerror(write_error != 0 ? write_error : ENOSPC)
                                      : "its name was removed while it was being received";
        const Pass cancelled = cancel_transfer(st, "Disk Write Error, Canceling Transfer.\n");
        show(ctx.screen, "can't write %s: %s\n", st.local_path.c_str(), reason.c_str());
        return cancelled;
    }
    st.doubtful_from = st.out_of_step ? from : -1;
    st.out_of_step = false;
    show(ctx.screen, "\rOffset %ld\r", static_cast<long>(st.position));
    show_progress(ctx, bare_name(st.local_path), false, st.position, st.announced_size,
                  st.first_position, st.start_hsec);
    st.deadline = ctx.clock().now_hsec(AFTER_GOOD_BLOCK_HSEC);
    st.error_count = 0;
    st.awaiting_restart = false;
    return Pass::next;
}

// A FRAME_ABORT as a sender sends it, every field it does not use 0. One
// bit of a FRAME_EOF's type turns it into FRAME_ABORT (6 into 4), but that
// head still carries the file size: taken as the end of file it was, it is
// answered with a restart, not the end of the file.
bool sender_gave_up(const FrameHead& head) {
    return head.offset == 0 && head.length == 0 && head.crc == 0;
}

// The sender gave the file up: the file ends here, as the sender ends it on
// the receiver's abort. Asking it for the stream again would only wait out
// the time-outs of a sender that is gone.
Pass on_sender_abort(ReceiveState& st) {
    show(st.ctx.screen, "%s", SENDER_ABORT);
    close_partial_file(st);
    drain_line(st.ctx.line);
    st.out.cause = Cause::by_sender;
    return stop(st, Ending::failed);
}

Pass complete_file(ReceiveState& st) {
    // The file is complete only where the board will look for it: a name
    // renamed away or given to another file meanwhile would have the run
    // report a file that is not there, or the wrong one.
    if (!st.file_handle.is_at(st.local_path)) {
        const Pass cancelled = cancel_transfer(st, "File Moved, Canceling Transfer.\n");
        show(st.ctx.screen, "can't complete %s: the name no longer leads to the file received\n",
             st.local_path.c_str());
        return cancelled;
    }
    st.end_hsec = st.ctx.clock().now_hsec(0);
    show_progress(st.ctx, bare_name(st.local_path), false, st.position, st.announced_size,
                  st.first_position, st.start_hsec, ProgressStage::done);
    show(st.ctx.screen, "\rEnd Of File,  ");
    // FRAME_EOF_ACK twice, in one write. Quick mode says it is ready for
    // the next file right behind, before being asked: a sender reads what
    // waits after FRAME_EOF_ACK when it offers the next one, and takes
    // RECEIVER_READY there as the answer. One round trip a file less.
    st.head = make_head(FRAME_EOF_ACK, st.header_tag);
    std::uint8_t reply[2 * FRAME_BARE_SIZE + 2];
    std::size_t n = encode_bare_frame(st.head, reply);
    n += encode_bare_frame(st.head, reply + n);
    if (st.ctx.settings.quick) {
        reply[n++] = RECEIVER_READY;
        reply[n++] = RECEIVER_READY;
        st.out.told_ready = true;
    }
    put_bytes(st.ctx.port(), reply, static_cast<std::uint16_t>(n));
    st.file_handle.set_stamp(DosStamp{st.announced_date, st.announced_time});
    st.file_handle.close();
    st.file_open = false;
    // The whole length, also of a resumed file; the time is this call's.
    st.out.ending = Ending::completed;
    st.out.bytes = st.position;
    st.out.start_hsec = st.start_hsec;
    st.out.end_hsec = st.end_hsec;
    return Pass::file_done;
}

}  // namespace

void await_stream_from_position(ReceiveState& st) {
    st.deadline = st.ctx.clock().now_hsec(AFTER_RECOVERY_HSEC);
    st.awaiting_restart = true;
    st.asked_again = false;
    st.requested_hsec = st.ctx.clock().now_hsec(0);
    st.requested_offset = st.position;
    st.stale_ahead = -1;
    st.out_of_step = true;
}

// Quick mode: the stream of before a request still arrives, so the line
// and the sender are alive; the stream asked for comes right behind it. On
// a slow line or behind a deep queue that takes longer than the recovery
// deadline allows, so each stale frame (or byte) gives the time its own bytes take
// and the wait after a good block. A request that is never answered still
// times out, once that stale data should have passed.
void stale_input_keeps_line_alive(ReceiveState& st, std::uint16_t length) {
    if (!request_in_flight(st)) return;
    Clock& clock = st.ctx.clock();
    const std::int64_t ns = line_time_ns(FRAME_BARE_SIZE + length, st.ctx.settings.connect_rate);
    const std::int32_t hsec = AFTER_GOOD_BLOCK_HSEC + static_cast<std::int32_t>(ns / 10'000'000);
    const std::int32_t due = clock.now_hsec(hsec);
    if (elapsed_hsec(st.deadline, due) > 0) st.deadline = due;
}

bool take_back_doubtful(ReceiveState& st) {
    if (st.doubtful_from < 0) return false;
    // The bytes before it are trusted; cutting back to them leaves a true
    // prefix, which the restart that follows fills again.
    if (st.file_handle.truncate_to(st.doubtful_from)) {
        st.position = st.doubtful_from;
        st.out.bytes = st.position;
    }
    st.doubtful_from = -1;
    return true;
}

Pass on_data_frame(ReceiveState& st) {
    Context& ctx = st.ctx;
    if (!st.file_open) {
        if (st.said_at_open && st.unasked) return Pass::next;
        if (passed_over_without_header(st)) return Pass::next;
        return cancel_transfer(st, "Sender Did False Start, Canceling Transfer.\n");
    }
    st.streamed = true;
    // The first head after the header's answer comes a round trip later.
    if (st.round_trip_hsec < 0) {
        st.round_trip_hsec = elapsed_hsec(st.start_hsec, ctx.clock().now_hsec(0));
    }
    // A frame from before the last restart (or a false start inside a
    // block): passed over unread, at no cost.
    if (st.head.offset != st.position) {
        // Out of place right after a doubtful block: that block was
        // probably this stream's, misplaced; ask again from before it.
        if (take_back_doubtful(st)) {
            return stream_error(st);
        }
        show(ctx.screen, "Got Offset %ld, Looking For %ld\n", static_cast<long>(st.head.offset),
             static_cast<long>(st.position));
        st.out_of_step = true;
        if (frame_went_missing(st) || new_stream_lost_its_first(st)) {
            return stream_error(st);
        }
        if (st.head.offset > st.stale_ahead) st.stale_ahead = st.head.offset;
        stale_input_keeps_line_alive(st, st.head.length <= BLOCK_SIZE ? st.head.length : 0);
        ask_again_if_lost(st);
        return Pass::next;
    }
    // In place: a block in doubt before this one was this stream's.
    st.doubtful_from = -1;
    if (st.ctx.settings.quick && st.awaiting_restart) {
        const std::int32_t took = elapsed_hsec(st.requested_hsec, ctx.clock().now_hsec(0));
        if (took > st.slowest_answer_hsec) st.slowest_answer_hsec = took;
    }
    // A length the block buffer cannot hold is never read into it; the
    // block counts as damaged.
    std::uint8_t* block = ctx.block.data();
    if (st.head.length <= BLOCK_SIZE &&
        read_block(ctx.line, static_cast<std::int16_t>(st.head.length), st.head.crc, block) == 1) {
        // The sender never sends past the size it announced; a block that
        // would is not written, so no far end can fill the disk.
        if (std::int64_t{st.position} + st.head.length > st.announced_size) {
            take_back_doubtful(st);
            return cancel_transfer(st, "Block Past End Of File, Canceling Transfer.\n");
        }
        return store_block(st, block);
    }
    // A block cut by a stop is no damaged block: the next pass ends the
    // transfer without a restart request first.
    if (stop_pending()) return Pass::next;
    return stream_error(st);
}

Pass on_end_of_file(ReceiveState& st) {
    // Before any header there is nothing to compare, stamp or close: the
    // frame is passed over and the wait for the header goes on.
    if (!st.file_open) {
        passed_over_without_header(st);
        return Pass::next;
    }
    st.streamed = true;
    // The end right behind a block in doubt, at the position it reached,
    // confirms it as a data frame would; anything else takes it back.
    if (!(st.head.type == FRAME_EOF && st.head.offset == st.position)) take_back_doubtful(st);
    st.doubtful_from = -1;
    // The frame's own offset is not trusted otherwise; the count on disk
    // decides.
    if (st.position == st.announced_size) return complete_file(st);
    if (st.head.type == FRAME_ABORT && sender_gave_up(st.head)) return on_sender_abort(st);
    // Quick mode: while a restart request waits for its stream, an end of
    // file is the end of the stream of before it. Asking again for it would
    // only make the sender start over once more, behind another stale end.
    // Passed over like a stale block, unless it comes so late that the
    // request must have been lost.
    if (request_in_flight(st)) {
        st.out_of_step = true;
        stale_input_keeps_line_alive(st, 0);
        show(st.ctx.screen, "Got Offset %ld, Looking For %ld\n", static_cast<long>(st.head.offset),
             static_cast<long>(st.position));
        return Pass::next;
    }
    if (add_trouble(st, 1)) return cancel_transfer(st, TOO_MANY_ERRORS);
    request_restart(st);
    show(st.ctx.screen, "Error, Got Premature End Of File at %-8ld\n", static_cast<long>(st.position));
    return Pass::next;
}

Pass on_data_flow_timeout(ReceiveState& st) {
    take_back_doubtful(st);
    if (add_trouble(st, TIMEOUT_TROUBLE)) return cancel_transfer(st, TOO_MANY_ERRORS);
    ++st.out.errors;
    // Here the reply goes first and the input is dropped after it: after a
    // silence whatever trickled in since is stale.
    send_reply(st, FRAME_RESTART, st.position);
    flush_rx(st.ctx.port());
    await_stream_from_position(st);
    show(st.ctx.screen, "Data Flow Time at %-8ld\n", static_cast<long>(st.position));
    return Pass::next;
}

}  // namespace qtrak
