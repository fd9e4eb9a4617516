// The telnet codec: decoding split at every point, escaping, the answers to
// option negotiation, the queue discipline that keeps IAC pairs and replies
// whole, and two codecs talking over real sockets.
#include "port/telnet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "port/fd_port.h"

namespace qtrak::test {
namespace {

using namespace qtrak::telnet;
using Bytes = std::vector<std::uint8_t>;

// Bytes from a mix of text and single byte values.
struct B {
    Bytes v;
    B() = default;
    B(const char* text) : v(text, text + std::char_traits<char>::length(text)) {}
    // The list takes int, so IAC, character literals and plain numbers mix in one list without
    // narrowing errors. Braces choose this constructor and parentheses the text one: B{0xFF} is
    // one byte, B("a") is text.
    B(std::initializer_list<int> bytes) {
        for (int b : bytes) v.push_back(static_cast<std::uint8_t>(b));
    }
    B(Bytes bytes) : v(std::move(bytes)) {}
    B operator+(const B& o) const {
        B r = *this;
        r.v.insert(r.v.end(), o.v.begin(), o.v.end());
        return r;
    }
};

B repeat(std::uint8_t byte, std::size_t n) { return B(Bytes(n, byte)); }

std::string hex(const Bytes& v) {
    std::string s;
    char part[4];
    for (std::uint8_t b : v) {
        std::snprintf(part, sizeof part, "%02X ", b);
        s += part;
    }
    return s;
}

// Decodes `in` handed over in the pieces that `cuts` (ascending positions)
// make, in place as the port does.
Bytes decode_in_pieces(TelnetCodec& codec, const Bytes& in, const std::vector<std::size_t>& cuts) {
    Bytes buffer = in;
    Bytes out;
    std::size_t from = 0;
    // The end of the input is added as the last cut, so no cuts means one piece. Five bytes with
    // the cut {2} are decoded as bytes 0 to 1 and then 2 to 4, and the codec has to carry a
    // command that the cut splits.
    std::vector<std::size_t> ends = cuts;
    ends.push_back(in.size());
    for (std::size_t end : ends) {
        // Input and output start at the same address. That works because decoding yields no more
        // bytes than it reads, so a write cannot overtake the read position; `kept` is the length
        // left of this piece.
        const std::size_t kept = codec.decode(buffer.data() + from, end - from, buffer.data() + from);
        out.insert(out.end(), buffer.begin() + static_cast<long>(from),
                   buffer.begin() + static_cast<long>(from + kept));
        from = end;
    }
    return out;
}

Bytes take_replies(TelnetCodec& codec) {
    std::size_t n = 0;
    // The bytes are copied before replies_sent() releases them, as the pointer leads into the
    // codec's own store.
    const std::uint8_t* p = codec.reply_run(n);
    Bytes out(p, p + n);
    codec.replies_sent(n);
    return out;
}

// ---- decoding ---------------------------------------------------------------

struct DecodeCase {
    const char* what;
    Bytes wire;
    Bytes data;
};

std::vector<DecodeCase> decode_cases() {
    // A body of any length, 0xFF bytes of it doubled, goes whole to its end.
    B long_body = repeat('x', 600);
    // The body comes to 600 + 200 * 302 = 61000 bytes, with 200 escaped 0xFF values that a decoder
    // could mistake for the end.
    for (int i = 0; i < 200; ++i) long_body = long_body + B{IAC, IAC} + repeat('y', 300);
    Bytes below_iac;
    for (int b = 0; b < IAC; ++b) below_iac.push_back(static_cast<std::uint8_t>(b));
    // Each entry pairs the bytes on the wire with the data that must be left. In the option-255
    // case, IAC DO IAC is a complete command: the third byte is the option number, so it starts no
    // new escape and "z" is data. In the case with a command inside a subnegotiation, IAC WILL
    // ends the body, the option byte follows, and "d" is data again.
    return {
        {"plain_data", B("abc").v, B("abc").v},
        {"doubled_iac_is_ff", B{IAC, IAC}.v, B{0xFF}.v},
        {"doubled_iacs_between_data", (B("a") + B{IAC, IAC, IAC, IAC} + B("b")).v,
         (B("a") + B{0xFF, 0xFF} + B("b")).v},
        {"nop_ga_dm_and_stray_se_are_consumed",
         (B("a") + B{IAC, NOP} + B("b") + B{IAC, GA, IAC, 242, IAC, SE} + B("c")).v, B("abc").v},
        {"negotiation_is_consumed", (B("x") + B{IAC, WILL, OPT_ECHO} + B("y") +
                                     B{IAC, DONT, 24, IAC, WONT, 31, IAC, DO, OPT_SGA} + B("z")).v,
         B("xyz").v},
        {"option_byte_ff_is_an_option_not_an_escape", (B{IAC, DO, IAC} + B("z")).v, B("z").v},
        {"subnegotiation_is_consumed", (B("a") + B{IAC, SB, 24, 0} + B("VT100") + B{IAC, SE} + B("b")).v,
         B("ab").v},
        {"doubled_iac_inside_subnegotiation_does_not_end_it",
         (B{IAC, SB, 24, 0, 'a', IAC, IAC, 'b', IAC, SE} + B("data")).v, B("data").v},
        {"bare_se_inside_subnegotiation_is_body", (B{IAC, SB, 31, 0, 80, SE, 24, IAC, SE} + B("ok")).v,
         B("ok").v},
        {"empty_subnegotiation", (B{IAC, SB, 1, IAC, SE} + B("q")).v, B("q").v},
        {"subnegotiation_of_600_bytes_is_discarded_to_its_end",
         (B{IAC, SB, 39} + repeat('x', 600) + B{IAC, SE} + B("DATA")).v, B("DATA").v},
        {"subnegotiation_of_any_length_is_discarded_to_its_end",
         (B("<") + B{IAC, SB, 24} + long_body + B{IAC, SE} + B(">")).v, B("<>").v},
        {"unterminated_subnegotiation_leaks_nothing",
         (B("<") + B{IAC, SB, 39} + repeat('x', 2000) + B("tail")).v, B("<").v},
        {"command_inside_subnegotiation_ends_it_and_counts",
         (B{IAC, SB, 24} + B("abc") + B{IAC, WILL, OPT_SGA} + B("d")).v, B("d").v},
        {"unknown_command_costs_only_itself", (B("a") + B{IAC, 0x01} + B("b") + B{IAC, 'x'} + B("c")).v,
         B("abc").v},
        {"cr_nul_and_cr_lf_stay_data", B{'\r', 0, '\r', '\n', 0}.v, B{'\r', 0, '\r', '\n', 0}.v},
        {"every_byte_but_iac_is_plain", below_iac, below_iac},
    };
}

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.what; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DataSurvivesEverySplitOfTheStream) {
    const DecodeCase& c = GetParam();
    {
        // Every decode below gets a fresh codec, since a state left over from one split would
        // spoil the next.
        TelnetCodec codec;
        EXPECT_EQ(hex(decode_in_pieces(codec, c.wire, {})), hex(c.data)) << "in one piece";
    }
    // A wire of n bytes has n - 1 inner cut positions, and each is tried alone; the byte-by-byte
    // run afterwards puts a cut inside every command at once.
    for (std::size_t cut = 1; cut < c.wire.size(); ++cut) {
        TelnetCodec codec;
        EXPECT_EQ(hex(decode_in_pieces(codec, c.wire, {cut})), hex(c.data)) << "split at " << cut;
    }
    std::vector<std::size_t> every;
    for (std::size_t cut = 1; cut < c.wire.size(); ++cut) every.push_back(cut);
    TelnetCodec codec;
    EXPECT_EQ(hex(decode_in_pieces(codec, c.wire, every)), hex(c.data)) << "byte by byte";
}

INSTANTIATE_TEST_SUITE_P(Telnet, DecodeTest, ::testing::ValuesIn(decode_cases()),
                         [](const auto& p) { return std::string(p.param.what); });

TEST(TelnetDecode, SeparateOutputBufferGivesTheSameData) {
    TelnetCodec codec;
    const Bytes wire = (B("a") + B{IAC, IAC, IAC, WILL, 1} + B("b")).v;
    // Seven bytes go in and three come out: 'a', one 0xFF for the doubled IAC, and 'b'. The input
    // length is enough room for the output, as decoding does not lengthen the data.
    Bytes out(wire.size(), 0);
    const std::size_t kept = codec.decode(wire.data(), wire.size(), out.data());
    out.resize(kept);
    EXPECT_EQ(hex(out), hex((B("a") + B{0xFF} + B("b")).v));
}

// Random data with 0xFF runs, escaped, with commands and subnegotiations put
// between bytes at random, read back in random pieces.
TEST(TelnetDecode, RandomStreamsWithCommandsRoundTrip) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        Bytes data;
        Bytes wire;
        for (int i = 0; i < 3000; ++i) {
            const auto r = rng() % 100;
            // Of 100 draws 3 make a negotiation, 2 a subnegotiation, 2 a NOP and 93 a data byte;
            // draws 7 to 29 force that byte to 0xFF, so escapes come often and in runs.
            if (r < 3) {
                const B cmd = B{IAC, static_cast<int>(WILL + rng() % 4), static_cast<int>(rng() % 256)};
                wire.insert(wire.end(), cmd.v.begin(), cmd.v.end());
            } else if (r < 5) {
                B sb = B{IAC, SB, static_cast<int>(rng() % 256)};
                for (auto k = rng() % 20; k > 0; --k) {
                    const auto b = static_cast<std::uint8_t>(rng());
                    sb.v.push_back(b);
                    // A 0xFF in the body is doubled as well, or the byte after it could read as
                    // the end of the subnegotiation.
                    if (b == IAC) sb.v.push_back(IAC);
                }
                sb = sb + B{IAC, SE};
                wire.insert(wire.end(), sb.v.begin(), sb.v.end());
            } else if (r < 7) {
                wire.push_back(IAC);
                wire.push_back(NOP);
            } else {
                const auto b = static_cast<std::uint8_t>(r < 30 ? 0xFF : rng());
                data.push_back(b);
                wire.push_back(b);
                if (b == IAC) wire.push_back(IAC);
            }
        }
        std::vector<std::size_t> cuts;
        // The first cut can be 0, which hands the codec an empty piece; later cuts lie 1 to 23
        // bytes apart.
        for (std::size_t at = rng() % 17; at < wire.size(); at += 1 + rng() % 23) cuts.push_back(at);
        TelnetCodec codec;
        ASSERT_EQ(decode_in_pieces(codec, wire, cuts), data) << "seed " << seed;
    }
}

