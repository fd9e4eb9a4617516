// The sending side of one file: offer, announce, stream, wait for the end.
// The stream never waits for an answer; it glances at the line after each
// block and repositions by byte offset when the receiver asks.
#include "protocol/sender.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/files.h"
#include "host/keyboard.h"
#include "host/screen.h"
#include "host/signals.h"
#include "port/line.h"
#include "port/line_time.h"
#include "protocol/block_fit.h"
#include "protocol/frame.h"
#include "protocol/stop.h"
#include "protocol/texts.h"
#include "protocol/timeouts.h"

namespace qtrak {

namespace {

// The header text is read back word by word, so white space in a name
// (impossible on DOS, common here) would make the receiver take the wrong
// name. Each white-space character travels as '_'; the same file always
// maps to the same announced name, so a later offer still resumes.
std::string announced_name(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') c = '_';
    }
    return out;
}

// A signed 32-bit offset from the receiver is only an answer when it lies
// within the file: outside, no block could be read and no end reached.
bool valid_restart(std::int32_t offset, std::int32_t size) {
    return offset >= 0 && offset <= size;
}

void send_abort_twice(Context& ctx) {
    const FrameHead abort = make_head(FRAME_ABORT);
    frame_write(ctx.line, abort);
    frame_write(ctx.line, abort);
}

// A fixed pause, or in quick mode the line time of the `bytes` it waits
// for, at the connect rate, when that is shorter.
void settle(Context& ctx, std::int32_t fixed_hsec, std::int64_t bytes) {
    if (ctx.settings.quick) {
        const std::int64_t ns = line_time_ns(bytes, ctx.settings.connect_rate);
        if (ns >= 0 && ns < std::int64_t{fixed_hsec} * 10'000'000) {
            pause_ns(ctx.clock(), ns);
            return;
        }
    }
    pause_hsec(ctx.clock(), fixed_hsec);
}

// The line time after a restart's request within which the new stream's
// first head reaches the receiver before its data-flow time-out would ask
// again, less the gap and the filler ahead of that head.
std::int64_t time_out_in_time_ns(Context& ctx, std::int32_t round_trip_hsec) {
    const std::int64_t lead_in_ns = line_time_ns(RESTART_FILLER_BYTES + FRAME_BARE_SIZE, ctx.settings.connect_rate);
    const std::int64_t time_out = std::int64_t{AFTER_RECOVERY_HSEC - round_trip_hsec} * 10'000'000;
    return time_out - std::int64_t{QUICK_RESTART_GAP_HSEC} * 10'000'000 - lead_in_ns;
}

// The pause after a restart lets the stale stream clear the line. Quick
// mode waits for what is still on its way: what the port cannot take back
// (a kernel's queue, or what a pty holds as the port models it) and what a
// modem may hold, at the connect rate, and a moment more. Stale frames
// then end before the stream from the new offset begins, so a receiver
// that flushes its input when it meets one (a stale FRAME_EOF) does not
// flush the new stream's first frames with it; those that do arrive are
// passed over by their offset. The new stream could not overtake the
// stale one anyway, so waiting it out in full costs only the moment
// between them, however deep the queue: cut short, the stale end would
// come right before the new stream, and a receiver that asks again at its
// data-flow time-out meanwhile would be answered as if it had seen the new
// one. `answer_hsec` more when a FRAME_EOF may be among the stale bytes: a
// receiver without quick mode asks again when it meets it and flushes its
// input then, so the new stream starts only once that request could be
// back (it is then an echo, passed over). But where the stale data ends in
// time for the new stream to reach the receiver before its data-flow
// time-out would ask again (`round_trip_hsec` after it asked, as the
// header's answer measured it), the pause ends in time for that too: a
// time-out costs such a receiver more than a flushed first frame. A stop
// or a lost line ends the pause; the stream's next step acts on it.
// `kept`: the rest of a frame left in the port, which goes first.
void pause_after_restart(Context& ctx, std::int32_t answer_hsec, std::int32_t round_trip_hsec,
                         std::int32_t kept = 0) {
    const std::int64_t ns = line_time_ns(MODEM_FIFO_BYTES, ctx.settings.connect_rate);
    if (!ctx.settings.quick || ns < 0) {
        pause_hsec(ctx.clock(), RESTART_PAUSE_HSEC);
        return;
    }
    const std::int32_t beyond = ctx.port().tx_in_flight();
    const std::int64_t in_flight = std::int64_t{beyond > 0 ? beyond : 0} + kept;
    const std::int64_t in_flight_ns = in_flight > 0 ? line_time_ns(in_flight, ctx.settings.connect_rate) : 0;
    std::int64_t pause = ns + in_flight_ns + std::int64_t{QUICK_RESTART_GAP_HSEC} * 10'000'000;
    const std::int64_t longest = std::int64_t{QUICK_RESTART_PAUSE_MAX_HSEC} * 10'000'000;
    if (pause > longest) pause = longest;
    pause += std::int64_t{answer_hsec} * 10'000'000;
    // The filler and the first head must be in before the time-out; where
    // the stale data itself outlasts that, the time-out is bound to ask,
    // and flushes, and the new stream comes only after it.
    const std::int64_t time_out = std::int64_t{AFTER_RECOVERY_HSEC - round_trip_hsec} * 10'000'000;
    const std::int64_t in_time = time_out_in_time_ns(ctx, round_trip_hsec);
    if (ns + in_flight_ns < in_time) {
        if (pause > in_time) pause = in_time;
    } else if (pause < time_out + std::int64_t{QUICK_TIME_OUT_SLACK_HSEC} * 10'000'000) {
        pause = time_out + std::int64_t{QUICK_TIME_OUT_SLACK_HSEC} * 10'000'000;
    }
    // Its own deadlines, not that of the wait it may be called in: a port
    // that sleeps sleeps no longer than the pause.
    Clock& clock = ctx.clock();
    const std::int64_t piece = std::int64_t{QUICK_RESTART_PIECE_HSEC} * 10'000'000;
    for (; pause > 0 && !stop_pending() && carrier_present(ctx.port()); pause -= piece) {
        const std::int64_t now = pause < piece ? pause : piece;
        const Clock::Watch watch(clock, clock.now_hsec(static_cast<std::int32_t>(now / 10'000'000 + 1)));
        pause_ns(clock, now);
    }
}

// Quick mode: a receiver that turned down a header with the blocks right
// behind it lets what is still on its way go by until the line has been
// quiet QUICK_SKIP_QUIET_HSEC; the next offer comes once that is over. A stop or
// a lost line ends the pause.
void pause_after_skip(Context& ctx) {
    const std::int32_t in_flight = ctx.port().tx_in_flight();
    std::int64_t pause = line_time_ns(MODEM_FIFO_BYTES + (in_flight > 0 ? in_flight : 0),
                                      ctx.settings.connect_rate);
    if (pause < 0) pause = 0;
    pause += std::int64_t{2 * QUICK_SKIP_QUIET_HSEC} * 10'000'000;
    Clock& clock = ctx.clock();
    const std::int64_t piece = std::int64_t{QUICK_RESTART_PIECE_HSEC} * 10'000'000;
    for (; pause > 0 && !stop_pending() && carrier_present(ctx.port()); pause -= piece) {
        const std::int64_t now = pause < piece ? pause : piece;
        const Clock::Watch watch(clock, clock.now_hsec(static_cast<std::int32_t>(now / 10'000'000 + 1)));
        pause_ns(clock, now);
    }
}

// Waits for a frame lead-in for ANSWER_HUNT_HSEC; the deadline is tested
// between reads, so a read begun just before it may run its full time. In
// quick mode the settling pause before it is left out, and the hunt gets
// that time, so the answer window keeps its length.
bool hunt_for_answer(Context& ctx, std::int32_t deadline) {
    while (!ctx.clock().deadline_passed(deadline) && !stop_pending()) {
        if (get_char_timed(ctx.line, ANSWER_BYTE_WAIT_SEC) == SOH) return true;
    }
    return false;
}

// The copies of FRAME_EOF_ACK a receiver sends for a file.
constexpr int LEFTOVER_ACKS = 2;

// The answer to a header: a lead-in and a head with the right magic within
// the hunt's window. Quick mode takes a reply's head without its last byte
// (frame_read_reply_head), and hunts on past a FRAME_EOF_ACK: one that a
// receiver sent twice for the file before, whose second copy may still be
// on its way when the header goes out; no receiver answers a header with
// it. `lead_in_hsec`: when the answer's lead-in came.
bool read_answer(Context& ctx, FrameHead& head, std::int32_t& lead_in_hsec) {
    const bool quick = ctx.settings.quick;
    const std::int32_t hunt = ANSWER_HUNT_HSEC + (quick ? HEADER_SETTLE_HSEC : 0);
    const std::int32_t deadline = ctx.clock().now_hsec(hunt);
    for (int passed_over = 0;; ++passed_over) {
        const bool lead_in = hunt_for_answer(ctx, deadline);
        lead_in_hsec = ctx.clock().now_hsec(0);
        if (!lead_in) return false;
        if (!(quick ? frame_read_reply_head(ctx.line, head) : frame_read_head(ctx.line, head))) {
            return false;
        }
        if (!quick || head.type != FRAME_EOF_ACK || passed_over >= LEFTOVER_ACKS) return true;
    }
}

// What waits before an offer was sent before it: the second FRAME_EOF_ACK
// of the file before, most often, and behind it, from a receiver in quick
// mode, RECEIVER_READY said unasked. That is the answer (a receiver that
// did not say it answers the offer, which still goes out); the rest is
// dropped. RECEIVER_READY if it was there, else 0. `behind_ack`: it came
// right behind a whole FRAME_EOF_ACK, as a quick receiver writes the two
// in one go; a stray byte on a noisy line is not taken for that.
int unasked_answer(SerialPort& port, bool& behind_ack) {
    std::uint8_t ack[FRAME_BARE_SIZE];
    encode_bare_frame(make_head(FRAME_EOF_ACK), ack);
    std::uint8_t last[FRAME_BARE_SIZE] = {};
    std::size_t seen = 0;
    behind_ack = false;
    // Only what has arrived: a line that brings bytes faster than they are
    // read would keep the look going for ever. The kernel is asked once for
    // each lot, not once for each byte.
    std::int32_t left = port.rx_arrived();
    for (std::int32_t ready = port.rx_ready(); ready > 0 && left > 0 && !stop_pending();
         ready = port.rx_ready()) {
        for (; ready > 0 && left > 0; --ready, --left) {
            const std::optional<std::uint8_t> ch = port.read_char();
            if (!ch) return 0;
            if (*ch == RECEIVER_READY) {
                behind_ack = seen >= FRAME_BARE_SIZE;
                for (std::size_t i = 0; behind_ack && i < FRAME_BARE_SIZE; ++i) {
                    behind_ack = last[(seen + i) % FRAME_BARE_SIZE] == ack[i];
                }
                return RECEIVER_READY;
            }
            last[seen++ % FRAME_BARE_SIZE] = *ch;
        }
    }
    return 0;
}

// Offers the file with SENDER_READY until the receiver answers
// RECEIVER_READY. False when it never does, cancels, the line drops, or a
// stop signal comes (the receiver has nothing to be told yet); `why` then
// says which.
bool start_wait(Context& ctx, FileOutcome& why, FarEnd& far_end) {
    if (stop_pending()) return false;
    const std::int32_t deadline = ctx.clock().now_hsec(START_WINDOW_HSEC);
    show(ctx.screen, "Waiting For Start\r");
    // A quick receiver said RECEIVER_READY behind its FRAME_EOF_ACK, and
    // does after every completed file: it is waiting for the header, and an
    // offer would only make it answer what it has said.
    if (ctx.settings.quick && far_end.ready) return true;
    // Quick mode looks at what waits first: read one byte at a time below,
    // each would cost one more SENDER_READY and wake the receiver once more.
    bool behind_ack = false;
    const int early = ctx.settings.quick ? unasked_answer(ctx.port(), behind_ack) : 0;
    // Said before this file's offer went out, right behind the end of the
    // file before: a receiver in quick mode.
    if (early == RECEIVER_READY && behind_ack) far_end.quick = true;
    put_twice(ctx.port(), SENDER_READY);
    const std::int32_t soon_until = ctx.clock().now_hsec(QUICK_OFFERS_SOON_HSEC);
    int last = early;
    int cancels = 0;
    why.cause = Cause::no_answer;
    why.waited_hsec = START_WINDOW_HSEC;
    while (last != RECEIVER_READY) {
        if (ctx.clock().deadline_passed(deadline) || stop_pending()) break;
        // A far end that follows the protocol passes over offers it has
        // already answered; only a silent line costs another one.
        const bool soon = ctx.settings.quick && !ctx.clock().deadline_passed(soon_until);
        last = (soon ? get_char_within(ctx.line, QUICK_OFFER_AGAIN_HSEC)
                     : get_char_timed(ctx.line, START_BYTE_WAIT_SEC)) & 0xFF;
        if (stop_pending()) break;  // offers nothing more
        if (last == CAN && ++cancels > MAX_START_CANCELS) {
            why.cause = Cause::by_receiver;
            return false;
        }
        if (last != RECEIVER_READY) put_char(ctx.port(), SENDER_READY);
        if (!carrier_present(ctx.port())) {
            why.cause = Cause::line_lost;
            return false;
        }
    }
    return last == RECEIVER_READY && !stop_pending();
}

enum class Announce { Accepted, Skipped, Failed };

// Why the receiver turned the file down, where its FRAME_SKIP says: only a
// receiver in quick mode puts a reason in the offset, which any sender
// passes over.
Cause skip_cause(const FrameHead& head) {
    switch (head.offset) {
    case SKIP_HOLDS_FILE: return Cause::holds_file;
    case SKIP_CANNOT_CREATE: return Cause::cannot_create;
    case SKIP_CANNOT_RESUME: return Cause::cannot_resume;
    case SKIP_BAD_HEADER: return Cause::bad_header;
    case SKIP_IN_USE: return Cause::in_use;
    default: return Cause::unknown;
    }
}

// The file header: the name, the size and the DOS date and time; in quick
// mode a tag in the head's offset (0 otherwise, as always). The frame's
// bytes.
std::size_t send_header(Context& ctx, const std::string& name, std::int32_t size, DosStamp stamp,
                 std::int32_t tag) {
    std::uint8_t* block = ctx.block.data();
    const int printed = std::snprintf(reinterpret_cast<char*>(block), BLOCK_SIZE + 1,
                                      "%s %ld %u %u", name.c_str(), static_cast<long>(size),
                                      static_cast<unsigned>(stamp.date),
                                      static_cast<unsigned>(stamp.time));
    // A host name is far shorter than a block; the cut only keeps an
    // absurd one from claiming bytes that were never printed.
    std::size_t length = printed < 0 ? 0 : static_cast<std::size_t>(printed);
    if (length > BLOCK_SIZE) length = BLOCK_SIZE;
    FrameHead head = make_head(FRAME_FCB, tag);
    head.length = static_cast<std::uint16_t>(length);
    head.crc = crc16(block, head.length);
    frame_write(ctx.line, head, block);
    return FRAME_BARE_SIZE + length;
}

// Sends the file header, up to MAX_HEADER_ATTEMPTS times, until the
// receiver accepts it (position set), skips it or gives it up. A stop
// signal fails it where it stands: the stream has not begun, and ESC has no
// frame for this phase either. A failure's cause goes to `why`.
// `round_trip_hsec`: from the header's leaving the port to the lead-in of
// its answer.
Announce announce(Context& ctx, const std::string& name, std::int32_t size, DosStamp stamp,
                  std::int32_t tag, std::int32_t& position, FileOutcome& why,
                  std::int32_t& round_trip_hsec) {
    SerialPort* port = &ctx.port();
    const std::int32_t began = ctx.clock().now_hsec(0);
    bool answered = false;  // some frame came back, if never a usable one
    for (int attempt = 1;; ++attempt) {
        if (attempt > MAX_HEADER_ATTEMPTS) {
            why.cause = answered ? Cause::too_many_errors : Cause::no_answer;
            why.waited_hsec = elapsed_hsec(began, ctx.clock().now_hsec(0));
            return Announce::Failed;
        }
        if (!carrier_present(*port)) why.cause = Cause::line_lost;
        if (!carrier_present(*port) || stop_pending()) return Announce::Failed;

        send_header(ctx, name, size, stamp, tag);
        if (stop_pending()) return Announce::Failed;

        // The answer to the header decides everything, so the whole header
        // must be on the line before the answer is looked for; a far end
        // that never reads cannot hold the sender here for ever.
        const Drain drained = drain_output(ctx.line, DRAIN_STALL_HSEC);
        if (drained == Drain::stalled || drained == Drain::stopped) {
            why.cause = Cause::no_answer;
            why.waited_hsec = elapsed_hsec(began, ctx.clock().now_hsec(0));
            return Announce::Failed;
        }
        // The pause only delays the hunt, which waits for the answer
        // anyway; quick mode hunts at once, for the same total time.
        const std::int32_t left_port = ctx.clock().now_hsec(0);
        if (!ctx.settings.quick) pause_hsec(ctx.clock(), HEADER_SETTLE_HSEC);

        FrameHead head;
        std::int32_t lead_in_hsec = left_port;
        const bool answer = read_answer(ctx, head, lead_in_hsec);
        round_trip_hsec = elapsed_hsec(left_port, lead_in_hsec);
        if (!answer) {
            if (stop_pending()) return Announce::Failed;
            continue;
        }
        answered = true;
        switch (head.type) {
        case FRAME_RESTART:
            if (!valid_restart(head.offset, size)) continue;
            position = head.offset;
            if (position > 0) {
                show(ctx.screen, "Restart At Offset %ld\n", static_cast<long>(position));
            }
            return Announce::Accepted;
        case FRAME_ABORT:
            port->clear_tx();
            why.cause = Cause::by_receiver;
            return Announce::Failed;
        case FRAME_SKIP:
            why.cause = skip_cause(head);
            return Announce::Skipped;
        default:
            continue;  // FRAME_FCB_NAK and anything else: the next attempt
        }
    }
}

// The longest a sender waits for its bytes to cross the line before its
// final wait starts: a week's clock is the bound of every deadline.
constexpr std::int64_t MAX_CROSSING_HSEC = 24 * 60 * 60 * 100;

// What an answer read during the stream asks for.
enum class Answer {
    none,
    restart,
    abort,
    end_acknowledged,
    // Quick mode, the blocks right behind the header: accepted elsewhere
    // than the stream began (a resumed file), turned down, or the header
    // refused (damaged, or missing and its blocks met).
    moved,
    skipped,
    header_lost,
};

// How the stream looks at the line for an answer.
enum class Look {
    at_once,  // data step: the next block is waiting to go
    waiting,  // final wait: nothing else to do, so the look may sleep
};

// Quick mode: where the data frames in the port end, so that a restart
// lets one whose head has gone finish when it is the one asked for. The
// receiver reads the block of a frame at its position: cut, that block is
// made up from whatever comes next, a damaged block that draws one more
// request; and where a frame takes longer on the line than a round trip,
// that request comes while the next copy is on its way, and cuts it too.
// Whole, it is stored, and the stream from the request's offset is passed
// over up to where it ends. A frame elsewhere is passed over unread, so
// its rest would only cost line time; a head cut short is a false head,
// passed over too. Counted in the bytes written since the port last held
// nothing of the stream.
class QueuedFrames {
public:
    // `offset`: a data frame's; negative for any other frame.
    void wrote(std::size_t bytes, std::int32_t offset) {
        frames_.push_back({written_, written_ + static_cast<std::int64_t>(bytes), offset});
        written_ += static_cast<std::int64_t>(bytes);
        // More than the port can hold have gone.
        if (frames_.size() > MAX_FRAMES) frames_.pop_front();
    }
    // The bytes still to go of the data frame at `offset` whose head has
    // gone, with `held` of those written still in the port (negative: it
    // cannot say); 0 when no such frame is partly out.
    std::int32_t rest(std::int32_t held, std::int32_t offset) const {
        const std::int64_t gone = written_ - held;
        if (held < 0 || gone < 0 || offset < 0) return 0;
        for (const Frame& f : frames_) {
            if (f.end <= gone) continue;
            const bool head_gone = gone >= f.start + static_cast<std::int64_t>(FRAME_BARE_SIZE);
            return f.offset == offset && head_gone ? static_cast<std::int32_t>(f.end - gone) : 0;
        }
        return 0;
    }
    // The port kept `kept` bytes of those (0, or all of that rest).
    void cleared(std::int32_t held, std::int32_t kept) {
        const std::int64_t gone = written_ - held;
        while (!frames_.empty() && frames_.front().end <= gone) frames_.pop_front();
        if (kept <= 0 || frames_.empty()) {
            clear();
            return;
        }
        frames_.resize(1);
        written_ = frames_.front().end;
    }
    void clear() {
        frames_.clear();
        written_ = 0;
    }

private:
    static constexpr std::size_t MAX_FRAMES = TX_BUFFER_SIZE / FRAME_BARE_SIZE + 2;
    struct Frame {
        std::int64_t start;
        std::int64_t end;
        std::int32_t offset;
    };
    std::int64_t written_ = 0;
    std::deque<Frame> frames_;
};

// Quick mode: the last restart, and until when another request for the
// same offset is only an echo of it. Such a request left the receiver
// before the first frame of the new stream could reach it: the receiver
// met a stale frame (a receiver without quick mode asks again at a stale
// FRAME_EOF) and flushed only stale data. Starting over once more would
// cut the new stream's first frame short for nothing and leave another
// stale FRAME_EOF behind it. The time is the pause after the restart and
// one round trip, as the header's answer measured it.
struct LastRestart {
    bool active = false;
    std::int32_t offset = 0;
    std::int32_t echo_until = 0;
    std::int32_t round_trip_hsec = 0;
    bool eof_out = false;  // a FRAME_EOF went out since the last restart
    bool eof_ever = false; // ... or at all
    // Quick mode: the header's tag (0: none), and for a header with the
    // blocks right behind it, whether nothing of the receiver's about this
    // file has come yet.
    std::int32_t tag = 0;
    bool unanswered = false;
    bool tag_said_back = false;  // FRAME_EOF_ACK carried the tag
    Cause skipped_why = Cause::unknown;
    QueuedFrames queued;
};

// Looks for one answer from the receiver. A restart moves `position`,
// throws away what is still queued of the old stream and gives the line a
// moment to clear; the end of the file is acknowledged only once all of it
// has been sent.
// `short_replies`: quick mode may take a reply's head without its last
// byte (frame_read_reply_head).
Answer take_answer(Context& ctx, std::int32_t size, std::int32_t& position, bool at_end,
                   Look look, LastRestart& last, bool short_replies) {
    SerialPort& port = ctx.port();
    FrameHead head;
    const std::int32_t waiting = look == Look::at_once ? port.rx_ready() : port.rx_waiting();
    if (!(waiting > 0 && port.read_char() == SOH &&
          (ctx.settings.quick && short_replies ? frame_read_reply_head(ctx.line, head)
                                               : frame_read_head(ctx.line, head)))) {
        return Answer::none;
    }
    // The blocks went right behind the header: the first of the receiver's
    // frames about this file is its answer to the header. Every frame it
    // sent about the file before left it before that file's FRAME_EOF_ACK,
    // which this sender had read before the header went out; only the
    // second copy of that FRAME_EOF_ACK may still come, and it carries the
    // other file's tag (or none).
    bool accepted = false;
    if (last.unanswered && (head.type == FRAME_RESTART || head.type == FRAME_SKIP ||
                            head.type == FRAME_FCB_NAK || head.type == FRAME_ABORT)) {
        last.unanswered = false;
        accepted = true;
        if (head.type == FRAME_RESTART && head.offset == 0) return Answer::none;  // where it began
        if (head.type == FRAME_SKIP) {
            port.clear_tx();
            last.skipped_why = skip_cause(head);
            return Answer::skipped;
        }
        if (head.type == FRAME_FCB_NAK) {
            port.clear_tx();
            return Answer::header_lost;
        }
    }
    if (head.type == FRAME_RESTART && valid_restart(head.offset, size)) {
        if (ctx.settings.quick && last.active && head.offset == last.offset &&
            !ctx.clock().deadline_passed(last.echo_until)) {
            return Answer::none;
        }
        position = head.offset;
        // The receiver's answer to a stale FRAME_EOF: its round trip and as
        // long again for the receiver to meet it.
        const std::int32_t answer =
            last.round_trip_hsec < RESTART_PAUSE_HSEC ? last.round_trip_hsec : RESTART_PAUSE_HSEC;
        // The queued rest of the old stream; in quick mode but for the
        // rest of the frame asked for whose head has gone, where that still
        // lets the new stream come before the receiver's time-out asks.
        std::int32_t kept = 0;
        if (ctx.settings.quick) {
            const std::int32_t held = port.tx_held();
            const std::int32_t rest = last.queued.rest(held, head.offset);
            const std::int32_t beyond = rest > 0 ? port.tx_in_flight() : 0;
            const std::int64_t ahead = MODEM_FIFO_BYTES + (beyond > 0 ? beyond : 0) + rest;
            const std::int64_t ahead_ns = line_time_ns(ahead, ctx.settings.connect_rate);
            if (rest > 0 && ahead_ns >= 0 && ahead_ns < time_out_in_time_ns(ctx, answer)) kept = rest;
            port.clear_tx_but(kept);
            // A port may keep nothing after all (a tty's queue emptied).
            if (kept > 0) kept = std::clamp(port.tx_held(), 0, kept);
            last.queued.cleared(held, kept);
            // FRAME_EOF was held for the stale rest ahead of it. Where the new
            // stream cannot be in before the receiver's time-out but that end
            // can, it goes now, as a plain sender's would have gone: a premature
            // end costs the receiver a point and draws a request at once, a
            // time-out costs three (and a second in a row cancels).
            if (at_end && !last.eof_out && kept == 0) {
                const std::int32_t stale = port.tx_in_flight();
                const std::int64_t stale_ns =
                    line_time_ns(MODEM_FIFO_BYTES + (stale > 0 ? stale : 0), ctx.settings.connect_rate);
                const std::int64_t end_ns = line_time_ns(FRAME_BARE_SIZE, ctx.settings.connect_rate);
                const std::int64_t time_out = std::int64_t{AFTER_RECOVERY_HSEC - answer} * 10'000'000;
                if (stale_ns >= 0 && end_ns >= 0 && stale_ns >= time_out_in_time_ns(ctx, answer) &&
                    stale_ns + end_ns < time_out) {
                    frame_write(ctx.line, make_head(FRAME_EOF, size));
                    last.queued.wrote(FRAME_BARE_SIZE, -1);
                    last.eof_out = true;
                    last.eof_ever = true;
                }
            }
        } else {
            port.clear_tx();
        }
        // An answer to the header says where the file goes on, as when
        // the header was answered first.
        show(ctx.screen, accepted ? "Restart At Offset %ld\n" : "Data Stream Error At %ld\n",
             static_cast<long>(position));
        pause_after_restart(ctx, last.eof_out ? 2 * answer + QUICK_RESTART_GAP_HSEC : 0, answer, kept);
        last.eof_out = false;
        // The stale stream may end inside a frame's lead-in, and a receiver
        // without quick mode reads a whole head after its SOH: filler, which
        // any hunt for a lead-in passes over, takes the place of the new
        // stream's first head there. Not zeros: a head that clear_tx cut
        // one byte short lacks only the magic's high byte, 0, and zeros
        // would make it whole again. Two heads' worth, so that a request
        // the first half drew (a receiver that meets its overdue time-out
        // once that head is whole) comes well before one that a frame
        // behind the filler draws.
        if (ctx.settings.quick) {
            std::uint8_t filler[RESTART_FILLER_BYTES];
            std::memset(filler, RESTART_FILLER, sizeof filler);
            put_bytes(port, filler, RESTART_FILLER_BYTES);
            last.queued.wrote(RESTART_FILLER_BYTES, -1);
        }
        last.active = true;
        last.offset = position;
        // A slow first answer (a disk that took its time) is no round trip.
        // The filler goes first: a request the new stream caused comes after
        // it and a frame more.
        const std::int64_t filler_ns = line_time_ns(RESTART_FILLER_BYTES, ctx.settings.connect_rate);
        last.echo_until = ctx.clock().now_hsec(
            answer + static_cast<std::int32_t>(ctx.settings.quick && filler_ns > 0 ? filler_ns / 10'000'000 : 0));
        return accepted ? Answer::moved : Answer::restart;
    }
    if (head.type == FRAME_ABORT) {
        port.clear_tx();
        return Answer::abort;
    }
    // A receiver says FRAME_EOF_ACK only once it holds the whole file, so
    // in quick mode it ends the file also while a restart streams it again
    // (the request came from a stale end, and the stream it had already
    // got was complete): what more went out would only reach that receiver
    // in its wait for the next file. It can be this file's only once the
    // file's end has gone out.
    // A tagged header's end is the one with its tag, or without one once
    // the header was answered (its tag was damaged on the way, or the
    // receiver does not say it back).
    if (head.type == FRAME_EOF_ACK && (at_end || (ctx.settings.quick && last.eof_ever))) {
        if (last.tag != 0 && head.offset != last.tag && (head.offset != 0 || last.unanswered)) {
            return Answer::none;
        }
        if (last.tag != 0 && head.offset == last.tag) last.tag_said_back = true;
        last.unanswered = false;
        return Answer::end_acknowledged;
    }
    return Answer::none;
}

// The next frame goes to the port only once it fits there whole. Until
// then the sender watches the line instead of sitting inside frame_write:
// a restart is seen as soon as it arrives, and what is still queued of the
// old stream stays in the port, where clear_tx reaches it. False when
// input, a key or a lost carrier came first. `look`: the line has not been
// looked at since the last block; where there is room at once, nothing
// waits to watch it, so it is looked at before the frame goes.
bool wait_for_room(Context& ctx, std::size_t frame, bool look) {
    SerialPort& port = ctx.port();
    // Nothing here runs on the clock but the write stall, so the waits may
    // sleep until the line has news.
    const Clock::Watch watch(ctx.clock(), ctx.clock().now_hsec(WRITE_STALL_HSEC));
    std::int32_t last = -1;
    for (;;) {
        const std::int32_t room = port.tx_free();
        if (room < 0 || static_cast<std::size_t>(room) >= frame) return !(look && port.rx_ready() > 0);
        look = false;
        // A line that takes nothing at all is given up as a write would be.
        if (last >= 0) port.note_room(room > last);
        last = room;
        // Sleeps until input, room to write, a key or the next hundredth.
        if (port.rx_waiting() > 0) return false;
        if (!carrier_present(port) || key_waiting(ctx.keyboard)) return false;
    }
}

// What followed the last block. `looked`: a look found nothing, and
// nothing has waited since, so the look before the next one would ask the
// port again at once. `left_to_wait`: the next frame did not fit, and the
// wait for room that it needs watches the line, seeing a request as soon
// as it comes; a look would only have asked the port what that wait's poll
// asks a moment later.
enum class AfterBlock { none, looked, left_to_wait };

// The working state of one send_file call, from the look-up on.
struct SendState {
    SendState(Context& context, const std::string& file_path, File opened, FileOutcome outcome,
              FarEnd& receiver)
        : ctx(context), path(file_path), file(std::move(opened)), out(std::move(outcome)),
          far_end(receiver), fit(context.settings.quick) {}

