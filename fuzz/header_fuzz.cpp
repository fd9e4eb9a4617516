// The receiver's reading of a file header: the input is the header text,
// sent in an FCB frame with a correct CRC after a proper start-up, so every
// input reaches the parser and the create / resume / skip decision.
//
// Invariants: no crash or sanitizer report; the answer is FRAME_SKIP or
// FRAME_RESTART, never FRAME_FCB_NAK (the block is good); a RESTART offset
// is 0 for a new file and the held length when a partial copy is resumed;
// where the text is plain ("NAME SIZE DATE TIME", decimal fields in range)
// the decision is the one the seeded upload directory calls for; nothing is
// written outside the upload directory or through a link; no control byte
// reaches a plain console.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/text.h"
#include "protocol/context.h"
#include "protocol/frame.h"
#include "protocol/receiver.h"
#include "support/console_capture.h"
#include "support/fuzz_line.h"
#include "support/hostile_dir.h"

using namespace qtrak;
using namespace qtrak::fuzz;

namespace {

// The far end: SENDER_READY twice, a pause the receiver's flush cannot
// reach across, then the header frame.
std::vector<std::uint8_t> script_for(const std::uint8_t* text, std::size_t size) {
    std::vector<std::uint8_t> s = {SENDER_READY, SENDER_READY, ESCAPE, 10};
    FrameHead head = make_head(FRAME_FCB);
    head.length = static_cast<std::uint16_t>(size);
    head.crc = crc16(text, head.length);
    std::vector<std::uint8_t> frame(1 + FRAME_HEAD_SIZE);
    frame[0] = SOH;
    encode_head(head, frame.data() + 1);
    frame.insert(frame.end(), text, text + size);
    append_literal(s, frame.data(), frame.size());
    return s;
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !is_blank(text[j])) ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

std::optional<long long> plain_number(std::string_view w, long long max) {
    if (w.empty() || w.size() > 12) return std::nullopt;
    long long v = 0;
    for (char c : w) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

// What the receiver must answer to a plain header: SKIP, or RESTART at the
// offset given. nullopt when the text is not plain enough to say.
struct Expected {
    std::uint16_t type;
    std::int32_t offset;
};

std::optional<Expected> expected_answer(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    const std::vector<std::string_view> w = words(text);
    if (w.size() < 4) return std::nullopt;
    const auto size = plain_number(w[1], 0x7FFFFFFF);
    const auto date = plain_number(w[2], 0xFFFF);
    const auto time = plain_number(w[3], 0xFFFF);
    if (!size || !date || !time) return std::nullopt;
    const std::string_view name = bare_name(w[0], Colons::any);
    // NAME_MAX: the host cannot create a longer name.
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return Expected{FRAME_SKIP, 0};
    for (char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return Expected{FRAME_SKIP, 0};
    }
    const DosStamp announced{static_cast<std::uint16_t>(*date), static_cast<std::uint16_t>(*time)};
    const HostileDir& dir = HostileDir::get();
    for (const Seeded& s : dir.seeded()) {
        if (!equal_ignoring_case(name, s.name)) continue;
        if (s.stamp == announced && static_cast<long long>(s.content.size()) < *size) {
            return Expected{FRAME_RESTART, static_cast<std::int32_t>(s.content.size())};
        }
        return Expected{FRAME_SKIP, 0};
    }
    // A link to a file outside: found as that file, never opened through.
    if (equal_ignoring_case(name, "LINK.TXT")) return Expected{FRAME_SKIP, 0};
    // The other traps are no regular files, so the look-up passes them
    // by: creating fails under their own name, and works beside them under
    // another spelling.
    for (const char* trap : {"DANGLE.TXT", "LINKDIR", "DIR.TXT"}) {
        if (name == trap) return Expected{FRAME_SKIP, 0};
    }
    return Expected{FRAME_RESTART, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > BLOCK_SIZE) return 0;  // the sender never sends more
    HostileDir& dir = HostileDir::get();
    const std::vector<std::uint8_t> raw = script_for(data, size);
    const LineScript script = decode_script(raw.data(), raw.size());

    FuzzTime time;
    time.signal_at(-1);
    FuzzKeyboard keyboard(time, -1);
    ConsoleCapture console(time, ConsoleChoice{});
    Written written;
    FuzzLine line(time, script, written, script.hang_up_at + HANG_LIMIT_HSEC);
    vline::VirtualPort port(line);
    Clock clock(time);
    TimeRelease release;
    TransferSettings transfer;
    transfer.upload_dir = dir.upload_dir();
    BlockBuffer block{};
    NameIndex names;
    port.set_waits(&clock, &keyboard);
    Context ctx{Line{port, clock, release}, console.screen(), keyboard, transfer, block, names};
    const FileOutcome out = receive_file(ctx);
    trace_frames("receiver", written.bytes);
    if (tracing()) std::fprintf(stderr, "ending %d, name \"%s\"\n", static_cast<int>(out.ending), out.name.c_str());

    const std::vector<SeenFrame> frames = frames_written(written.bytes);
    if (frames.empty()) fail("no answer to the header");
    const SeenFrame& answer = frames.front();
    if (answer.type != FRAME_SKIP && answer.type != FRAME_RESTART) {
        fail("the header was answered with type %u", answer.type);
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto want = expected_answer(text)) {
        if (answer.type != want->type || answer.offset != want->offset) {
            fail("answered type %u at %d, expected type %u at %d", answer.type, answer.offset, want->type,
                 want->offset);
        }
    }
    console.check();
    dir.check();
    dir.reset();
    return 0;
}
