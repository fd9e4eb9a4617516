// The sending side of one file (send_file) against a far end whose answers
// are the input.
//
// Input: one byte of settings, then the far end's script (fuzz_line.h).
//   bits 0-1: the source file's size, from SOURCE_SIZES
//   bit 2: full-screen console   bit 3: UTF-8 console
//
// Invariants: no crash or sanitizer report; the call ends within a virtual
// hour after the carrier dropped; of what was written while the carrier
// held (nobody hears the rest), every frame is whole but the last, which the
// lost carrier may cut, with the right magic and CRC; the header says
// exactly the announced name, size and stamp; every data block is the
// file's own bytes at its offset, within the file (offset + length <= size);
// a block starts where the last one ended or at an offset the far end asked
// for before it was written; the end of file comes only at the file's end;
// a completed or skipped file was answered so; the outcome's bytes stay
// within the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/files.h"
#include "protocol/context.h"
#include "protocol/sender.h"
#include "support/console_capture.h"
#include "support/fuzz_line.h"

using namespace qtrak;
using namespace qtrak::fuzz;

namespace {

constexpr std::int32_t SOURCE_SIZES[4] = {0, 100, 8192, 12000};
// A blank in the name: it must go out as '_'.
const char* const SOURCE_NAME = "MY FILE.BIN";
const char* const ANNOUNCED_NAME = "MY_FILE.BIN";

struct Sources {
    std::string dir;
    std::vector<std::string> contents;
    std::vector<DosStamp> stamps;

    std::string path(std::size_t i) const { return dir + "/" + std::to_string(i) + "/" + SOURCE_NAME; }
};

const Sources& sources() {
    static const Sources s = [] {
        Sources made;
        std::string pattern = (std::filesystem::temp_directory_path() / "qtrak-fuzz-src-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
        made.dir = pattern;
        std::uint32_t x = 12345;
        for (std::size_t i = 0; i < 4; ++i) {
            // Bytes that look like frames and escapes as well as plain ones.
            std::string content(static_cast<std::size_t>(SOURCE_SIZES[i]), '\0');
            for (char& c : content) {
                x = x * 1103515245u + 12345u;
                c = static_cast<char>(x >> 24);
            }
            std::filesystem::create_directory(made.dir + "/" + std::to_string(i));
            std::ofstream(made.path(i), std::ios::binary) << content;
            made.contents.push_back(content);
            made.stamps.push_back(File::open_read(made.path(i)).stamp());
        }
        // The handler runs after `s` is gone: it gets its own copy.
        static const std::string* doomed = new std::string(made.dir);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*doomed, ec);
        });
        return made;
    }();
    return s;
}

struct Asked {
    std::size_t seen_by;  // script bytes the sender must have taken in
    std::uint16_t type;
    std::int32_t offset;
};

// Whether the far end had asked for `type` (at `offset`, unless any) by the
// time `taken` script bytes were read.
bool asked_before(const std::vector<Asked>& asked, std::size_t taken, std::uint16_t type,
                  std::int32_t offset, bool any_offset = false) {
    for (const Asked& a : asked) {
        if (a.seen_by <= taken && a.type == type && (any_offset || a.offset == offset)) return true;
    }
    return false;
}

