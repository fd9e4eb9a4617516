// Receiver: start-up, the frame loop, the file header and the steps shared
// with the data stream (receiver_stream.cpp).
#include "protocol/receiver.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

#include "host/keyboard.h"
#include "host/screen.h"
#include "port/clock.h"
#include "port/serial_port.h"
#include "protocol/timeouts.h"
#include "session/program.h"

namespace qtrak {

namespace {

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

// Only the bare name: everything up to the last backslash, slash or colon
// is the sender's drive and directory.
std::string_view bare_name(std::string_view name) {
    const auto cut = name.find_last_of("\\/:");
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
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

// Turns the file down; the caller shows why.
Pass skip_file(ReceiveState& st) {
    send_reply(st, FRAME_SKIP);
    return Pass::file_done;
}

// Opens the destination for the data: resumed when a shorter copy with the
// sender's date and time exists, else created new. Anything that is not a
// file the receiver can write in place, it refuses rather than stream into
// nothing; a symbolic link is never followed on either path.
Pass open_destination(ReceiveState& st, std::string_view name) {
    Session& s = session();
    FoundFile existing;
    std::string existing_path;
    if (find_named_file(s.upload_dir + std::string(name), existing, existing_path)) {
        st.local_path = s.upload_dir + existing.name;
        s.current_file = st.local_path;
        const DosStamp announced{st.announced_date, st.announced_time};
        if (existing.stamp != announced || existing.size >= st.announced_size) {
            const Pass skipped = skip_file(st);
            show("Already Have %s, Skipping.        \n", st.local_path.c_str());
            return skipped;
        }
        st.file_handle = File::open_update(st.local_path);
        const std::int64_t end = st.file_handle.is_open() ? st.file_handle.seek_end() : -1;
        if (end < 0 || end > std::numeric_limits<std::int32_t>::max()) {
            st.file_handle.close();
            const Pass skipped = skip_file(st);
            show("Can't Resume %s, Skipping.\n", st.local_path.c_str());
            return skipped;
        }
        st.position = static_cast<std::int32_t>(end);
        return Pass::next;
    }
    st.file_handle = File::create_new(st.local_path);
    if (!st.file_handle.is_open()) {
        const Pass skipped = skip_file(st);
        show("Can't Create %s, Skipping.\n", st.local_path.c_str());
        return skipped;
    }
    st.position = 0;
    return Pass::next;
}

// Waits for SENDER_READY within the start-up window and answers it. False
// when the call is to return 0.
bool prime_sender() {
    std::int32_t window_end = now_hsec(PRIMING_WINDOW_HSEC);
    show("Priming Sender\r");
    int last = -1;
    for (;;) {
        // Tested only before a read: a read begun inside the window may
        // deliver SENDER_READY after it and still start the file.
        if (deadline_passed(window_end)) {
            if (last == SENDER_READY) break;
            return false;
        }
        if (key_waiting() && read_key() == KEY_ESC) {
            show("%s", KEYBOARD_ABORT);
            put_char(CAN);
            put_char(CAN);
            return false;
        }
        if (!carrier_present()) return false;
        last = get_char_timed(PRIMING_BYTE_WAIT_SEC);
        if (last == EOT) return false;
        if (last == SENDER_READY) window_end = now_hsec(0);
    }
    flush_rx();
    put_char(RECEIVER_READY);
    put_char(RECEIVER_READY);
    show("Waiting For FCB              \r");
    return true;
}

// One pass of the frame loop.
Pass frame_loop_pass(ReceiveState& st) {
    if (deadline_passed(st.deadline)) {
        if (!st.file_open) return Pass::stop;
        return on_data_flow_timeout(st);
    }
    if (key_waiting() && read_key() == KEY_ESC) return cancel_transfer(st, KEYBOARD_ABORT);
    if (!carrier_present()) {
        if (st.file_open) close_partial_file(st);
        return Pass::stop;
    }
    // Anything but SOH (stray bytes, the unread block of a passed-over
    // frame) is hunted through; the magic check rejects false starts.
    if (get_char_timed(FRAME_BYTE_WAIT_SEC) != SOH) return Pass::next;
    if (!frame_read_head(st.head)) return Pass::next;
    switch (st.head.type) {
        case FRAME_FCB:
            return on_file_header(st);
        case FRAME_DATA:
            return on_data_frame(st);
        case FRAME_ABORT:
        case FRAME_EOF:
            return on_end_of_file(st);
        default:
            show("Unknown Frame Type %d\n", static_cast<int>(static_cast<std::int16_t>(st.head.type)));
            return Pass::next;
    }
}

}  // namespace

int receive_file() {
    session().sending = 0;
    ReceiveState st;
    if (!prime_sender()) return 0;
    st.deadline = now_hsec(FIRST_FRAME_HSEC);
    for (;;) {
        switch (frame_loop_pass(st)) {
            case Pass::next:
                break;
            case Pass::file_done:
                return 1;
            case Pass::stop:
                return 0;
        }
    }
}

Pass on_file_header(ReceiveState& st) {
    // The sender repeating its header while the file is in progress.
    if (st.file_open) {
        if (add_trouble(st, 1)) return cancel_transfer(st, TOO_MANY_ERRORS);
        st.deadline = now_hsec(AFTER_REPEATED_HEADER_HSEC);
        return Pass::next;
    }

    // Cleared whole, so the text read into it is always terminated.
    std::uint8_t* block = block_buffer();
    std::memset(block, 0, BLOCK_SIZE + 1);
    // A length the buffer cannot hold counts as a damaged header and is
    // never read; the deadline stays, so every retry must come within the
    // first frame window.
    if (st.head.length > BLOCK_SIZE ||
        read_block(static_cast<std::int16_t>(st.head.length), st.head.crc, block) == 0) {
        send_reply(st, FRAME_FCB_NAK);
        return Pass::next;
    }

    HeaderText header;
    if (!parse_header_text(reinterpret_cast<const char*>(block), header)) {
        const Pass skipped = skip_file(st);
        show("Bad File Header, Skipping.\n");
        return skipped;
    }
    const std::string_view name = bare_name(header.name);
    if (!acceptable_name(name)) {
        const Pass skipped = skip_file(st);
        show("Bad File Name, Skipping.\n");
        return skipped;
    }
    st.announced_size = header.size;
    st.announced_date = header.date;
    st.announced_time = header.time;

    Session& s = session();
    s.current_file = s.upload_dir;
    s.current_file += name;
    st.local_path = s.current_file;
    if (const Pass refused = open_destination(st, name); refused != Pass::next) return refused;

    show("Getting %s, Size %ld\n", st.local_path.c_str(), static_cast<long>(st.announced_size));
    st.file_open = true;
    flush_rx();
    send_reply(st, FRAME_RESTART, st.position);
    st.deadline = now_hsec(AFTER_HEADER_HSEC);
    st.error_count = 0;
    st.start_hsec = now_hsec(0);
    return Pass::next;
}

int read_block(std::int16_t n, std::uint16_t crc, std::uint8_t* buffer) {
    SerialPort* port = current_port();
    std::int16_t taken = 0;
    while (taken < n) {
        port->read_buffer(buffer + taken, static_cast<std::uint16_t>(n - taken));
        taken = static_cast<std::int16_t>(taken + port->last_count);
        // An idle limit, not a total one: it starts afresh at every stall.
        if (port->last_count == 0 && taken < n && !await_input(BLOCK_IDLE_WAIT_SEC)) return 0;
    }
    return crc16(buffer, static_cast<std::uint16_t>(n > 0 ? n : 0)) == crc ? 1 : 0;
}

void send_reply(ReceiveState& st, std::uint16_t type, std::int32_t offset) {
    st.head = make_head(type, offset);
    frame_write(st.head);
}

bool add_trouble(ReceiveState& st, int points) {
    st.error_count = static_cast<std::int16_t>(st.error_count + points);
    return st.error_count > MAX_TROUBLE_SCORE;
}

Pass cancel_transfer(ReceiveState& st, const char* message) {
    show("%s", message);
    send_reply(st, FRAME_ABORT);
    send_reply(st, FRAME_ABORT);
    if (st.file_open) close_partial_file(st);
    drain_line();
    return Pass::stop;
}

void close_partial_file(ReceiveState& st) {
    st.file_handle.set_stamp(DosStamp{st.announced_date, st.announced_time});
    st.file_handle.close();
    st.file_open = false;
    if (session().keep_partial == 0) remove_file(st.local_path);
}

void drain_line() {
    SerialPort* port = current_port();
    const std::int32_t overall_end = now_hsec(DRAIN_OVERALL_HSEC);
    std::int32_t quiet_end = now_hsec(DRAIN_QUIET_HSEC);
    for (;;) {
        if (deadline_passed(overall_end)) return;
        if (port->rx_waiting() > 0) {
            flush_rx();
            quiet_end = now_hsec(DRAIN_QUIET_HSEC);
        }
        if (deadline_passed(quiet_end)) return;
    }
}

}  // namespace qtrak