    Context& ctx;
    const std::string& path;
    File file;
    FileOutcome out;  // what the call comes to
    FarEnd& far_end;
    std::int32_t size = 0;
    std::int32_t position = 0;
    std::int32_t first_position = 0;
    std::int32_t final_deadline = 0;
    // The bytes handed over since the stream began: at the connect rate
    // they take this long to cross the line. A relay that buffers the line
    // (a board's socket, a telnet server) takes them far sooner than the
    // far end gets them.
    std::int64_t handed_over = 0;
    std::int64_t restarts = 0;
    LastRestart last_restart;
    // How the line was looked at after the last block.
    AfterBlock after_block = AfterBlock::none;
    // Quick mode: until when FRAME_EOF may wait for what is ahead of it;
    // negative while it is not waiting.
    std::int32_t eof_due = -1;
    // Quick mode: FRAME_EOF waits for `eof_not_before` while `eof_held`.
    bool eof_held = false;
    std::int32_t eof_not_before = 0;
    BlockFit fit;
    DosStamp stamp{};
    // Quick mode: the blocks went right behind the header, unanswered.
    bool streamed = false;
    unsigned tag_index = 0;
};

// What one step of the stream leads to.
enum class Step {
    next,          // the stream goes on
    ended,         // st.out is the outcome
    acknowledged,  // the receiver has all of the file
    announce,      // the header goes again, answered before any block
};

Step end_with(SendState& st, Ending ending, Cause cause = Cause::unknown) {
    st.out.ending = ending;
    st.out.cause = cause;
    st.out.bytes = st.position;
    return Step::ended;
}

// Before the stream a stop has no frame to send: it is only named.
void stopped_early(SendState& st) {
    show_stop(st.ctx.screen, stop_signal());
    st.out.ending = Ending::signalled;
}

std::int32_t still_crossing_hsec(const SendState& st) {
    const std::int64_t ns = line_time_ns(st.handed_over, st.ctx.settings.connect_rate);
    if (ns < 0) return 0;
    const std::int64_t left =
        ns / 10'000'000 - elapsed_hsec(st.out.start_hsec, st.ctx.clock().now_hsec(0));
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(left, 0, MAX_CROSSING_HSEC));
}

