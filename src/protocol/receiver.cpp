// Receiver: start-up, the frame loop, the file header and the steps shared
// with the data stream (receiver_stream.cpp).
#include "protocol/receiver.h"
#include "protocol/receiver_state.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

#include "host/keyboard.h"
#include "host/screen.h"
#include "host/signals.h"
#include "host/text.h"
#include "port/line.h"
#include "protocol/stop.h"
#include "protocol/timeouts.h"

namespace qtrak {

namespace {

constexpr const char* WAITING_FOR_HEADER = "Waiting For FCB              \r";

// The four fields of a header text, "%s %ld %u %u".
struct HeaderText {
    std::string_view name;
    std::int32_t size = 0;
    std::uint16_t date = 0;
    std::uint16_t time = 0;
};

// White space as scanf's C locale knows it.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void skip_space(std::string_view& text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
}

// One decimal field; false when there is none or it does not fit T.
template <class T>
bool take_number(std::string_view& text, T& value) {
    skip_space(text);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

// Reads the fields the way the sender printed them. A field that is
// missing, out of its range on the wire (32-bit size, 16-bit date and
// time) or a negative size makes the whole header unusable.
bool parse_header_text(std::string_view text, HeaderText& out) {
    skip_space(text);
    std::size_t n = 0;
    while (n < text.size() && !is_space(text[n])) ++n;
    if (n == 0) return false;
    out.name = text.substr(0, n);
    text.remove_prefix(n);
    return take_number(text, out.size) && out.size >= 0 && take_number(text, out.date) &&
           take_number(text, out.time);
}

// The name becomes a path in the upload directory and is shown on screen:
// it must not be empty or step out of the directory, and no control byte
// may reach the file system or the screen.
bool acceptable_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return false;
    }
    return true;
}

// Turns the file down; the caller shows why. Quick mode tells the sender
// why too.
Pass skip_file(ReceiveState& st, Cause why) {
    std::int32_t reason = 0;
    if (st.ctx.settings.quick) {
        switch (why) {
        case Cause::holds_file: reason = SKIP_HOLDS_FILE; break;
        case Cause::cannot_create: reason = SKIP_CANNOT_CREATE; break;
        case Cause::cannot_resume: reason = SKIP_CANNOT_RESUME; break;
        case Cause::bad_header: reason = SKIP_BAD_HEADER; break;
        case Cause::in_use: reason = SKIP_IN_USE; break;
        default: break;
        }
    }
    send_reply(st, FRAME_SKIP, reason);
    // The blocks sent right behind the header are still coming, and their
    // bytes hold EOT and SENDER_READY: let them by before the next offer,
    // which the sender makes only once the line has been quiet. As long as
    // they keep coming: a queue that the sender cannot take back may hold
    // half a minute of them at 2400 bit/s, and blocks met in the wait for
    // the next header end the batch.
    if (st.streamed_header) drain_line(st.ctx.line, QUICK_SKIP_DRAIN_HSEC, QUICK_SKIP_QUIET_HSEC);
    st.out.ending = Ending::skipped;
    st.out.cause = why;
    return Pass::file_done;
}

// Turns the file down because another transfer is receiving it: the
// sender goes on with its batch, as after a file that cannot be created.
Pass skip_held_file(ReceiveState& st) {
    const Pass skipped = skip_file(st, Cause::in_use);
    show(st.ctx.screen, "Another Transfer Holds %s, Skipping.\n", st.local_path.c_str());
    return skipped;
}

// What came of one look at the destination.
enum class Destination { open, refused, changed };

// Longest name a host directory entry takes.
constexpr std::size_t NAME_LIMIT = 255;
// How far the free names go: NAME.1 to NAME.999.
constexpr int FREE_NAME_LIMIT = 999;

// `name` with ".n" behind it, its own end cut where the two would not fit
// one directory entry (never inside a UTF-8 character).
std::string numbered_name(std::string_view name, int n) {
    std::string suffix(1, '.');
    suffix += std::to_string(n);
    std::size_t keep = name.size();
    if (keep + suffix.size() > NAME_LIMIT) {
        keep = NAME_LIMIT - suffix.size();
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    }
    std::string numbered(name.substr(0, keep));
    numbered += suffix;
    return numbered;
}