void check_stream(const Written& written, const LineScript& script, std::size_t taken_at_end,
                  std::size_t which, const FileOutcome& out) {
    const std::string& content = sources().contents[which];
    const auto size = static_cast<std::int32_t>(content.size());
    const DosStamp stamp = sources().stamps[which];
    std::vector<Asked> asked;
    for (const SeenFrame& h : heads_anywhere(script.bytes)) asked.push_back({h.end, h.type, h.offset});

    const std::vector<std::uint8_t> w = written.heard_bytes();
    const std::vector<SeenFrame> frames = frames_written(w);
    bool announced = false;
    bool any_data = false;
    std::int64_t next = -1;  // where the last block ended
    std::size_t outside = 0;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const SeenFrame& f = frames[k];
        for (; outside < f.at; ++outside) {
            if (w[outside] != SENDER_READY) fail("stray byte %02X from the sender", w[outside]);
        }
        outside = f.end;
        if (!f.whole) {
            // Only the carrier's loss cuts a frame, and nothing heard follows it.
            if (k + 1 != frames.size() || written.heard >= written.bytes.size()) {
                fail("a frame cut short at %zu", f.at);
            }
            continue;
        }
        if (f.magic != FRAME_MAGIC) fail("frame at %zu has magic %u", f.at, f.magic);
        const std::uint8_t* block = w.data() + f.at + 1 + FRAME_HEAD_SIZE;
        const std::size_t taken = written.taken_before[f.at];
        switch (f.type) {
            case FRAME_FCB: {
                if (any_data) fail("a header after the data");
                char want[128];
                std::snprintf(want, sizeof want, "%s %ld %u %u", ANNOUNCED_NAME, static_cast<long>(size),
                              static_cast<unsigned>(stamp.date), static_cast<unsigned>(stamp.time));
                if (std::string(reinterpret_cast<const char*>(block), f.length) != want) {
                    fail("header text is not \"%s\"", want);
                }
                if (crc16(block, f.length) != f.crc) fail("header CRC wrong");
                announced = true;
                break;
            }
            case FRAME_DATA: {
                if (!announced) fail("data before any header");
                if (f.length == 0 || f.length > BLOCK_SIZE) fail("block of %u bytes", f.length);
                if (f.offset < 0 || std::int64_t{f.offset} + f.length > size) {
                    fail("block %d+%u beyond the file's %d bytes", f.offset, f.length, size);
                }
                if (crc16(block, f.length) != f.crc) fail("block CRC wrong at %d", f.offset);
                if (content.compare(static_cast<std::size_t>(f.offset), f.length,
                                    reinterpret_cast<const char*>(block), f.length) != 0) {
                    fail("block at %d is not the file's bytes", f.offset);
                }
                if (f.offset != next && !asked_before(asked, taken, FRAME_RESTART, f.offset)) {
                    fail("block at %d: nobody asked for it (last block ended at %lld)", f.offset,
                         static_cast<long long>(next));
                }
                next = std::int64_t{f.offset} + f.length;
                any_data = true;
                break;
            }
            case FRAME_EOF:
                if (f.offset != size) fail("end of file at %d of %d", f.offset, size);
                if (next != size && !asked_before(asked, taken, FRAME_RESTART, size)) {
                    fail("end of file before the file's end (at %lld)", static_cast<long long>(next));
                }
                break;
            case FRAME_ABORT:
                break;
            default:
                fail("the sender sent a frame of type %u", f.type);
        }
    }
    for (; outside < w.size(); ++outside) {
        if (w[outside] != SENDER_READY) fail("stray byte %02X from the sender", w[outside]);
    }

    const std::size_t taken = taken_at_end;
    if (out.bytes < 0 || out.bytes > size) fail("outcome bytes %d of %d", out.bytes, size);
    if (out.ending == Ending::completed && !asked_before(asked, taken, FRAME_EOF_ACK, 0, true)) {
        fail("completed without an acknowledged end");
    }
    if (out.ending == Ending::skipped && !asked_before(asked, taken, FRAME_SKIP, 0, true)) {
        fail("skipped without being told to");
    }
    if (out.ending == Ending::not_sent) fail("the source file was not sent at all");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t settings = data[0];
    const std::size_t which = settings & 3;
    const LineScript script = decode_script(data + 1, size - 1);
    const Sources& src = sources();

    FuzzTime time;
    time.signal_at(script.signal_at);
    FuzzKeyboard keyboard(time, script.key_at);
    ConsoleCapture console(time, ConsoleChoice{(settings & 4) != 0, (settings & 8) != 0});
    Written written;
    FuzzLine line(time, script, written, script.hang_up_at + HANG_LIMIT_HSEC);
    vline::VirtualPort port(line);
    Clock clock(time);
    TimeRelease release;
    const TransferSettings transfer;
    BlockBuffer block{};
    NameIndex names;
    port.set_waits(&clock, &keyboard);
    Context ctx{Line{port, clock, release}, console.screen(), keyboard, transfer, block, names};

    const FileOutcome out = send_file(ctx, src.path(which), SOURCE_NAME);
    trace_frames("far end", script.bytes);
    trace_frames("sender", written.bytes);
    if (tracing()) {
        std::fprintf(stderr, "ending %d, bytes %d of %d after %lld hsec\n", static_cast<int>(out.ending), out.bytes,
                     out.size, static_cast<long long>(time.ticks()));
    }
    check_stream(written, script, line.taken(), which, out);
    console.check();
    return 0;
}
