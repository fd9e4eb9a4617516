// The sending side of one file: offer, announce, stream, wait for the end.
// The stream never waits for an answer; it glances at the line after each
// block and repositions by byte offset when the receiver asks.
#include "protocol/sender.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include "host/files.h"
#include "host/keyboard.h"
#include "host/screen.h"
#include "port/clock.h"
#include "port/serial_port.h"
#include "protocol/frame.h"
#include "protocol/timeouts.h"
#include "session/logs.h"
#include "session/program.h"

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

void send_abort_twice() {
    const FrameHead abort = make_head(FRAME_ABORT);
    frame_write(abort);
    frame_write(abort);
}

// Waits for a frame lead-in for ANSWER_HUNT_HSEC; the deadline is tested
// between reads, so a read begun just before it may run its full time.
bool hunt_for_answer() {
    const std::int32_t deadline = now_hsec(ANSWER_HUNT_HSEC);
    while (!deadline_passed(deadline)) {
        if (get_char_timed(ANSWER_BYTE_WAIT_SEC) == SOH) return true;
    }
    return false;
}

// Offers the file with SENDER_READY until the receiver answers
// RECEIVER_READY. False when it never does, cancels, or the line drops.
bool start_wait() {
    const std::int32_t deadline = now_hsec(START_WINDOW_HSEC);
    show("Waiting For Start\r");
    put_char(SENDER_READY);
    put_char(SENDER_READY);
    int last = 0;
    int cancels = 0;
    while (last != RECEIVER_READY) {
        if (deadline_passed(deadline)) break;
        last = get_char_timed(START_BYTE_WAIT_SEC) & 0xFF;
        if (last == CAN && ++cancels > MAX_START_CANCELS) return false;
        if (last != RECEIVER_READY) put_char(SENDER_READY);
        if (!carrier_present()) return false;
    }
    return last == RECEIVER_READY;
}

enum class Announce { Accepted, Skipped, Failed };

// Sends the file header, up to MAX_HEADER_ATTEMPTS times, until the
// receiver accepts it (position set), skips it or gives it up.
Announce announce(const std::string& name, std::int32_t size, DosStamp stamp,
                  std::int32_t& position) {
    SerialPort* port = current_port();
    std::uint8_t* block = block_buffer();
    for (int attempt = 1;; ++attempt) {
        if (attempt > MAX_HEADER_ATTEMPTS) return Announce::Failed;
        if (!carrier_present()) return Announce::Failed;

        const int printed = std::snprintf(reinterpret_cast<char*>(block), BLOCK_SIZE + 1,
                                          "%s %ld %u %u", name.c_str(), static_cast<long>(size),
                                          static_cast<unsigned>(stamp.date),
                                          static_cast<unsigned>(stamp.time));
        // A host name is far shorter than a block; the cut only keeps an
        // absurd one from claiming bytes that were never printed.
        std::size_t length = printed < 0 ? 0 : static_cast<std::size_t>(printed);
        if (length > BLOCK_SIZE) length = BLOCK_SIZE;
        FrameHead head = make_head(FRAME_FCB);
        head.length = static_cast<std::uint16_t>(length);
        head.crc = crc16(block, head.length);
        frame_write(head, block);

        // The answer to the header decides everything, so the whole header
        // must be on the line before the answer is looked for.
        while (port->tx_pending() > 0 && carrier_present()) {
        }
        pause_hsec(HEADER_SETTLE_HSEC);

        if (!hunt_for_answer()) continue;
        if (!frame_read_head(head)) continue;
        switch (head.type) {
        case FRAME_RESTART:
            if (!valid_restart(head.offset, size)) continue;
            position = head.offset;
            if (position > 0) show("Restart At Offset %ld\n", static_cast<long>(position));
            return Announce::Accepted;
        case FRAME_ABORT:
            port->clear_tx();
            return Announce::Failed;
        case FRAME_SKIP:
            return Announce::Skipped;
        default:
            continue;  // FRAME_FCB_NAK and anything else: the next attempt
        }
    }
}

}  // namespace