// ---- encoding ---------------------------------------------------------------

struct EncodeCase {
    const char* what;
    Bytes in;
    std::size_t room;
    Bytes wire;
    std::size_t taken;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.what; }

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, IacIsDoubledAndNeverSplit) {
    const EncodeCase& c = GetParam();
    Bytes out(c.room + 4, 0xEE);
    // Input is consumed by whole source bytes. For 'a', 0xFF with room for 2, the 'a' goes out,
    // the pair would need two more places, and the call ends with one byte taken and one produced.
    const TelnetEncoded done = TelnetCodec::encode(c.in.data(), c.in.size(), out.data(), c.room);
    EXPECT_EQ(done.taken, c.taken);
    EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + static_cast<long>(done.produced))), hex(c.wire));
    EXPECT_EQ(out[c.room], 0xEE) << "wrote past the room";
}

// The cases aim at the edge of the room: two 0xFF bytes with room for 3 give one pair and leave
// the third place unused. Command values such as WILL stand for themselves in data, because 0xFF
// alone is doubled.
INSTANTIATE_TEST_SUITE_P(
    Telnet, EncodeTest,
    ::testing::Values(EncodeCase{"plain", B("abc").v, 10, B("abc").v, 3},
                      EncodeCase{"ff_doubled", B{0xFF}.v, 10, B{IAC, IAC}.v, 1},
                      EncodeCase{"ff_between", B{'a', 0xFF, 'b'}.v, 10, B{'a', IAC, IAC, 'b'}.v, 3},
                      EncodeCase{"room_ends_after_the_pair", B{'a', 0xFF, 'b'}.v, 3,
                                 B{'a', IAC, IAC}.v, 2},
                      EncodeCase{"pair_does_not_fit_in_one_byte", B{'a', 0xFF}.v, 2, B("a").v, 1},
                      EncodeCase{"two_ffs_in_three_bytes", B{0xFF, 0xFF}.v, 3, B{IAC, IAC}.v, 1},
                      EncodeCase{"no_room", B("a").v, 0, Bytes{}, 0},
                      EncodeCase{"nothing", Bytes{}, 5, Bytes{}, 0},
                      EncodeCase{"commands_bytes_are_plain_data", B{WILL, DO, SB, SE}.v, 4,
                                 B{WILL, DO, SB, SE}.v, 4}),
    [](const auto& p) { return std::string(p.param.what); });

