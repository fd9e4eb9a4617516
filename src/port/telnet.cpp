#include "port/telnet.h"

#include <cstring>

namespace qtrak {

using namespace telnet;

void TelnetCodec::start() {
    // Our own requests: the answers (DO BINARY, WILL BINARY) only confirm.
    if (reply(WILL, OPT_BINARY)) us_[OPT_BINARY] = Q::want_yes;
    if (reply(DO, OPT_BINARY)) him_[OPT_BINARY] = Q::want_yes;
}

std::size_t TelnetCodec::decode(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::size_t kept = 0;
    std::size_t i = 0;
    while (i < n) {
        if (rx_ == Rx::data) {
            // Data runs in one piece up to the next IAC.
            const void* iac = std::memchr(in + i, IAC, n - i);
            const std::size_t end =
                iac ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(iac) - in) : n;
            if (end > i) {
                if (out + kept != in + i) std::memmove(out + kept, in + i, end - i);
                kept += end - i;
            }
            i = end;
            if (i < n) {
                rx_ = Rx::iac;
                ++i;
            }
            continue;
        }
        const std::uint8_t byte = in[i++];
        switch (rx_) {
            case Rx::iac:
                command(byte, out, kept);
                break;
            case Rx::option:
                rx_ = Rx::data;
                negotiate(verb_, byte);
                break;
            case Rx::sb_option:
                // The option is not looked at: no subnegotiation is taken up,
                // so none is stored, and one of any length goes whole. Cut
                // off anywhere, its tail would reach the data.
                rx_ = Rx::sb_data;
                break;
            case Rx::sb_data:
                if (byte == IAC) {
                    rx_ = Rx::sb_iac;
                } else {
                    // The body runs to the next IAC.
                    const void* iac = std::memchr(in + i, IAC, n - i);
                    i = iac ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(iac) - in) : n;
                }
                break;
            case Rx::sb_iac:
                if (byte == SE) {
                    rx_ = Rx::data;
                } else if (byte == IAC) {
                    rx_ = Rx::sb_data;  // a 0xFF of the body
                } else {
                    // Any other command ends a subnegotiation that its
                    // sender never closed, and counts as itself.
                    command(byte, out, kept);
                }
                break;
            case Rx::data:
                break;
        }
    }
    return kept;
}

void TelnetCodec::command(std::uint8_t byte, std::uint8_t* out, std::size_t& kept) {
    switch (byte) {
        case IAC:
            out[kept++] = IAC;
            rx_ = Rx::data;
            break;
        case WILL:
        case WONT:
        case DO:
        case DONT:
            verb_ = byte;
            rx_ = Rx::option;
            break;
        case SB:
            rx_ = Rx::sb_option;
            break;
        default:
            // NOP, GA, DM, AYT, a stray SE and bytes that are no command at
            // all: every command but the ones above is two bytes, so an
            // unknown one costs only itself.
            rx_ = Rx::data;
            break;
    }
}

void TelnetCodec::negotiate(std::uint8_t verb, std::uint8_t option) {
    switch (verb) {
        case DO: on_request(us_, refused_us_, option, WILL, WONT); break;
        case WILL: on_request(him_, refused_him_, option, DO, DONT); break;
        case DONT: on_refusal(us_, option, WONT); break;
        case WONT: on_refusal(him_, option, DONT); break;
        default: break;
    }
}

// DO for our side, WILL for the peer's. An answer goes out only when the
// state changes, so two ends that follow this rule cannot loop; a refusal
// goes out once per option, so a peer that keeps asking gets no stream of
// them.
void TelnetCodec::on_request(std::array<Q, 256>& side, std::bitset<256>& refused,
                             std::uint8_t option, std::uint8_t agree, std::uint8_t refuse) {
    Q& q = side[option];
    switch (q) {
        case Q::yes:
            break;
        case Q::want_yes:
            q = Q::yes;  // the answer to our own request
            break;
        case Q::no:
            if (wanted(option)) {
                if (reply(agree, option)) q = Q::yes;
            } else if (!refused[option] && reply(refuse, option)) {
                refused.set(option);
            }
            break;
    }
}

// DONT for our side, WONT for the peer's: an option in effect must be
// turned off and the change confirmed.
void TelnetCodec::on_refusal(std::array<Q, 256>& side, std::uint8_t option, std::uint8_t ack) {
    Q& q = side[option];
    switch (q) {
        case Q::no:
            break;
        case Q::want_yes:
            q = Q::no;  // our request refused; it is not repeated
            break;
        case Q::yes:
            if (reply(ack, option)) q = Q::no;
            break;
    }
}

bool TelnetCodec::reply(std::uint8_t verb, std::uint8_t option) {
    if (reply_count_ + 3 > replies_.size()) return false;
    if (reply_head_ + reply_count_ + 3 > replies_.size()) {
        std::memmove(replies_.data(), replies_.data() + reply_head_, reply_count_);
        reply_head_ = 0;
    }
    std::uint8_t* at = replies_.data() + reply_head_ + reply_count_;
    at[0] = IAC;
    at[1] = verb;
    at[2] = option;
    reply_count_ += 3;
    return true;
}

void TelnetCodec::replies_sent(std::size_t n) {
    if (n > reply_count_) n = reply_count_;
    reply_head_ += n;
    reply_count_ -= n;
    if (reply_count_ == 0) reply_head_ = 0;
}

TelnetEncoded TelnetCodec::encode(const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                                  std::size_t room) {
    TelnetEncoded done;
    while (done.taken < n && done.produced < room) {
        const std::uint8_t byte = in[done.taken];
        if (byte == IAC) {
            if (room - done.produced < 2) break;
            out[done.produced++] = IAC;
        }
        out[done.produced++] = byte;
        ++done.taken;
    }
    return done;
}

std::size_t TelnetCodec::encoded_size(const std::uint8_t* in, std::size_t n) {
    std::size_t size = n;
    for (std::size_t i = 0; i < n; ++i) size += in[i] == IAC ? 1 : 0;
    return size;
}

void TelnetCodec::data_sent(const std::uint8_t* bytes, std::size_t n) {
    // The queued data holds nothing but plain bytes and IAC pairs, so the
    // state is only whether a pair is half out.
    for (std::size_t i = 0; i < n; ++i) {
        if (data_iac_open_) {
            data_iac_open_ = false;
        } else if (bytes[i] == IAC) {
            data_iac_open_ = true;
        }
    }
}

}  // namespace qtrak