// The final wait starts once the file could have crossed the line.
void send_eof(SendState& st) {
    st.eof_due = -1;
    st.eof_held = false;
    frame_write(st.ctx.line, make_head(FRAME_EOF, st.size));
    st.last_restart.queued.wrote(FRAME_BARE_SIZE, -1);
    st.last_restart.eof_out = true;
    st.last_restart.eof_ever = true;
    st.handed_over += static_cast<std::int64_t>(FRAME_BARE_SIZE);
    st.final_deadline = st.ctx.clock().now_hsec(FINAL_WAIT_HSEC + still_crossing_hsec(st));
}

// What a restart leads to besides its own handling: quick mode's blocks
// shorten, and it counts toward giving up. A receiver that keeps asking
// again (a line that lets a block through now and then, or a hostile far
// end) is given up past the same count a receiver gives up at. True when
// the file is given up.
bool restart_gives_up(SendState& st) {
    st.fit.restarted();
    ++st.out.errors;
    if (++st.restarts <= max_file_troubles(st.size)) return false;
    show(st.ctx.screen, "%s", TOO_MANY_ERRORS);
    send_abort_twice(st.ctx);
    return true;
}

// Looks for an answer from the receiver.
// The end of the file is taken from a short head only once the receiver
// has shown it is quick: until then the whole head is waited for, and what
// comes right behind it (a quick receiver's RECEIVER_READY) with it, where
// the next offer looks for it.
Answer look_for_answer(SendState& st, bool at_end, Look look) {
    return take_answer(st.ctx, st.size, st.position, at_end, look, st.last_restart,
                       !at_end || st.far_end.quick);
}