TEST(TelnetEncode, IntoARingAcrossItsWrapMatchesThePlainEncoder) {
    std::mt19937 rng(7);
    Bytes in(300);
    for (auto& b : in) b = rng() % 3 == 0 ? 0xFF : static_cast<std::uint8_t>(rng());
    Bytes expected(TelnetCodec::encoded_size(in.data(), in.size()));
    ASSERT_EQ(TelnetCodec::encode(in.data(), in.size(), expected.data(), expected.size()).taken,
              in.size());

    // A small ring, kept partly full so that its free space wraps, drained
    // a few bytes at a time.
    ByteRing<17> ring;
    const Bytes filler(11, 'f');
    ring.put(filler.data(), filler.size());
    Bytes drained(11);
    ring.take(drained.data(), 11);
    Bytes wire;
    std::size_t taken = 0;
    std::size_t produced = 0;
    // A round may take nothing when the ring has no place for the next byte or pair, but each
    // round also takes at least one byte out of the ring, so the loop goes forward.
    while (taken < in.size()) {
        const TelnetEncoded step = TelnetCodec::encode_into(ring, in.data() + taken, in.size() - taken);
        taken += step.taken;
        produced += step.produced;
        // `taken` has already moved on, so stepping back by step.taken finds the slice this call
        // used; its encoded size must be what went into the ring.
        ASSERT_EQ(step.produced,
                  TelnetCodec::encoded_size(in.data() + taken - step.taken, step.taken));
        std::uint8_t out[5];
        const std::size_t n = ring.take(out, 1 + rng() % 5);
        wire.insert(wire.end(), out, out + n);
    }
    while (!ring.empty()) {
        std::uint8_t b = 0;
        ring.take(&b, 1);
        wire.push_back(b);
    }
    EXPECT_EQ(produced, expected.size());
    EXPECT_EQ(hex(wire), hex(expected));
}

