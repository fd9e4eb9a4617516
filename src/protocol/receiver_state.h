// The receiver's inner state and the steps receiver.cpp and
// receiver_stream.cpp share; only they (and their tests) include it.
#pragma once

#include <cstdint>
#include <string>

#include "host/files.h"
#include "protocol/context.h"
#include "protocol/frame.h"
#include "protocol/outcome.h"
#include "protocol/texts.h"
#include "protocol/timeouts.h"

namespace qtrak {

// Reads n bytes (0 to BLOCK_SIZE) from the line into `buffer`. A stall
// waits BLOCK_IDLE_WAIT_SEC afresh each time, so a block that trickles in is
// read whole. 1 when all n arrived and their crc16 is `crc`, else 0.
int read_block(Line& line, std::int16_t n, std::uint16_t crc, std::uint8_t* buffer);

// The working state of one receive_file call; nothing of it outlives the
// call. `position` is at once the bytes on disk and the offset of the next
// byte expected: a block is written only when it starts exactly there.
struct ReceiveState {
    explicit ReceiveState(Context& context) : ctx(context) {}

    Context& ctx;
    FileOutcome out;  // what the call comes to
    FrameHead head;  // every head read, and every reply built
    bool file_open = false;
    File file_handle;
    std::string local_path;  // upload_dir + the name as it stands on disk
    std::int32_t announced_size = 0;
    std::uint16_t announced_date = 0;
    std::uint16_t announced_time = 0;
    // The announced date and time as the host's file time, worked out once:
    // the partial file carries it after every block.
    std::int64_t stamp_seconds = -1;
    std::int32_t position = 0;
    std::int32_t first_position = 0;  // held when the data began
    // The header text accepted, and whether anything of its stream (a data
    // frame, an end) has come since.
    std::string accepted_header;
    bool streamed = false;
    std::int16_t error_count = 0;  // trouble score; above MAX_TROUBLE_SCORE cancels
    std::int64_t troubles = 0;     // in this file; past max_file_troubles cancels
    std::int32_t deadline = 0;
    std::int32_t start_hsec = 0;
    std::int32_t end_hsec = 0;
    // Quick mode: a restart request for `requested_offset` waits for its
    // stream since this time; a lost one is asked again once. The round trip
    // is the time from the header's answer to the first data head.
    bool awaiting_restart = false;
    bool asked_again = false;
    std::int32_t requested_hsec = 0;
    std::int32_t requested_offset = -1;
    std::int32_t round_trip_hsec = -1;
    // The highest offset beyond the position that a frame has shown since
    // the last request; -1 when none has.
    std::int32_t stale_ahead = -1;
    // The longest a request of this file took to bring the frame it asked
    // for (whole or damaged); -1 before one has.
    std::int32_t slowest_answer_hsec = -1;
    // The head is not covered by the CRC, so a block whose head was damaged
    // into the receiver's position passes its check. That takes a second
    // fault: the frame awaited went missing before it, or stale frames
    // were still arriving. Either way something was passed over first: a
    // byte hunted through, a head rejected, a frame at another offset or of
    // another type, input flushed for a restart request. Set from then to
    // the next frame that stands exactly at the position; a block stored
    // while it is set is in doubt.
    bool out_of_step = false;
    // Where a block stored in doubt began; -1 when the last block stored is
    // trusted. The next frame whose offset is the position after it (a data
    // frame, or FRAME_EOF at the end) confirms it: a misplaced block is
    // followed by its own stream's frames, whose offsets cannot match
    // without a third fault. A frame elsewhere, a repeated header, the end
    // of the file or a time-out first takes it back.
    std::int32_t doubtful_from = -1;
    // Waiting for the header. Quick mode: the call began after
    // RECEIVER_READY went out unasked and no SENDER_READY came since (so EOT
    // still ends the batch, as in the start-up). RECEIVER_READY was said,
    // and a new offer is answered again from `answer_again_hsec` on.
    bool unasked = false;
    // Said as the session began (StartUp::say_ready): until an offer comes,
    // a data frame is an earlier call's.
    bool said_at_open = false;
    bool answered_ready = false;
    std::int32_t answer_again_hsec = 0;
    // Quick mode: the tag of the header accepted (0: none), said back in
    // FRAME_EOF_ACK; whether that header had its blocks right behind it; and
    // whether the sender has tagged a header in this batch.
    std::int32_t header_tag = 0;
    bool streamed_header = false;
    bool sender_tags = false;
    bool told_header_missing = false;  // blocks came without a header
    bool told_ready = false;           // the call began after RECEIVER_READY unasked
};

// What one pass of the frame loop leads to.
enum class Pass {
    next,      // the loop goes on
    file_done, // receive_file returns 1 (completed or skipped)
    stop,      // receive_file returns 0
};

// Steps the two halves of receive_file share; nothing else calls them.

// Adds `points` to the trouble score; true when it is now above the limit,
// or the file has seen too many troubles, and the transfer must be
// cancelled.
bool add_trouble(ReceiveState& st, int points);

// Builds a reply in st.head (type, magic, offset; zero elsewhere) and sends
// it without a block.
void send_reply(ReceiveState& st, std::uint16_t type, std::int32_t offset = 0);
// Shows `message`, FRAME_ABORT twice, closes a partial file, drains the
// line. Always Pass::stop, with `ending` as the outcome.
Pass cancel_transfer(ReceiveState& st, const char* message, Ending ending = Ending::cancelled);
// Stamps the open file with the sender's date and time and closes it, so a
// later offer of the same file resumes it; deletes it under /K.
void close_partial_file(ReceiveState& st);
// Discards the line until it has been quiet for `quiet_hsec`, at most
// `overall_hsec`, or until a stop signal.
void drain_line(Line& line, std::int32_t overall_hsec = DRAIN_OVERALL_HSEC,
                std::int32_t quiet_hsec = DRAIN_QUIET_HSEC);
// Ends the call with `ending`.
Pass stop(ReceiveState& st, Ending ending);
// Quick mode, a restart request outstanding: input of the stream of before
// it (a frame of `length` bytes, or a byte) moves the data-flow deadline on
// by what it takes, until that stream should have ended.
void stale_input_keeps_line_alive(ReceiveState& st, std::uint16_t length);
// A request for the stream from the position is out (or the answer to a
// header said where it goes on): frames of the stream before it are stale.
void await_stream_from_position(ReceiveState& st);
// Takes a doubtful block back off the file; true when there was one.
bool take_back_doubtful(ReceiveState& st);
// A stop signal: named on screen, FRAME_ABORT twice while the line holds
// (what ESC sends), the partial file closed as after ESC. Pass::stop.
Pass stop_on_signal(ReceiveState& st, int sig);

// Handlers of the frame loop, with st.head just read.
Pass on_file_header(ReceiveState& st);
Pass on_data_frame(ReceiveState& st);
// FRAME_EOF, and FRAME_ABORT: the end of a whole file as FRAME_EOF is, else
// the end of the file short of its size.
Pass on_end_of_file(ReceiveState& st);
// The deadline passed while a file is open.
Pass on_data_flow_timeout(ReceiveState& st);

}  // namespace qtrak