// The next block's length. Never past the announced size: a file that
// grew since the look-up would otherwise be sent longer than announced.
// A tail shorter than half a fitted block goes with it: a frame more costs
// the line its framing and both ends a write, and saves little of what a
// damaged block costs (1200 to 1800 bytes were two frames a file).
std::size_t next_length(const SendState& st) {
    const auto left = static_cast<std::size_t>(st.size - st.position);
    const std::size_t fitted = st.fit.length();
    if (left <= fitted + fitted / 2 && left <= BLOCK_SIZE) return left;
    return fitted;
}

// A data frame of `length` bytes as the port takes it.
constexpr std::size_t frame_bytes(std::size_t length) { return 1 + FRAME_HEAD_SIZE + length; }

// Quick mode, a receiver not shown quick: FRAME_EOF goes only once a
// request that the new stream's first frame drew could be back (a stale
// end right before it makes such a receiver flush it, and ask). A short
// stream is all out by then; its end handed over, that request would
// leave it behind as one more stale end, which the receiver asks at
// again, a trouble each time. Held in the port, the restart takes it back.
void hold_eof_after_restart(SendState& st) {
    Context& ctx = st.ctx;
    st.eof_held = false;
    if (!ctx.settings.quick || st.far_end.quick || st.position >= st.size) return;
    const std::int64_t first_ns = line_time_ns(static_cast<std::int64_t>(frame_bytes(next_length(st))),
                                               ctx.settings.connect_rate);
    if (first_ns < 0) return;
    Clock& clock = ctx.clock();
    const std::int32_t window = elapsed_hsec(clock.now_hsec(0), st.last_restart.echo_until);
    st.eof_held = true;
    st.eof_not_before = clock.now_hsec((window > 0 ? window : 0) + static_cast<std::int32_t>(first_ns / 10'000'000) +
                                       QUICK_RESTART_GAP_HSEC);
}