// The file is stored under the first free NAME.n instead of the name that
// another file holds, created new with its lock as any new file. A name
// taken in any case is not free, as for the look-up of the name itself.
Destination create_under_free_name(ReceiveState& st, std::string_view name, Pass& refused) {
    Screen& screen = st.ctx.screen;
    const std::string& upload_dir = st.ctx.settings.upload_dir;
    const std::string taken = st.local_path;
    for (int n = 1; n <= FREE_NAME_LIMIT; ++n) {
        const std::string path = upload_dir + numbered_name(name, n);
        FoundFile found;
        std::string found_path;
        if (st.ctx.names.find(path, found, found_path)) continue;
        st.file_handle = File::create_locked(path);
        if (!st.file_handle.is_open()) {
            const int error = st.file_handle.error();
            if (error == EEXIST || error == EWOULDBLOCK) continue;  // taken since the look
            st.local_path = path;
            st.out.name = path;
            refused = skip_file(st, Cause::cannot_create);
            show(screen, "Can't Create %s, Skipping.\n", path.c_str());
            show(screen, "can't create %s: %s\n", path.c_str(), std::strerror(error));
            return Destination::refused;
        }
        st.ctx.names.created(path);
        st.local_path = path;
        st.out.name = path;
        st.out.bytes = 0;
        st.file_handle.set_time(st.stamp_seconds);
        st.position = 0;
        show(screen, "%s is another file: receiving as %s\n", taken.c_str(), path.c_str());
        return Destination::open;
    }
    refused = skip_file(st, Cause::cannot_create);
    show(screen, "Can't Create %s, Skipping.\n", taken.c_str());
    show(screen, "can't create %s: no free name up to .%d\n", taken.c_str(), FREE_NAME_LIMIT);
    return Destination::refused;
}

// The locked old file is emptied and written anew: its name and its lock
// stay, and nothing is opened through a link (open_update refuses one).
Destination overwrite_existing(ReceiveState& st, Pass& refused) {
    Screen& screen = st.ctx.screen;
    if (!st.file_handle.truncate_to(0)) {
        const std::string reason = std::strerror(errno);
        st.file_handle.close();
        refused = skip_file(st, Cause::cannot_create);
        show(screen, "Can't Create %s, Skipping.\n", st.local_path.c_str());
        show(screen, "can't overwrite %s: %s\n", st.local_path.c_str(), reason.c_str());
        return Destination::refused;
    }
    st.file_handle.set_time(st.stamp_seconds);
    st.out.bytes = 0;
    st.position = 0;
    show(screen, "%s is another file: overwriting it\n", st.local_path.c_str());
    return Destination::open;
}

