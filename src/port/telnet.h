// The telnet layer of a line that is a telnet connection (a BBS's telnet
// socket handed over as "fd:N,telnet" or "-,telnet"). On such a line 0xFF
// is the command byte IAC: data 0xFF travels doubled, and the far end mixes
// option negotiation into the stream. Without this layer a file that holds
// 0xFF arrives damaged.
//
// TelnetCodec is passive: the port hands it what it read and what it is
// about to queue, and asks it for the replies it wants sent. It keeps data
// raw in every mode: qtrak asks for BINARY in both directions at once and
// the protocol is binary, so CR is data, and a NUL after CR (which some
// peers insert before BINARY is agreed) is data too and is not stripped.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qtrak {

namespace telnet {
constexpr std::uint8_t IAC = 255;
constexpr std::uint8_t DONT = 254;
constexpr std::uint8_t DO = 253;
constexpr std::uint8_t WONT = 252;
constexpr std::uint8_t WILL = 251;
constexpr std::uint8_t SB = 250;
constexpr std::uint8_t GA = 249;
constexpr std::uint8_t NOP = 241;
constexpr std::uint8_t SE = 240;

constexpr std::uint8_t OPT_BINARY = 0;
constexpr std::uint8_t OPT_ECHO = 1;
constexpr std::uint8_t OPT_SGA = 3;

// Room for replies not yet handed to the line. Refusals go out once per
// option and direction (2 x 256 x 3 bytes), so only a peer that flips
// BINARY or SGA on and off without pause can fill it; then its requests go
// unanswered and unheeded.
constexpr std::size_t REPLY_LIMIT = 2048;
}  // namespace telnet

// What one encode call did: input bytes taken and wire bytes produced. The
// difference is the expansion, one byte per 0xFF.
struct TelnetEncoded {
    std::size_t taken = 0;
    std::size_t produced = 0;
};

class TelnetCodec {
public:
    // Queues the opening requests: WILL BINARY and DO BINARY.
    void start();

    // --- Receiving --------------------------------------------------------

    // Decodes n bytes read from the line into out and returns how many data
    // bytes it wrote. Commands are consumed and acted on; a command split
    // across calls is carried over. `out` may be `in` (decoding in place):
    // the data never outgrows its input.
    std::size_t decode(const std::uint8_t* in, std::size_t n, std::uint8_t* out);

    // --- Sending data -----------------------------------------------------

    // Escapes as much of `in` as fits in `room` bytes of out. A doubled IAC
    // is never split: a 0xFF that finds only one byte of room stays in the
    // input.
    static TelnetEncoded encode(const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                                std::size_t room);

    // The same into a byte ring (put/room, as ByteRing has), so that the
    // port queues wire bytes at the time it accepts data and can count the
    // caller's bytes honestly: `taken` is what write_buffer reports.
    template <class Ring>
    static TelnetEncoded encode_into(Ring& ring, const std::uint8_t* in, std::size_t n);

    // The wire size of n data bytes.
    static std::size_t encoded_size(const std::uint8_t* in, std::size_t n);

    // Tells the codec which queued data bytes the descriptor took, in order.
    void data_sent(const std::uint8_t* bytes, std::size_t n);

    // How many bytes at the front of the queued data a clear of the queue
    // must keep: 1 when the last byte handed over was the first half of a
    // doubled IAC (the far end would take IAC and our next byte as a
    // command), else 0.
    std::size_t data_owed() const { return data_iac_open_ ? 1 : 0; }

    // --- Sending replies --------------------------------------------------
    // Replies travel beside the queued data, not in it, so that a clear of
    // the data queue never drops an answer the far end waits for. They go
    // ahead of queued data, but never between the halves of an IAC pair;
    // and since no data goes while a reply waits, a reply begun is finished
    // before data goes on.

    // Whether the next bytes for the descriptor are reply bytes.
    bool reply_due() const { return reply_count_ > 0 && !data_iac_open_; }
    std::size_t replies_waiting() const { return reply_count_; }
    // The reply bytes waiting, in one piece.
    const std::uint8_t* reply_run(std::size_t& n) const {
        n = reply_count_;
        return replies_.data() + reply_head_;
    }
    // The descriptor took the first n of them.
    void replies_sent(std::size_t n);

    // --- State ------------------------------------------------------------

    // Whether an option is in effect on our side (we WILL) or the peer's
    // (it WILLs).
    bool local_enabled(std::uint8_t option) const { return us_[option] == Q::yes; }
    bool remote_enabled(std::uint8_t option) const { return him_[option] == Q::yes; }

private:
    // One side of one option, after RFC 1143 without its queue bits: qtrak
    // never asks to turn an option off, so WANTNO does not arise.
    enum class Q : std::uint8_t { no, yes, want_yes };
    enum class Rx : std::uint8_t { data, iac, option, sb_option, sb_data, sb_iac };

    static bool wanted(std::uint8_t option) {
        return option == telnet::OPT_BINARY || option == telnet::OPT_SGA;
    }
    // After an IAC: the command byte.
    void command(std::uint8_t byte, std::uint8_t* out, std::size_t& kept);
    void negotiate(std::uint8_t verb, std::uint8_t option);
    void on_request(std::array<Q, 256>& side, std::bitset<256>& refused, std::uint8_t option,
                    std::uint8_t agree, std::uint8_t refuse);
    void on_refusal(std::array<Q, 256>& side, std::uint8_t option, std::uint8_t ack);
    // Queues IAC verb option; false when there is no room.
    bool reply(std::uint8_t verb, std::uint8_t option);

    Rx rx_ = Rx::data;
    std::uint8_t verb_ = 0;  // WILL/WONT/DO/DONT waiting for its option

    std::array<Q, 256> us_{};
    std::array<Q, 256> him_{};
    std::bitset<256> refused_us_;   // WONT already sent
    std::bitset<256> refused_him_;  // DONT already sent

    std::array<std::uint8_t, telnet::REPLY_LIMIT> replies_{};
    std::size_t reply_head_ = 0;
    std::size_t reply_count_ = 0;
    bool data_iac_open_ = false;
};

template <class Ring>
TelnetEncoded TelnetCodec::encode_into(Ring& ring, const std::uint8_t* in, std::size_t n) {
    static constexpr std::uint8_t doubled[2] = {telnet::IAC, telnet::IAC};
    TelnetEncoded done;
    while (done.taken < n && ring.room() > 0) {
        const std::uint8_t* from = in + done.taken;
        const std::size_t look = std::min(n - done.taken, ring.room());
        const void* iac = std::memchr(from, telnet::IAC, look);
        const std::size_t plain =
            iac ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(iac) - from) : look;
        if (plain > 0) {
            const std::size_t put = ring.put(from, plain);
            done.taken += put;
            done.produced += put;
            if (put < plain) break;
            continue;
        }
        if (ring.room() < 2) break;
        ring.put(doubled, 2);
        done.taken += 1;
        done.produced += 2;
    }
    return done;
}

}  // namespace qtrak