// Acts on an answer: the one place the stream does.
Step on_answer(SendState& st, Answer answer) {
    switch (answer) {
    case Answer::none:
        return Step::next;
    case Answer::abort:
        return end_with(st, Ending::failed, Cause::by_receiver);
    case Answer::restart:
        // The pause after it gave the line time to bring more.
        st.after_block = AfterBlock::none;
        st.eof_due = -1;
        if (restart_gives_up(st)) return end_with(st, Ending::failed, Cause::too_many_errors);
        hold_eof_after_restart(st);
        if (st.position == st.size && !st.ctx.settings.quick) send_eof(st);
        return Step::next;
    case Answer::end_acknowledged:
        return Step::acknowledged;
    case Answer::moved:
        // Accepted elsewhere than the stream began (a resumed file): no
        // fault of the line, so neither counted nor fitted for.
        if (st.position == st.size) send_eof(st);
        return Step::next;
    case Answer::skipped:
        // The stream's bytes still on their way reach a receiver that
        // waits for the next offer; it lets them go by until the line is
        // quiet, and the offer comes only after that.
        pause_after_skip(st.ctx);
        st.out.ending = Ending::skipped;
        st.out.cause = st.last_restart.skipped_why;
        st.out.bytes = 0;
        return Step::ended;
    case Answer::header_lost:
        return Step::announce;
    }
    return Step::next;
}