// Resumes the copy that the look-up found, or skips it. The decision rests
// on what the file holds once its lock is held: another receiver may have
// written it, completed it or let it go in the meantime.
Destination resume_existing(ReceiveState& st, std::string_view name, Pass& refused) {
    Screen& screen = st.ctx.screen;
    st.file_handle = File::open_update(st.local_path);
    const FileLock lock = st.file_handle.is_open() ? st.file_handle.try_lock() : FileLock::none;
    if (lock == FileLock::busy) {
        st.file_handle.close();
        refused = skip_held_file(st);
        return Destination::refused;
    }
    if (st.file_handle.is_open() && !st.file_handle.is_at(st.local_path)) {
        // Removed or replaced since the look-up: look again.
        st.file_handle.close();
        return Destination::changed;
    }
    const std::int64_t size = st.file_handle.is_open() ? st.file_handle.size() : -1;
    if (size >= 0) {
        st.out.bytes = static_cast<std::int32_t>(
            std::min<std::int64_t>(size, std::numeric_limits<std::int32_t>::max()));
    }
    // The announced stamp as a file set to it reads back: a time the local
    // zone skips is stored moved on, and must still match.
    const bool same_stamp =
        st.file_handle.stamp() == stored_stamp({st.announced_date, st.announced_time});
    // The same file, whole, is skipped whatever /E says; any other copy
    // that cannot be resumed goes as /E says.
    const bool other_file = size >= 0 && (!same_stamp || size > st.announced_size);
    // A file with other names (a hard link from elsewhere) is never
    // emptied: what it is under those names is not the upload's to
    // change. It is left whole and the new file stored beside it.
    if (other_file && st.ctx.settings.existing == ExistingFile::overwrite &&
        st.file_handle.links() == 1) {
        return overwrite_existing(st, refused);
    }
    if (other_file && st.ctx.settings.existing != ExistingFile::skip) {
        st.file_handle.close();
        return create_under_free_name(st, name, refused);
    }
    if (size >= 0 && (!same_stamp || size >= st.announced_size)) {
        st.file_handle.close();
        refused = skip_file(st, Cause::holds_file);
        show(screen, "Already Have %s, Skipping.        \n", st.local_path.c_str());
        return Destination::refused;
    }
    const std::int64_t end = size >= 0 ? st.file_handle.seek_end() : -1;
    if (end < 0 || end > std::numeric_limits<std::int32_t>::max()) {
        const char* why = !st.file_handle.is_open() ? std::strerror(st.file_handle.error())
                          : end < 0                 ? std::strerror(errno)
                                                    : "2 GiB or more";
        const std::string reason = why;
        st.file_handle.close();
        refused = skip_file(st, Cause::cannot_resume);
        show(screen, "Can't Resume %s, Skipping.\n", st.local_path.c_str());
        show(screen, "can't resume %s: %s\n", st.local_path.c_str(), reason.c_str());
        return Destination::refused;
    }
    st.position = static_cast<std::int32_t>(end);
    return Destination::open;
}

// Creates the destination with its lock held from the start.
Destination create_destination(ReceiveState& st, Pass& refused, bool last_look) {
    Screen& screen = st.ctx.screen;
    st.file_handle = File::create_locked(st.local_path);
    if (!st.file_handle.is_open()) {
        const int error = st.file_handle.error();
        if (error == EWOULDBLOCK) {
            refused = skip_held_file(st);
            return Destination::refused;
        }
        // Created by another since the look-up: look again.
        if (error == EEXIST && !last_look) return Destination::changed;
        refused = skip_file(st, Cause::cannot_create);
        show(screen, "Can't Create %s, Skipping.\n", st.local_path.c_str());
        show(screen, "can't create %s: %s\n", st.local_path.c_str(), std::strerror(error));
        return Destination::refused;
    }
    st.ctx.names.created(st.local_path);
    // Stamped from the start, so that even a run killed before its first
    // block leaves a file the next offer resumes instead of skipping.
    st.file_handle.set_time(st.stamp_seconds);
    st.position = 0;
    return Destination::open;
}

// Opens the destination for the data: resumed when a shorter copy with the
// sender's date and time exists, else created new. Anything that is not a
// file the receiver can write in place, it refuses rather than stream into
// nothing; a symbolic link is never followed on either path. The file's
// lock is held from before the decision to the close, so that two
// receivers of one name never write one file: the second is told to skip.
Pass open_destination(ReceiveState& st, std::string_view name) {
    const std::string& upload_dir = st.ctx.settings.upload_dir;
    constexpr int LOOKS = 3;
    for (int look = 1;; ++look) {
        FoundFile existing;
        std::string existing_path;
        Pass refused = Pass::next;
        Destination d = Destination::changed;
        if (st.ctx.names.find(upload_dir + std::string(name), existing, existing_path)) {
            st.local_path = upload_dir + existing.name;
            st.out.name = st.local_path;
            d = resume_existing(st, name, refused);
        } else {
            st.local_path = upload_dir + std::string(name);
            st.out.name = st.local_path;
            d = create_destination(st, refused, look == LOOKS);
        }
        if (d == Destination::open) return Pass::next;
        if (d == Destination::refused) return refused;
        // A name that keeps changing under every look is another writer's.
        if (look == LOOKS) return skip_held_file(st);
    }
}