TEST(TelnetEncode, AFullRingTakesNothingAndALastByteOfRoomNoPair) {
    ByteRing<4> ring;
    const Bytes three = B("abc").v;
    ring.put(three.data(), 3);
    const Bytes ff = B{0xFF, 'x'}.v;
    // One free place is left and the 0xFF needs two, so nothing is taken. The 'x' behind it would
    // fit, but sending it first would change the order.
    TelnetEncoded done = TelnetCodec::encode_into(ring, ff.data(), ff.size());
    EXPECT_EQ(done.taken, 0u);
    EXPECT_EQ(done.produced, 0u);
    EXPECT_EQ(ring.size(), 3u);
    ring.put(three.data(), 1);
    done = TelnetCodec::encode_into(ring, ff.data(), ff.size());
    EXPECT_EQ(done.taken, 0u);
}

// ---- negotiation ------------------------------------------------------------

TEST(TelnetNegotiation, StartAsksForBinaryBothWays) {
    TelnetCodec codec;
    codec.start();
    EXPECT_EQ(hex(take_replies(codec)), hex(B{IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY}.v));
    EXPECT_FALSE(codec.local_enabled(OPT_BINARY)) << "not before the peer agrees";
    EXPECT_FALSE(codec.remote_enabled(OPT_BINARY));
}

struct NegotiationCase {
    const char* what;
    bool started;      // start() ran (its own requests are not part of `replies`)
    Bytes from_peer;   // all of it, one stream
    Bytes replies;
    // Local options are those this side performs, switched by the peer's DO and DONT; remote ones
    // are the peer's, switched by its WILL and WONT.
    bool local_binary;
    bool remote_binary;
    bool local_sga;
    bool remote_sga;
};

void PrintTo(const NegotiationCase& c, std::ostream* os) { *os << c.what; }

class NegotiationTest : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(NegotiationTest, AnswersOnlyOnAChangeAndRefusesOnce) {
    const NegotiationCase& c = GetParam();
    TelnetCodec codec;
    if (c.started) {
        codec.start();
        take_replies(codec);
    }
    Bytes wire = c.from_peer;
    EXPECT_EQ(codec.decode(wire.data(), wire.size(), wire.data()), 0u) << "no data in the case";
    EXPECT_EQ(hex(take_replies(codec)), hex(c.replies));
    EXPECT_EQ(codec.local_enabled(OPT_BINARY), c.local_binary);
    EXPECT_EQ(codec.remote_enabled(OPT_BINARY), c.remote_binary);
    EXPECT_EQ(codec.local_enabled(OPT_SGA), c.local_sga);
    EXPECT_EQ(codec.remote_enabled(OPT_SGA), c.remote_sga);
}

// An answer goes out when a request changes the state or has to be refused. In turning_binary_off,
// DO and WILL only agree to the requests from start() and get nothing, DONT is met with WONT, WONT
// with DONT, and the second DONT finds the option off already, so silence. In binary_back_on the
// last DO does change the state and gets a WILL.
INSTANTIATE_TEST_SUITE_P(
    Telnet, NegotiationTest,
    ::testing::Values(
        NegotiationCase{"peer_agrees_to_our_requests", true, B{IAC, DO, 0, IAC, WILL, 0}.v, {},
                        true, true, false, false},
        NegotiationCase{"peer_agreeing_twice_gets_no_echo_of_it", true,
                        B{IAC, DO, 0, IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 0}.v, {}, true, true,
                        false, false},
        NegotiationCase{"peer_refuses_our_requests_and_we_do_not_ask_again", true,
                        B{IAC, DONT, 0, IAC, WONT, 0}.v, {}, false, false, false, false},
        NegotiationCase{"peer_asks_first_and_we_agree", false, B{IAC, DO, 0, IAC, WILL, 0}.v,
                        B{IAC, WILL, 0, IAC, DO, 0}.v, true, true, false, false},
        NegotiationCase{"sga_is_agreed_both_ways", true,
                        B{IAC, DO, OPT_SGA, IAC, WILL, OPT_SGA, IAC, DO, OPT_SGA}.v,
                        B{IAC, WILL, OPT_SGA, IAC, DO, OPT_SGA}.v, false, false, true, true},
        NegotiationCase{"echo_and_other_options_refused_once", true,
                        B{IAC, DO, OPT_ECHO, IAC, WILL, OPT_ECHO, IAC, DO, OPT_ECHO, IAC, WILL,
                          OPT_ECHO, IAC, DO, 24, IAC, WILL, 31, IAC, DO, 255}.v,
                        B{IAC, WONT, OPT_ECHO, IAC, DONT, OPT_ECHO, IAC, WONT, 24, IAC, DONT, 31,
                          IAC, WONT, 255}.v,
                        false, false, false, false},
        NegotiationCase{"refusals_of_what_is_off_are_not_answered", true,
                        B{IAC, DONT, OPT_ECHO, IAC, WONT, OPT_ECHO, IAC, DONT, OPT_SGA}.v, {},
                        false, false, false, false},
        NegotiationCase{"turning_binary_off_is_confirmed_once", true,
                        B{IAC, DO, 0, IAC, WILL, 0, IAC, DONT, 0, IAC, WONT, 0, IAC, DONT, 0}.v,
                        B{IAC, WONT, 0, IAC, DONT, 0}.v, false, false, false, false},
        NegotiationCase{"binary_back_on_after_off_is_agreed_again", true,
                        B{IAC, DO, 0, IAC, DONT, 0, IAC, DO, 0}.v, B{IAC, WONT, 0, IAC, WILL, 0}.v,
                        true, false, false, false}),
    [](const auto& p) { return std::string(p.param.what); });

