// The receiving side of a whole run (receive_mode) against a far end that
// says whatever the input says.
//
// Input: one byte of settings, then the far end's script (fuzz_line.h).
//   bit 0: /K (a failed reception is deleted)   bit 1: /F (RTS held low)
//   bit 2: full-screen console                  bit 3: UTF-8 console
//
// Invariants: no crash or sanitizer report; the run ends within a virtual
// hour after the carrier dropped; nothing is written outside the upload
// directory or through a link; a resumed file keeps what it held; the
// receiver's own bytes are only its signals and whole reply frames without
// a block; no control byte from the far end reaches a plain console; the
// exit code is 0 or 1. The bytes checked are those written while the
// carrier held: nobody hears the rest.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "protocol/frame.h"
#include "session/modes.h"
#include "session/run.h"
#include "support/console_capture.h"
#include "support/fuzz_line.h"
#include "support/hostile_dir.h"

using namespace qtrak;
using namespace qtrak::fuzz;

namespace {

void check_replies(const Written& written) {
    const std::vector<std::uint8_t> out = written.heard_bytes();
    const std::vector<SeenFrame> frames = frames_written(out);
    for (const SeenFrame& f : frames) {
        if (!f.whole && &f == &frames.back() && written.heard < written.bytes.size()) continue;
        if (!f.whole || f.magic != FRAME_MAGIC) fail("reply frame at %zu is broken", f.at);
        switch (f.type) {
            case FRAME_RESTART:
                if (f.offset < 0) fail("restart at a negative offset %d", f.offset);
                break;
            case FRAME_ABORT:
            case FRAME_SKIP:
            case FRAME_EOF_ACK:
            case FRAME_FCB_NAK:
                break;
            default:
                fail("the receiver sent a frame of type %u", f.type);
        }
        if (f.length != 0 || f.crc != 0) fail("a reply frame carries a block");
    }
    // Outside frames: RECEIVER_READY, CAN and ACK only.
    std::size_t i = 0;
    for (const SeenFrame& f : frames) {
        for (; i < f.at; ++i) {
            if (out[i] != RECEIVER_READY && out[i] != CAN && out[i] != ACK) {
                fail("stray byte %02X from the receiver at %zu", out[i], i);
            }
        }
        i = f.end;
    }
    for (; i < out.size(); ++i) {
        if (out[i] != RECEIVER_READY && out[i] != CAN && out[i] != ACK) {
            fail("stray byte %02X from the receiver at %zu", out[i], i);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    HostileDir& dir = HostileDir::get();
    const std::uint8_t settings = data[0];
    const LineScript script = decode_script(data + 1, size - 1);

    FuzzTime time;
    time.signal_at(script.signal_at);
    FuzzKeyboard keyboard(time, script.key_at);
    ConsoleCapture console(time, ConsoleChoice{(settings & 4) != 0, (settings & 8) != 0});
    int code = 0;
    {
        Run run(time);
        run.screen = &console.screen();
        run.keyboard = &keyboard;
        run.session.upload_dir = dir.upload_dir();
        run.session.log_path = dir.log_path();
        run.session.connect_rate = 9600;  // as a board would give it, for the logs
        run.session.keep_partial = (settings & 1) == 0;
        run.session.hold_rts_on_write = (settings & 2) != 0;
        Written written;
        run.attach_port(
            std::make_unique<vline::VirtualPort>(
                std::make_unique<FuzzLine>(time, script, written, script.hang_up_at + HANG_LIMIT_HSEC)));
        code = exit_status(receive_mode(run));
        if (run.port) fail("the run ended with its port open");
        trace_frames("far end", script.bytes);
        trace_frames("receiver", written.bytes);
        if (tracing()) std::fprintf(stderr, "exit code %d after %lld hsec\n", code, static_cast<long long>(time.ticks()));
        check_replies(written);
    }
    if (code != 0 && code != 1) fail("exit code %d", code);
    console.check();
    dir.check();
    dir.reset();
    return 0;
}