// Waits for SENDER_READY within the start-up window and answers it. False
// when the call is to return 0.
// when the call is to return, with the reason in st.out.
bool prime_sender(ReceiveState& st) {
    Context& ctx = st.ctx;
    Clock& clock = ctx.clock();
    std::int32_t window_end = clock.now_hsec(PRIMING_WINDOW_HSEC);
    show(ctx.screen, "Priming Sender\r");
    int last = -1;
    for (;;) {
        // The sender is still waiting to be answered: told with CAN, as for
        // ESC, when the line holds.
        if (const int sig = stop_signal()) {
            show_stop(ctx.screen, sig);
            if (carrier_present(ctx.port())) {
                put_twice(ctx.port(), CAN);
            }
            st.out.ending = Ending::signalled;
            return false;
        }
        // Tested only before a read: a read begun inside the window may
        // deliver SENDER_READY after it and still start the file.
        if (clock.deadline_passed(window_end)) {
            if (last == SENDER_READY) break;
            st.out.ending = Ending::batch_over;
            return false;
        }
        if (key_waiting(ctx.keyboard) && read_key(ctx.keyboard) == KEY_ESC) {
            show(ctx.screen, "%s", KEYBOARD_ABORT);
            put_twice(ctx.port(), CAN);
            st.out.ending = Ending::key_abort;
            return false;
        }
        if (!carrier_present(ctx.port())) {
            st.out.ending = Ending::line_lost;
            return false;
        }
        last = get_char_timed(ctx.line, PRIMING_BYTE_WAIT_SEC);
        if (last == EOT) {
            st.out.ending = Ending::batch_over;
            return false;
        }
        if (last == SENDER_READY) window_end = clock.now_hsec(0);
    }
    flush_rx(ctx.port());
    put_twice(ctx.port(), RECEIVER_READY);
    st.answered_ready = true;
    st.answer_again_hsec = clock.now_hsec(READY_ANSWER_GAP_HSEC);
    show(ctx.screen, "%s", WAITING_FOR_HEADER);
    return true;
}

// A byte other than SOH while the header is awaited. A sender still
// offering the file (it missed the answer, or took a stale byte for one and
// reads its input only while it offers) is answered as in the start-up, but
// nothing is dropped: its header may be right behind. A sender that took
// the answer reads nothing more until its header is out, so a second
// answer costs it nothing. EOT before any offer, after RECEIVER_READY went
// out unasked, ends the batch, as in the start-up.
Pass on_byte_before_header(ReceiveState& st, int ch) {
    Clock& clock = st.ctx.clock();
    if (ch == EOT && st.unasked) return stop(st, Ending::batch_over);
    if (ch != SENDER_READY) return Pass::next;
    // The first offer starts the header's window, as RECEIVER_READY does in
    // the start-up; later ones leave it, so that a line that keeps bringing
    // offers (a flood, a sender that never sends its header) still ends.
    if (st.unasked) st.deadline = clock.now_hsec(FIRST_FRAME_HSEC);
    st.unasked = false;
    // An offer with more behind it is answered by none: the sender took the
    // answer and its header follows, or more offers do. A sender offers
    // once per byte it reads that is not the answer, so a run of offers
    // gets one answer.
    if (st.ctx.port().rx_ready() > 0) return Pass::next;
    if (!st.answered_ready || clock.deadline_passed(st.answer_again_hsec)) {
        put_twice(st.ctx.port(), RECEIVER_READY);
        st.answered_ready = true;
        st.answer_again_hsec = clock.now_hsec(READY_ANSWER_GAP_HSEC);
    }
    return Pass::next;
}