// Two codecs that hand each other every reply go quiet after the opening
// exchange, whichever of them speaks first and however the bytes cross.
TEST(TelnetNegotiation, TwoCodecsAgreeAndFallSilent) {
    for (const bool both_start : {true, false}) {
        TelnetCodec a;
        TelnetCodec b;
        a.start();
        if (both_start) b.start();
        // Their peers' SGA wishes too, so that each side has something to
        // answer.
        Bytes extra_a = B{IAC, DO, OPT_SGA}.v;
        // b is handed a DO SGA that a did not send. b's WILL SGA is thus news to a, which answers
        // DO SGA, and SGA ends up on at b without either codec asking for it in start().
        b.decode(extra_a.data(), extra_a.size(), extra_a.data());
        std::size_t bytes_exchanged = 0;
        int rounds = 0;
        while ((a.replies_waiting() > 0 || b.replies_waiting() > 0) && rounds < 10) {
            // Both sides' replies are taken before either is decoded, so the messages of a round
            // cross on the way, as they would on a real line.
            Bytes to_b = take_replies(a);
            Bytes to_a = take_replies(b);
            bytes_exchanged += to_a.size() + to_b.size();
            EXPECT_EQ(b.decode(to_b.data(), to_b.size(), to_b.data()), 0u);
            EXPECT_EQ(a.decode(to_a.data(), to_a.size(), to_a.data()), 0u);
            ++rounds;
        }
        EXPECT_LT(rounds, 10) << "negotiation loops";
        for (TelnetCodec* c : {&a, &b}) {
            EXPECT_TRUE(c->local_enabled(OPT_BINARY));
            EXPECT_TRUE(c->remote_enabled(OPT_BINARY));
        }
        EXPECT_TRUE(b.local_enabled(OPT_SGA));
        EXPECT_TRUE(a.remote_enabled(OPT_SGA));
        // Two requests from a starter; the same two as answers from a peer
        // that did not start; WILL SGA and DO SGA. Nothing more.
        EXPECT_EQ(bytes_exchanged, 18u);
    }
}

// A peer that flips an option without ever reading our answers fills the
// reply room; what we say must still match what we do.
TEST(TelnetNegotiation, FullReplyRoomLeavesTheStateAsLastAnnounced) {
    TelnetCodec codec;
    Bytes flood;
    // Every flip would deserve an answer, 2001 of three bytes or 6003 bytes in all, and nobody
    // takes them meanwhile.
    for (int i = 0; i < 1000; ++i) {
        const B pair = B{IAC, DO, OPT_SGA, IAC, DONT, OPT_SGA};
        flood.insert(flood.end(), pair.v.begin(), pair.v.end());
    }
    const B last = B{IAC, DO, OPT_SGA};
    flood.insert(flood.end(), last.v.begin(), last.v.end());
    codec.decode(flood.data(), flood.size(), flood.data());
    const Bytes replies = take_replies(codec);
    ASSERT_LE(replies.size(), REPLY_LIMIT);
    ASSERT_GE(replies.size(), 3u);
    ASSERT_EQ(replies.size() % 3, 0u);
    // A reply is IAC, verb, option, so the verb of the last one is the second byte from the end.
    // If a change could not be announced, it must not have been made: the option is on exactly
    // when the last verb was WILL.
    const std::uint8_t announced = replies[replies.size() - 2];
    EXPECT_EQ(codec.local_enabled(OPT_SGA), announced == WILL);
    // With room again, the next request is answered.
    Bytes again = B{IAC, DONT, OPT_SGA, IAC, DO, OPT_SGA}.v;
    // DONT before DO makes the outcome the same from either state: if SGA was on the answers are
    // WONT and WILL, if it was off the DONT is passed over and WILL alone comes.
    codec.decode(again.data(), again.size(), again.data());
    const Bytes more = take_replies(codec);
    ASSERT_FALSE(more.empty());
    EXPECT_EQ(more[more.size() - 2], WILL);
    EXPECT_TRUE(codec.local_enabled(OPT_SGA));
}