// Reads and sends the block at the position, at most `want` bytes.
Step send_block(SendState& st, std::size_t want) {
    Context& ctx = st.ctx;
    std::uint8_t* block = ctx.block.data();
    const std::int64_t got = st.file.read_at(st.position, block, want);
    if (got <= 0) {
        // The file shrank or cannot be read: the position cannot advance,
        // so the file is given up instead of streaming empty blocks for ever.
        const std::string reason =
            got < 0 ? std::strerror(errno) : "it ended early (shortened while being sent)";
        show(ctx.screen, "File Read Error At %ld\n", static_cast<long>(st.position));
        show(ctx.screen, "can't read %s: %s\n", st.path.c_str(), reason.c_str());
        send_abort_twice(ctx);
        return end_with(st, Ending::failed, Cause::cannot_read);
    }
    FrameHead head = make_head(FRAME_DATA, st.position);
    head.length = static_cast<std::uint16_t>(got);
    head.crc = crc16(block, head.length);
    frame_write(ctx.line, head, block);
    st.last_restart.queued.wrote(FRAME_BARE_SIZE + static_cast<std::size_t>(got), head.offset);
    st.handed_over += static_cast<std::int64_t>(FRAME_BARE_SIZE) + got;
    st.position += static_cast<std::int32_t>(got);
    st.fit.sent(static_cast<std::size_t>(got));
    show(ctx.screen, "Offset %-8ld\r", static_cast<long>(st.position));
    show_progress(ctx, st.out.name, true, st.position, st.size, st.first_position, st.out.start_hsec,
                  st.position >= st.size ? ProgressStage::sent : ProgressStage::moving);
    return Step::next;
}