// One pass of the frame loop.
Pass frame_loop_pass(ReceiveState& st) {
    Context& ctx = st.ctx;
    // Ahead of the deadline: a run that is ending asks for no more data.
    if (const int sig = stop_signal()) return stop_on_signal(st, sig);
    if (ctx.clock().deadline_passed(st.deadline)) {
        // No header in time: the sender has gone quiet. Told ready unasked
        // and never offered a file, it is a start-up window that ran out.
        if (!st.file_open) {
            if (st.unasked) return stop(st, Ending::batch_over);
            st.out.cause = Cause::no_answer;
            st.out.waited_hsec = FIRST_FRAME_HSEC;
            return stop(st, Ending::failed);
        }
        return on_data_flow_timeout(st);
    }
    if (key_waiting(ctx.keyboard) && read_key(ctx.keyboard) == KEY_ESC) {
        return cancel_transfer(st, KEYBOARD_ABORT, Ending::key_abort);
    }
    if (!carrier_present(ctx.port())) {
        if (st.file_open) close_partial_file(st);
        return stop(st, Ending::line_lost);
    }
    // Anything but SOH (stray bytes, the unread block of a passed-over
    // frame) is hunted through; the magic check rejects false starts.
    const int ch = get_char_timed(ctx.line, FRAME_BYTE_WAIT_SEC);
    if (ch != SOH) {
        // Silence loses nothing; a byte or a driver's error may have been
        // part of the frame awaited.
        if (ch != -1) st.out_of_step = true;
        if (!st.file_open) return on_byte_before_header(st, ch);
        if (ch >= 0) stale_input_keeps_line_alive(st, 0);
        return Pass::next;
    }
    // Quick mode looks for the lead-in inside a false head too, so that the
    // first frame after a restart is not lost to the stale data before it.
    bool rescanned = false;
    const bool head = ctx.settings.quick
                          ? frame_read_head_rescanning(ctx.line, st.head, rescanned)
                          : frame_read_head(ctx.line, st.head);
    if (!head || rescanned) st.out_of_step = true;
    if (!head) return Pass::next;
    switch (st.head.type) {
        case FRAME_FCB:
            return on_file_header(st);
        case FRAME_DATA:
            return on_data_frame(st);
        case FRAME_ABORT:
        case FRAME_EOF:
            return on_end_of_file(st);
        default:
            st.out_of_step = true;
            show(ctx.screen, "Unknown Frame Type %d\n",
                 static_cast<int>(static_cast<std::int16_t>(st.head.type)));
            return Pass::next;
    }
}

}  // namespace

FileOutcome receive_file(Context& ctx, StartUp start, bool sender_tags) {
    ReceiveState st(ctx);
    st.sender_tags = st.out.sender_tags = sender_tags;
    st.told_ready = start == StartUp::told_ready;
    // Said after the port's open-time discard, the answer meets no earlier
    // call's offer; a stop or a lost line takes the start-up's way.
    if (start == StartUp::say_ready && ctx.settings.quick && !stop_pending() &&
        carrier_present(ctx.port())) {
        show(ctx.screen, "Priming Sender\r");
        put_char(ctx.port(), RECEIVER_READY);
        st.unasked = true;
        st.said_at_open = true;
        st.deadline = ctx.clock().now_hsec(PRIMING_WINDOW_HSEC);
    } else if (start == StartUp::told_ready) {
        // The start-up window and the wait for the header in one: an offer
        // starts the header's own window.
        st.unasked = true;
        show(ctx.screen, "%s", WAITING_FOR_HEADER);
        st.deadline = ctx.clock().now_hsec(PRIMING_WINDOW_HSEC);
    } else {
        if (!prime_sender(st)) return st.out;
        st.deadline = ctx.clock().now_hsec(FIRST_FRAME_HSEC);
    }
    for (;;) {
        if (frame_loop_pass(st) != Pass::next) return st.out;
    }
}

bool another_file_may_follow(const FileOutcome& received) {
    return received.ending == Ending::completed || received.ending == Ending::skipped;
}

Pass stop(ReceiveState& st, Ending ending) {
    st.out.ending = ending;
    return Pass::stop;
}