// ---- the send queue ---------------------------------------------------------

TEST(TelnetQueue, RepliesWaitWhileAnIacPairIsHalfOut) {
    TelnetCodec codec;
    codec.start();
    const std::uint8_t iac = IAC;
    // data_sent() looks at the bytes that went out. One IAC leaves a pair open with one byte owed;
    // the second closes it, and replies may go again.
    codec.data_sent(&iac, 1);
    EXPECT_EQ(codec.data_owed(), 1u);
    EXPECT_FALSE(codec.reply_due()) << "a reply now would become the second half of the pair";
    codec.data_sent(&iac, 1);
    EXPECT_EQ(codec.data_owed(), 0u);
    EXPECT_TRUE(codec.reply_due());

    // A reply begun goes out whole before data goes on.
    codec.replies_sent(2);
    // The two requests make six bytes, sent here as 2, 1 and 3. After the first 2 a command is
    // half out, and data in between would be read as its option byte.
    EXPECT_TRUE(codec.reply_due());
    codec.replies_sent(1);
    EXPECT_TRUE(codec.reply_due()) << "the second request is still waiting";
    codec.replies_sent(3);
    EXPECT_FALSE(codec.reply_due());
    EXPECT_EQ(codec.replies_waiting(), 0u);
}

// What a port does with the codec: data escaped into a ring at queue time,
// replies handed over beside it, writes the descriptor cuts short, and
// clears of the queue at any moment. The wire must never hold a broken
// command, and every reply must arrive.
class QueueSim {
public:
    explicit QueueSim(unsigned seed) : rng_(seed) {
        codec.start();
        replies_made = codec.replies_waiting();
    }

    // The peer flips SGA, so that replies arise in mid-stream.
    void peer_asks(bool on) {
        Bytes ask = B{IAC, on ? DO : DONT, OPT_SGA}.v;
        // The difference is what counts: a request that changes nothing, or for which the reply
        // room is full, adds no bytes.
        const std::size_t before = codec.replies_waiting();
        codec.decode(ask.data(), ask.size(), ask.data());
        replies_made += codec.replies_waiting() - before;
    }

    void queue(const Bytes& data) {
        std::size_t at = 0;
        while (at < data.size()) {
            const TelnetEncoded done = TelnetCodec::encode_into(tx_, data.data() + at, data.size() - at);
            if (done.taken == 0) break;  // full: the rest is dropped, as a caller would retry
            at += done.taken;
        }
    }

    // One write that the descriptor may take only part of.
    void pump() {
        // A limit of 0 to 6 bytes stands for a short write, so commands and pairs are often cut in
        // the middle, and 0 for a write that moved nothing.
        const std::size_t limit = rng_() % 7;
        // The choice is made anew for each write: reply_due() is what holds replies back behind a
        // half-sent pair and keeps data behind a half-sent reply.
        if (codec.reply_due()) {
            std::size_t n = 0;
            const std::uint8_t* p = codec.reply_run(n);
            n = std::min(n, limit);
            wire.insert(wire.end(), p, p + n);
            codec.replies_sent(n);
            return;
        }
        std::size_t n = 0;
        const std::uint8_t* p = tx_.front_run(n);
        n = std::min(n, limit);
        wire.insert(wire.end(), p, p + n);
        // `p` leads into the ring, so the codec has to see the bytes before drop() gives their
        // place up.
        codec.data_sent(p, n);
        tx_.drop(n);
    }

    void clear() {
        std::uint8_t head[1];
        // When one byte of a pair is already out, the ring's first byte is its second half and
        // must survive the clear. With IAC IAC 'a' queued and the first IAC sent, data_owed() is
        // 1, so the IAC is put back and the 'a' is lost. With nothing owed `keep` becomes 0 and
        // the ring ends up empty.
        std::size_t keep = tx_.take(head, sizeof head);
        keep = std::min(keep, codec.data_owed());
        tx_.clear();
        tx_.put(head, keep);
    }

    void drain() {
        for (int i = 0; i < 100000 && (!tx_.empty() || codec.replies_waiting() > 0); ++i) pump();
    }

    TelnetCodec codec;
    Bytes wire;
    std::size_t replies_made = 0;

private:
    std::mt19937 rng_;
    ByteRing<64> tx_;
};