// While the file's blocks or its end still go out: a stop signal gives the
// file up as ESC does, with FRAME_ABORT twice while the line holds; a lost
// line or a key ends it too. Nothing while the stream goes on.
std::optional<Step> stream_interrupted(SendState& st) {
    Context& ctx = st.ctx;
    SerialPort& port = ctx.port();
    if (const int sig = stop_signal()) {
        show_stop(ctx.screen, sig);
        if (carrier_present(port)) send_abort_twice(ctx);
        return end_with(st, Ending::signalled);
    }
    const bool carrier = carrier_present(port) != 0;
    const bool key = key_waiting(ctx.keyboard);
    if (carrier && !key) return std::nullopt;
    if (key && read_key(ctx.keyboard) == KEY_ESC) {
        show(ctx.screen, "%s", KEYBOARD_ABORT);
        send_abort_twice(ctx);
    }
    return end_with(st, key ? Ending::key_abort : Ending::line_lost);
}

// Data step: one block, and a glance at the line after it (or the wait
// for room that watches it, where the next frame must wait).
Step data_step(SendState& st) {
    Context& ctx = st.ctx;
    SerialPort& port = ctx.port();
    if (const std::optional<Step> ended = stream_interrupted(st)) return *ended;

    const std::size_t want = next_length(st);
    // Input that came first is looked at before the next block. In quick
    // mode also while there is room: the receiver's FRAME_EOF_ACK may have
    // come during a restart's pause, and a block sent after it would reach
    // a receiver without quick mode in its wait for the next file, where a
    // stray EOT among its bytes ends the batch.
    const AfterBlock after = std::exchange(st.after_block, AfterBlock::none);
    const bool look = after == AfterBlock::left_to_wait || (ctx.settings.quick && after != AfterBlock::looked);
    if (!wait_for_room(ctx, frame_bytes(want), look)) {
        return on_answer(st, look_for_answer(st, false, Look::at_once));
    }
    if (send_block(st, want) == Step::ended) return Step::ended;
    // The file's end is always looked for: FRAME_EOF must not follow a
    // request already there.
    if (st.position < st.size) {
        const std::int32_t room = port.tx_free();
        if (room >= 0 && static_cast<std::size_t>(room) < frame_bytes(next_length(st))) {
            st.after_block = AfterBlock::left_to_wait;
            return Step::next;
        }
    }
    const Answer answer = look_for_answer(st, false, Look::at_once);
    if (answer == Answer::none) st.after_block = AfterBlock::looked;
    // The last block is out: FRAME_EOF follows it (a restart sends its own).
    if (answer == Answer::none && st.position == st.size && !ctx.settings.quick) send_eof(st);
    return on_answer(st, answer);
}

// Quick mode: the last block is out, and FRAME_EOF goes only once what is
// ahead of it has all but crossed the line. Handed behind a queue that
// clear_tx cannot reach, it would outlive a restart as a stale end, which a
// receiver without quick mode meets with another request, one more trouble
// in a row; held in the port meanwhile, a restart takes it back. It goes
// while a moment's line time is still ahead, so the line does not idle.
Step eof_step(SendState& st) {
    Context& ctx = st.ctx;
    SerialPort& port = ctx.port();
    if (const std::optional<Step> ended = stream_interrupted(st)) return *ended;
    Clock& clock = ctx.clock();
    // What the port still holds, and what is beyond it; both taken at once.
    const std::int32_t room = port.tx_free();
    const std::int32_t held = room >= 0 && room < TX_BUFFER_SIZE ? TX_BUFFER_SIZE - room : 0;
    const std::int32_t in_flight = port.tx_in_flight();
    const std::int64_t ahead = std::int64_t{held} + (in_flight > 0 ? in_flight : 0);
    const std::int64_t ns = line_time_ns(ahead, ctx.settings.connect_rate);
    const std::int64_t lead = std::int64_t{QUICK_EOF_LEAD_HSEC} * 10'000'000;
    if (st.eof_due < 0) {
        const std::int64_t hsec = ns > 0 ? ns / 10'000'000 : 0;
        const auto crossing = static_cast<std::int32_t>(std::min<std::int64_t>(hsec, MAX_CROSSING_HSEC));
        st.eof_due = clock.now_hsec(crossing + RESTART_PAUSE_HSEC);
    }
    // A quick receiver passes a stale end over while it waits for a
    // restart, and on a line let fill (found faster than its rate) the
    // model would hold every file's end back for bytes long delivered.
    if (st.eof_held && clock.deadline_passed(st.eof_not_before)) st.eof_held = false;
    if (st.far_end.quick || ((ns <= lead || clock.deadline_passed(st.eof_due)) && !st.eof_held)) {
        send_eof(st);
        return Step::next;
    }
    // Until what is ahead is down to the lead, or an answer comes.
    std::int64_t left_hsec = ns > lead ? (ns - lead) / 10'000'000 : 0;
    if (st.eof_held) left_hsec = std::max<std::int64_t>(left_hsec, elapsed_hsec(clock.now_hsec(0), st.eof_not_before));
    const auto wait = static_cast<std::int32_t>(std::clamp<std::int64_t>(left_hsec, 1, RESTART_PAUSE_HSEC));
    const Clock::Watch watch(clock, clock.now_hsec(wait));
    return on_answer(st, look_for_answer(st, true, Look::waiting));
}

// Final-wait step: a key is left for whoever reads it next. A stop sends
// nothing, as a key does here: all of the file is out.
Step final_wait_step(SendState& st) {
    Context& ctx = st.ctx;
    if (const int sig = stop_signal()) {
        show_stop(ctx.screen, sig);
        return end_with(st, Ending::signalled);
    }
    if (ctx.clock().deadline_passed(st.final_deadline)) {
        st.out.waited_hsec = FINAL_WAIT_HSEC;
        return end_with(st, Ending::unacknowledged, Cause::no_answer);
    }
    if (!carrier_present(ctx.port())) return end_with(st, Ending::line_lost);
    if (key_waiting(ctx.keyboard)) return end_with(st, Ending::key_abort);
    const Clock::Watch watch(ctx.clock(), st.final_deadline);
    return on_answer(st, look_for_answer(st, true, Look::waiting));
}

// Announces the file and waits for the answer. False when it goes no
// further (skipped or failed), with st.out the outcome.
bool header_accepted(SendState& st, DosStamp stamp) {
    st.out.cause = Cause::unknown;
    switch (announce(st.ctx, st.out.name, st.size, stamp, st.last_restart.tag, st.position, st.out,
                     st.last_restart.round_trip_hsec)) {
    case Announce::Failed:
        if (stop_pending()) stopped_early(st);
        return false;
    case Announce::Skipped:
        st.out.ending = Ending::skipped;
        return false;
    case Announce::Accepted:
        break;
    }
    return true;
}