namespace {

// Quick mode: the header accepted comes again before anything of its
// stream: the sender never got the answer and is still waiting for it
// (it sends the header again only once its wait for the answer is over).
// It is answered again, as the first time; counted as trouble instead, one
// lost answer (and the data-flow time-out behind it) would cost the file.
bool answered_again(ReceiveState& st) {
    Context& ctx = st.ctx;
    // A tagged header comes again also after blocks: its sender took a
    // FRAME_FCB_NAK (blocks before a header: a stale end can cause one) for
    // its header's answer and stopped its stream to ask again.
    const bool tagged = is_quick_tag(st.head.offset);
    if (!ctx.settings.quick || (st.streamed && !tagged) || st.head.length != st.accepted_header.size()) {
        return false;
    }
    std::uint8_t* block = ctx.block.data();
    std::memset(block, 0, BLOCK_SIZE + 1);
    if (read_block(ctx.line, static_cast<std::int16_t>(st.head.length), st.head.crc, block) == 0 ||
        std::string_view(reinterpret_cast<const char*>(block), st.head.length) != st.accepted_header) {
        return false;
    }
    if (tagged) st.header_tag = st.head.offset;
    send_reply(st, FRAME_RESTART, st.position);
    if (st.streamed) {
        take_back_doubtful(st);
        await_stream_from_position(st);
    } else {
        st.deadline = ctx.clock().now_hsec(AFTER_HEADER_HSEC);
    }
    return true;
}

// The sender repeating its header while the file is in progress.
Pass on_repeated_header(ReceiveState& st) {
    if (answered_again(st)) return Pass::next;
    take_back_doubtful(st);
    st.out_of_step = true;
    if (add_trouble(st, 1)) return cancel_transfer(st, TOO_MANY_ERRORS);
    st.deadline = st.ctx.clock().now_hsec(AFTER_REPEATED_HEADER_HSEC);
    return Pass::next;
}

}  // namespace

Pass on_file_header(ReceiveState& st) {
    Context& ctx = st.ctx;
    const std::int32_t tag = ctx.settings.quick && is_quick_tag(st.head.offset) ? st.head.offset : 0;
    if (tag != 0) st.sender_tags = st.out.sender_tags = true;
    if (st.file_open) return on_repeated_header(st);
    st.streamed_header = is_streamed_tag(tag);

    // Cleared whole, so the text read into it is always terminated.
    std::uint8_t* block = ctx.block.data();
    std::memset(block, 0, BLOCK_SIZE + 1);
    // A length the buffer cannot hold counts as a damaged header and is
    // never read; the deadline stays, so every retry must come within the
    // first frame window.
    if (st.head.length > BLOCK_SIZE ||
        read_block(ctx.line, static_cast<std::int16_t>(st.head.length), st.head.crc, block) == 0) {
        // A read cut by a stop is no damaged header: the next pass ends.
        if (stop_pending()) return Pass::next;
        send_reply(st, FRAME_FCB_NAK);
        // Its blocks may follow: the sender has been told already.
        if (tag != 0) st.told_header_missing = true;
        return Pass::next;
    }

    st.accepted_header.assign(reinterpret_cast<const char*>(block), st.head.length);
    HeaderText header;
    if (!parse_header_text(reinterpret_cast<const char*>(block), header)) {
        const Pass skipped = skip_file(st, Cause::bad_header);
        show(ctx.screen, "Bad File Header, Skipping.\n");
        return skipped;
    }
    const std::string_view name = bare_name(header.name, Colons::any);
    if (!acceptable_name(name)) {
        const Pass skipped = skip_file(st, Cause::bad_header);
        show(ctx.screen, "Bad File Name, Skipping.\n");
        return skipped;
    }
    st.announced_size = header.size;
    st.announced_date = header.date;
    st.announced_time = header.time;
    st.stamp_seconds = unix_from_dos_stamp(DosStamp{header.date, header.time});

    st.out.size = header.size;
    st.local_path = ctx.settings.upload_dir;
    st.local_path += name;
    st.out.name = st.local_path;
    if (const Pass refused = open_destination(st, name); refused != Pass::next) return refused;

    show(ctx.screen, "Getting %s, Size %ld\n", st.local_path.c_str(),
         static_cast<long>(st.announced_size));
    st.file_open = true;
    st.out.bytes = st.position;
    st.header_tag = tag;
    // Right behind a header tagged so come its blocks.
    if (!st.streamed_header) flush_rx(ctx.port());
    // Quick mode says RECEIVER_READY right behind, in the same write: a
    // quick sender takes it for a quick receiver before the file's first
    // block, and any sender drops it, as it drops every byte but SOH once
    // its stream has begun (and flushes its input before that).
    if (ctx.settings.quick) {
        st.head = make_head(FRAME_RESTART, st.position);
        std::uint8_t reply[FRAME_BARE_SIZE + 1];
        const std::size_t n = encode_bare_frame(st.head, reply);
        reply[n] = RECEIVER_READY;
        put_bytes(ctx.port(), reply, static_cast<std::uint16_t>(n + 1));
    } else {
        send_reply(st, FRAME_RESTART, st.position);
    }
    st.deadline = ctx.clock().now_hsec(AFTER_HEADER_HSEC);
    st.error_count = 0;
    st.start_hsec = ctx.clock().now_hsec(0);
    st.first_position = st.position;
    st.out.start_offset = st.position;
    st.streamed = false;
    // No data frame of this file was asked for before this answer, so
    // nothing the flush took was one, and none can be stale.
    st.out_of_step = false;
    // Blocks from the file's start are already on their way behind a
    // header tagged so: an answer elsewhere (a file resumed) asks for the
    // stream from there, as a restart request does, and what comes of the
    // stream before it is passed over as stale.
    if (st.streamed_header && st.position > 0) await_stream_from_position(st);
    return Pass::next;
}