// Reads a wire strictly: IAC may only begin IAC IAC or a negotiation.
// What is broken (empty when nothing), and how many negotiations it holds.
std::string broken_command(const Bytes& wire, std::size_t& negotiations) {
    negotiations = 0;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] != IAC) continue;
        if (i + 1 >= wire.size()) return "IAC at the end";
        // A pair is stepped over whole, so its second IAC is not taken for a new command, and a
        // negotiation skips its option byte, which may be 0xFF itself. Other commands count as
        // broken because QueueSim sends none.
        const std::uint8_t next = wire[i + 1];
        if (next == IAC) {
            ++i;
        } else if (next >= WILL && next <= DONT) {
            if (i + 2 >= wire.size()) return "negotiation cut at the end";
            i += 2;
            ++negotiations;
        } else {
            return "IAC " + std::to_string(next) + " at " + std::to_string(i);
        }
    }
    return "";
}

TEST(TelnetQueue, ClearsAndShortWritesNeverBreakACommand) {
    for (unsigned seed = 1; seed <= 200; ++seed) {
        QueueSim sim(seed);
        std::mt19937 rng(seed * 31);
        for (int step = 0; step < 400; ++step) {
            const auto r = rng() % 10;
            if (r < 3) {
                Bytes data(1 + rng() % 20);
                for (auto& b : data) b = rng() % 2 ? 0xFF : static_cast<std::uint8_t>('a' + rng() % 26);
                sim.queue(data);
            } else if (r < 8) {
                sim.pump();
            } else if (r < 9) {
                sim.peer_asks(rng() % 2 == 0);
            } else {
                sim.clear();
            }
        }
        sim.drain();
        std::size_t negotiations = 0;
        ASSERT_EQ(broken_command(sim.wire, negotiations), "")
            << "seed " << seed << ": " << hex(sim.wire);
        EXPECT_EQ(negotiations * 3, sim.replies_made) << "seed " << seed << ": replies lost";
        TelnetCodec peer;
        // This decode overwrites sim.wire, so it comes after the checks that read the wire. The
        // peer was not started, so its first six reply bytes are answers to the opening WILL and
        // DO, which shows that both arrived whole and first.
        peer.decode(sim.wire.data(), sim.wire.size(), sim.wire.data());
        const Bytes answers = take_replies(peer);
        EXPECT_EQ(hex(Bytes(answers.begin(), answers.begin() + std::min<long>(6, static_cast<long>(answers.size())))),
                  hex(B{IAC, DO, 0, IAC, WILL, 0}.v))
            << "seed " << seed << ": the opening requests arrived whole, first";
        EXPECT_TRUE(peer.local_enabled(OPT_BINARY) && peer.remote_enabled(OPT_BINARY));
    }
}

// ---- over real sockets ------------------------------------------------------

// One end of a telnet connection on a non-blocking socket, driven as a port
// would drive it.
class SocketEnd {
public:
    SocketEnd(int fd, Bytes payload) : fd_(fd), payload_(std::move(payload)) {
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        codec.start();
    }

    // Moves what it can without waiting; false on a socket error.
    bool step() {
        if (queued_ < payload_.size()) {
            queued_ += TelnetCodec::encode_into(tx_, payload_.data() + queued_,
                                                payload_.size() - queued_).taken;
        }
        for (;;) {
            // Reply or data is settled before each write, since a short write can leave a pair or
            // a command half out. The counts reported back are what write() took, not what was
            // offered.
            const bool reply = codec.reply_due();
            std::size_t n = 0;
            const std::uint8_t* p = reply ? codec.reply_run(n) : tx_.front_run(n);
            if (n == 0) break;
            const ssize_t put = write(fd_, p, n);
            if (put < 0) {
                // A full socket ends the sending but not the step: the reading below must go on,
                // or two ends with full buffers would wait for each other.
                if (errno == EAGAIN || errno == EINTR) break;
                return false;
            }
            const auto sent = static_cast<std::size_t>(put);
            if (reply) {
                codec.replies_sent(sent);
            } else {
                codec.data_sent(p, sent);
                tx_.drop(sent);
            }
        }
        std::uint8_t in[1500];
        // Reads until the socket is empty, and an empty socket is the good way out. End of stream
        // gives false, as the peer is not expected to close before the exchange is over.
        for (;;) {
            const ssize_t got = read(fd_, in, sizeof in);
            if (got > 0) {
                const std::size_t kept = codec.decode(in, static_cast<std::size_t>(got), in);
                received.insert(received.end(), in, in + kept);
            } else if (got == 0) {
                return false;
            } else {
                return errno == EAGAIN || errno == EINTR;
            }
        }
    }

    // True while something is left to write, so exchange() asks poll() for POLLOUT then; asking
    // for it with nothing to send would make poll() return at once.
    bool wants_out() const { return codec.replies_waiting() > 0 || !tx_.empty() || queued_ < payload_.size(); }
    bool sent_all() const {
        return queued_ == payload_.size() && tx_.empty() && codec.replies_waiting() == 0;
    }
    int fd() const { return fd_; }

    TelnetCodec codec;
    Bytes received;

private:
    int fd_;
    Bytes payload_;
    std::size_t queued_ = 0;
    ByteRing<4096> tx_;
};