int send_file(const std::string& path, const std::string& name) {
    Session& s = session();

    // Look-up.
    FoundFile found;
    std::string host_path;
    if (!find_named_file(path, found, host_path)) return 1;
    // Size and offsets travel as signed 32-bit numbers; a larger file would
    // be announced with a wrapped size.
    if (found.size > std::numeric_limits<std::int32_t>::max()) {
        show("Skipping %s, Too Large To Send\n", name.c_str());
        return 1;
    }
    File file = File::open_read(host_path);
    if (!file.is_open()) return 1;  // found but unreadable: as if missing
    const std::string announced = announced_name(name);
    s.sending = 1;
    s.current_file = announced;
    const auto size = static_cast<std::int32_t>(found.size);
    const DosStamp stamp = file.stamp();

    if (!start_wait()) return 0;

    show("Sending %s, Size %ld\n", announced.c_str(), static_cast<long>(size));
    pause_hsec(ANNOUNCE_PAUSE_HSEC);
    SerialPort* port = current_port();
    flush_rx();
    port->clear_tx();

    std::int32_t position = 0;
    switch (announce(announced, size, stamp, position)) {
    case Announce::Failed:
        return 0;
    case Announce::Skipped:
        return 1;
    case Announce::Accepted:
        break;
    }

    // Stream.
    flush_rx();
    port->clear_tx();
    const std::int32_t start_time = now_hsec(0);
    std::int32_t end_time = start_time;
    std::int32_t final_deadline = 0;
    const auto send_eof = [&] {
        frame_write(make_head(FRAME_EOF, size));
        final_deadline = now_hsec(FINAL_WAIT_HSEC);
    };
    if (position == size) send_eof();

    std::uint8_t* block = block_buffer();
    FrameHead head;
    bool done = false;
    while (!done) {
        if (position < size) {
            // Data step.
            const bool carrier = carrier_present() != 0;
            const bool key = key_waiting();
            if (!carrier || key) {
                if (key && read_key() == KEY_ESC) {
                    show("Received Abort Request From The Keyboard\n");
                    send_abort_twice();
                }
                file.close();
                end_session();
            }

            // Never past the announced size: a file that grew since the
            // look-up would otherwise be sent longer than announced.
            const std::int32_t left = size - position;
            const std::size_t want = left < static_cast<std::int32_t>(BLOCK_SIZE)
                                         ? static_cast<std::size_t>(left)
                                         : BLOCK_SIZE;
            const std::int64_t got = file.read_at(position, block, want);
            if (got <= 0) {
                // The file shrank or cannot be read: the position cannot
                // advance, so the file is given up instead of streaming
                // empty blocks for ever.
                show("File Read Error At %ld\n", static_cast<long>(position));
                send_abort_twice();
                return 0;
            }
            head = make_head(FRAME_DATA, position);
            head.length = static_cast<std::uint16_t>(got);
            head.crc = crc16(block, head.length);
            frame_write(head, block);
            position += static_cast<std::int32_t>(got);
            show("Offset %-8ld\r", static_cast<long>(position));

            if (port->rx_waiting() > 0 && port->read_char() == SOH && frame_read_head(head)) {
                if (head.type == FRAME_RESTART && valid_restart(head.offset, size)) {
                    position = head.offset;
                    port->clear_tx();  // the queued rest of the old stream
                    show("Data Stream Error At %ld\n", static_cast<long>(position));
                    pause_hsec(RESTART_PAUSE_HSEC);
                } else if (head.type == FRAME_ABORT) {
                    port->clear_tx();
                    return 0;
                }
            }
            if (position == size) send_eof();
        } else {
            // Final-wait step: a key is left for whoever reads it next.
            if (deadline_passed(final_deadline) || !carrier_present() || key_waiting()) {
                file.close();
                end_session();
            }
            if (port->rx_waiting() > 0 && port->read_char() == SOH && frame_read_head(head)) {
                if (head.type == FRAME_RESTART && valid_restart(head.offset, size)) {
                    position = head.offset;
                    show("Data Stream Error At %ld\n", static_cast<long>(position));
                    port->clear_tx();
                    pause_hsec(RESTART_PAUSE_HSEC);
                    if (position == size) send_eof();
                } else if (head.type == FRAME_ABORT) {
                    port->clear_tx();
                    return 0;
                } else if (head.type == FRAME_EOF_ACK) {
                    end_time = now_hsec(0);
                    done = true;
                }
            }
        }
    }

    // Completion.
    show("\rEnd Of Transfer, ");
    log_transfer(size, start_time, end_time);
    file.close();
    s.error_level = 0;
    log_sent_file(announced);
    return 1;
}

}  // namespace qtrak