int read_block(Line& line, std::int16_t n, std::uint16_t crc, std::uint8_t* buffer) {
    SerialPort& port = line.port;
    std::int16_t taken = 0;
    while (taken < n) {
        const Moved read = port.read_buffer(buffer + taken, static_cast<std::uint16_t>(n - taken));
        taken = static_cast<std::int16_t>(taken + read.count);
        // An idle limit, not a total one: it starts afresh at every stall.
        if (read.count == 0 && taken < n && !await_input(line, BLOCK_IDLE_WAIT_SEC)) return 0;
    }
    return crc16(buffer, static_cast<std::uint16_t>(n > 0 ? n : 0)) == crc ? 1 : 0;
}

void send_reply(ReceiveState& st, std::uint16_t type, std::int32_t offset) {
    st.head = make_head(type, offset);
    frame_write(st.ctx.line, st.head);
}

bool add_trouble(ReceiveState& st, int points) {
    st.error_count = static_cast<std::int16_t>(st.error_count + points);
    ++st.troubles;
    return st.error_count > MAX_TROUBLE_SCORE || st.troubles > max_file_troubles(st.announced_size);
}

Pass cancel_transfer(ReceiveState& st, const char* message, Ending ending) {
    // The text says which it is.
    st.out.cause = std::strcmp(message, TOO_MANY_ERRORS) == 0 ? Cause::too_many_errors
                                                               : Cause::by_receiver;
    show(st.ctx.screen, "%s", message);
    send_reply(st, FRAME_ABORT);
    send_reply(st, FRAME_ABORT);
    if (st.file_open) close_partial_file(st);
    drain_line(st.ctx.line);
    return stop(st, ending);
}

Pass stop_on_signal(ReceiveState& st, int sig) {
    show_stop(st.ctx.screen, sig);
    if (carrier_present(st.ctx.port())) {
        send_reply(st, FRAME_ABORT);
        send_reply(st, FRAME_ABORT);
    }
    if (st.file_open) close_partial_file(st);
    return stop(st, Ending::signalled);
}

void close_partial_file(ReceiveState& st) {
    // A later call resumes from the length on disk: a block still in doubt
    // must not become part of what it builds on.
    take_back_doubtful(st);
    st.file_handle.set_stamp(DosStamp{st.announced_date, st.announced_time});
    st.out.bytes = st.position;
    // Removed while the lock still holds, so that no other receiver takes
    // the file up in between; and only while the name is still this file's,
    // or another file that took the name would go.
    if (!st.ctx.settings.keep_partial) {
        if (st.file_handle.is_at(st.local_path)) remove_file(st.local_path);
        st.out.bytes = 0;
    }
    st.file_handle.close();
    st.file_open = false;
}

void drain_line(Line& line, std::int32_t overall_hsec, std::int32_t quiet_hsec) {
    Clock& clock = line.clock;
    const std::int32_t overall_end = clock.now_hsec(overall_hsec);
    std::int32_t quiet_end = clock.now_hsec(quiet_hsec);
    for (;;) {
        if (clock.deadline_passed(overall_end) || stop_pending() || !carrier_present(line.port)) return;
        const Clock::Watch watch(clock, quiet_end);
        if (line.port.rx_waiting() > 0) {
            flush_rx(line.port);
            quiet_end = clock.now_hsec(quiet_hsec);
        }
        if (clock.deadline_passed(quiet_end)) return;
    }
}

}  // namespace qtrak