Bytes payload(unsigned seed, std::size_t n) {
    std::mt19937 rng(seed);
    Bytes v(n);
    for (auto& b : v) {
        const auto r = rng() % 8;
        // An eighth each is 0xFF, CR and NUL: the first has to be escaped, and the other two have
        // to pass as they are, though telnet text gives CR NUL and CR LF a meaning.
        b = r == 0 ? 0xFF : r == 1 ? '\r' : r == 2 ? 0 : static_cast<std::uint8_t>(rng());
    }
    return v;
}

// Runs both ends until each holds the other's payload. The time bound only
// keeps a broken codec from hanging the suite.
void exchange(int fd_a, int fd_b) {
    const Bytes to_b = payload(1, 200000);
    const Bytes to_a = payload(2, 150000);
    SocketEnd a(fd_a, to_b);
    SocketEnd b(fd_b, to_a);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Both conditions are needed: an end may have all its data while it still has replies to send,
    // and the options checked below depend on those.
    while (a.received.size() < to_a.size() || b.received.size() < to_b.size() || !a.sent_all() ||
           !b.sent_all()) {
        ASSERT_TRUE(a.step());
        ASSERT_TRUE(b.step());
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "stalled: a got " << a.received.size()
                                                             << ", b got " << b.received.size();
        const auto events = [](const SocketEnd& end) {
            return static_cast<short>(POLLIN | (end.wants_out() ? POLLOUT : 0));
        };
        pollfd fds[2] = {{a.fd(), events(a), 0}, {b.fd(), events(b), 0}};
        poll(fds, 2, 10);
    }
    EXPECT_TRUE(a.received == to_a);
    EXPECT_TRUE(b.received == to_b);
    for (SocketEnd* end : {&a, &b}) {
        EXPECT_TRUE(end->codec.local_enabled(OPT_BINARY));
        EXPECT_TRUE(end->codec.remote_enabled(OPT_BINARY));
    }
}

TEST(TelnetSockets, TwoEndsOverASocketPair) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    exchange(sv[0], sv[1]);
    close(sv[0]);
    close(sv[1]);
}

// A TCP socket on 127.0.0.1 bound to a free port.
int listen_loopback(std::uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port is still 0, which lets the kernel pick a free port; getsockname() then fills in the
    // one chosen. The socket is listening before the function returns, so a connection made before
    // the accept waits in the backlog.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 1) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

int accept_within(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool socat_installed() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t from = 0;
    for (;;) {
        const std::size_t colon = dirs.find(':', from);
        // For the last entry `colon` is npos, and as a length that means the rest of the string.
        // With "/usr/bin:/bin" the colon is at 8, and the second entry starts at 9. Empty entries
        // are passed over.
        const std::string dir = dirs.substr(from, colon == std::string::npos ? colon : colon - from);
        if (!dir.empty() && access((dir + "/socat").c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) return false;
        from = colon + 1;
    }
}

// socat joins two TCP connections on 127.0.0.1 and moves at most 7 bytes
// at a time, so that commands arrive split at every kind of point and
// through the kernel's TCP path. Both listening ports are ours, bound
// before socat starts: no port is guessed and nothing races.
TEST(TelnetSockets, TwoEndsOverTcpThroughSocat) {
    if (!socat_installed()) GTEST_SKIP() << "socat is not installed";
    std::uint16_t port_a = 0;
    std::uint16_t port_b = 0;
    const int listen_a = listen_loopback(port_a);
    const int listen_b = listen_loopback(port_b);
    ASSERT_GE(listen_a, 0);
    ASSERT_GE(listen_b, 0);
    const std::string a = "TCP:127.0.0.1:" + std::to_string(port_a);
    const std::string b = "TCP:127.0.0.1:" + std::to_string(port_b);
    const pid_t relay = fork();
    ASSERT_GE(relay, 0);
    if (relay == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execlp("socat", "socat", "-b", "7", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
        // _exit() and not exit(): the child is a copy of the test process and must not run its
        // exit handlers or flush its copied stdio buffers. This is reached when execlp() failed.
        _exit(127);
    }
    const int fd_a = accept_within(listen_a, 10000);
    const int fd_b = accept_within(listen_b, 10000);
    close(listen_a);
    close(listen_b);
    if (fd_a >= 0 && fd_b >= 0) exchange(fd_a, fd_b);
    if (fd_a >= 0) close(fd_a);
    if (fd_b >= 0) close(fd_b);
    // The relay is ended and reaped before the assertions, because a failing ASSERT returns at
    // once and would leave the process behind.
    kill(relay, SIGTERM);
    int status = 0;
    waitpid(relay, &status, 0);
    ASSERT_GE(fd_a, 0) << "socat did not connect";
    ASSERT_GE(fd_b, 0) << "socat did not connect";
}

}  // namespace
}  // namespace qtrak::test