// Offers the file and announces it. False when it goes no further, with
// st.out the outcome; else the position to start from is set.
bool offer_and_announce(SendState& st, DosStamp stamp) {
    Context& ctx = st.ctx;
    SerialPort& port = ctx.port();
    st.out.ending = Ending::failed;
    const bool ready = ctx.settings.quick && st.far_end.ready;
    if (!start_wait(ctx, st.out, st.far_end)) {
        if (stop_pending()) stopped_early(st);
        return false;
    }
    show(ctx.screen, "Sending %s, Size %ld\n", st.out.name.c_str(), static_cast<long>(st.size));
    // A receiver shown quick gets a tag in the header, which it says back
    // at the end of the file; one that has said it back takes the blocks
    // right behind the header after a completed file: it waits for the
    // header, and nothing of the file before can be taken for this one's.
    const bool behind = ready && st.far_end.streams;
    if (ctx.settings.quick && st.far_end.quick) {
        st.tag_index = st.far_end.tags++ % 2;
        st.last_restart.tag = behind ? QUICK_TAGS_STREAMED[st.tag_index] : QUICK_TAGS_ASKED[st.tag_index];
    }
    if (behind) {
        st.last_restart.queued.wrote(send_header(ctx, st.out.name, st.size, stamp, st.last_restart.tag), -1);
        st.position = 0;
        st.streamed = true;
        st.last_restart.unanswered = true;
        st.last_restart.round_trip_hsec = st.far_end.round_trip_hsec;
        return true;
    }
    // The pause lets the second RECEIVER_READY arrive before the input is
    // dropped; in quick mode a byte already waiting is that one, and a
    // receiver that was ready unasked sends none.
    if (!(ctx.settings.quick && (ready || port.rx_ready() > 0))) {
        settle(ctx, ANNOUNCE_PAUSE_HSEC, QUICK_READY_BYTES);
    }
    flush_rx(port);
    port.clear_tx();

    return header_accepted(st, stamp);
}

// A quick receiver says RECEIVER_READY right behind the answer that
// accepts a file, in the same write; no receiver says it there otherwise.
// Only what has already come is looked at: the answer's head may have been
// taken without its last byte, 0 in every head.
bool ready_behind_answer(SerialPort& port) {
    const std::int32_t ready = port.rx_ready();
    if (ready <= 0) return false;
    std::optional<std::uint8_t> ch = port.read_char();
    if (ch && *ch == 0 && ready > 1) ch = port.read_char();
    return ch && *ch == RECEIVER_READY;
}

// The header with the blocks behind it came damaged, or went missing and
// the receiver met its blocks (FRAME_FCB_NAK either way): what is still on
// its way clears the line first, then the header goes again and is
// answered before any block, as any header. The receiver had no file open,
// so nothing it sent answers the first header.
bool announce_again(SendState& st) {
    Context& ctx = st.ctx;
    ctx.port().clear_tx();
    pause_after_restart(ctx, 0, st.last_restart.round_trip_hsec);
    flush_rx(ctx.port());
    st.streamed = false;
    st.last_restart = LastRestart{};
    st.last_restart.tag = QUICK_TAGS_ASKED[st.tag_index];
    if (!header_accepted(st, st.stamp)) return false;
    flush_rx(ctx.port());
    ctx.port().clear_tx();
    st.first_position = st.position;
    st.out.start_offset = st.first_position;
    return true;
}

// Streams from the position to the end, and waits for the receiver to say
// it has all of it.
FileOutcome stream(SendState& st) {
    Context& ctx = st.ctx;
    if (ctx.settings.quick && !st.far_end.quick && ready_behind_answer(ctx.port())) {
        st.far_end.quick = true;
    }
    if (ctx.settings.quick && st.far_end.quick) st.fit.expect_errors();
    // Behind an unanswered header the input holds its answer to come.
    if (!st.streamed) {
        flush_rx(ctx.port());
        ctx.port().clear_tx();
        st.last_restart.queued.clear();
    }
    st.out.start_hsec = ctx.clock().now_hsec(0);
    if (st.position == st.size && !ctx.settings.quick) send_eof(st);
    st.first_position = st.position;
    st.out.start_offset = st.first_position;
    for (;;) {
        const Step step = st.position < st.size                                ? data_step(st)
                          : ctx.settings.quick && !st.last_restart.eof_out ? eof_step(st)
                                                                           : final_wait_step(st);
        if (step == Step::ended) return st.out;
        if (step == Step::acknowledged) break;
        if (step == Step::announce && !announce_again(st)) return st.out;
    }
    st.out.end_hsec = ctx.clock().now_hsec(0);
    show_progress(ctx, st.out.name, true, st.size, st.size, st.first_position, st.out.start_hsec,
                  ProgressStage::done);
    show(ctx.screen, "\rEnd Of Transfer, ");
    st.out.ending = Ending::completed;
    st.out.bytes = st.size;
    return st.out;
}

}  // namespace

bool batch_goes_on(const FileOutcome& sent) {
    return sent.ending == Ending::completed || sent.ending == Ending::skipped ||
           sent.ending == Ending::not_sent;
}

FileOutcome send_file(Context& ctx, const std::string& path, const std::string& name) {
    FarEnd alone;
    return send_file(ctx, path, name, alone);
}

FileOutcome send_file(Context& ctx, const std::string& path, const std::string& name,
                      FarEnd& far_end) {
    FileOutcome out;
    out.ending = Ending::not_sent;
    out.name = name;

    FoundFile found;
    std::string host_path;
    if (!find_named_file(path, found, host_path)) return out;
    // Size and offsets travel as signed 32-bit numbers; a larger file would
    // be announced with a wrapped size.
    if (found.size > std::numeric_limits<std::int32_t>::max()) {
        show(ctx.screen, "Skipping %s, Too Large To Send\n", name.c_str());
        out.cause = Cause::too_large;
        return out;
    }
    File file = File::open_read(host_path);
    if (!file.is_open()) {
        // Found but unreadable: not offered, as if missing, and said why.
        show(ctx.screen, "can't open %s: %s\n", path.c_str(), std::strerror(file.error()));
        out.cause = Cause::cannot_read;
        return out;
    }
    out.name = announced_name(name);
    out.size = static_cast<std::int32_t>(found.size);
    const DosStamp stamp = file.stamp();
    SendState st(ctx, path, std::move(file), std::move(out), far_end);
    st.size = static_cast<std::int32_t>(found.size);
    st.stamp = stamp;
    FileOutcome sent = offer_and_announce(st, stamp) ? stream(st) : st.out;
    // A file not offered at all leaves the receiver as it was.
    far_end.ready = ctx.settings.quick && far_end.quick && sent.ending == Ending::completed;
    if (st.last_restart.tag_said_back) far_end.streams = true;
    if (st.last_restart.round_trip_hsec > 0) far_end.round_trip_hsec = st.last_restart.round_trip_hsec;
    return sent;
}

}  // namespace qtrak
