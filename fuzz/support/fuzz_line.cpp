/*
 * Turns raw fuzz input into a timed script for the far end, plays it into a receive buffer as
 * virtual time moves, and records what the program writes so that frames can be picked out of it
 * afterwards. The program's own waits drive it: a wait advances FuzzTime by one hundredth, which
 * ticks the attached FuzzLine, which checks for the hang-up, delivers the bytes now due and drains
 * output. A broken limit ends the process through fail().
 */
#include "support/fuzz_line.h"

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "host/signals.h"
#include "protocol/frame.h"

namespace qtrak::fuzz {

// Walks the input once with a running clock. For example 41 FF 05 42 gives 41h at 0, then 5 * 10
// hundredths of silence, 42h at 50, and a hang-up at 50 + 100 = 150.
LineScript decode_script(const std::uint8_t* data, std::size_t size) {
    LineScript script;
    std::int64_t now = 0;
    std::size_t in_this_hsec = 0;
    const auto put = [&](std::uint8_t b) {
        // The step comes before the byte is stored, so bytes 1 to 8 of an unbroken run share one
        // hundredth and the ninth gets the next.
        if (in_this_hsec == LINE_PACE) {
            ++now;
            in_this_hsec = 0;
        }
        script.bytes.push_back(b);
        script.arrival.push_back(now);
        ++in_this_hsec;
    };
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != ESCAPE) {
            put(data[i]);
            continue;
        }
        if (++i == size) break;  // a lone escape at the end means nothing
        const std::uint8_t code = data[i];
        if (code == ESCAPE) {
            put(ESCAPE);
        } else if (code == ESCAPE_HANG_UP) {
            // tick() looks at the hang-up before it delivers, so dropping the carrier at `now`
            // itself would lose bytes due in that same hundredth.
            script.hang_up_at = now + 1;
            return script;
        } else if (code == ESCAPE_KEY) {
            // The first such escape counts; later ones leave the time as it is. The stall and the
            // signal below work the same way.
            if (script.key_at < 0) script.key_at = now;
        } else if (code == ESCAPE_STALL) {
            if (script.stall_at < 0) script.stall_at = now;
        } else if (code == ESCAPE_SIGNAL) {
            if (script.signal_at < 0) script.signal_at = now;
        } else {
            now += SILENCE_UNIT_HSEC * code;
            in_this_hsec = 0;
        }
    }
    script.hang_up_at = now + GRACE_HSEC;
    return script;
}

void append_literal(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(data[i]);
        if (data[i] == ESCAPE) out.push_back(ESCAPE);
    }
}

LocalTime FuzzTime::local_now() {
    // Wednesday 10:00, far from the week's wrap; a run lasts far less.
    const std::int64_t in_day = 10 * 360'000 + ticks_;
    // After 6000 ticks in_day is 3,606,000, which gives 10:01:00.00.
    return LocalTime{3, static_cast<int>(in_day / 360'000 % 24), static_cast<int>(in_day / 6'000 % 60),
                     static_cast<int>(in_day / 100 % 60), static_cast<int>(in_day % 100)};
}

void FuzzTime::signal_at(std::int64_t at) {
    clear_stop_signal();
    signal_at_ = at;
    // advance() raises the tick before it compares, so it would miss a signal due at 0; that one
    // has to be set here.
    if (at == 0) set_stop_signal(SIGTERM);
}

FuzzTime::~FuzzTime() { clear_stop_signal(); }

void FuzzTime::advance() {
    ++ticks_;
    // Equality makes the signal come once, not again on each later tick.
    if (signal_at_ >= 0 && ticks_ == signal_at_) set_stop_signal(SIGTERM);
    if (ticks_ > limit_) fail("run still going after %lld virtual hundredths", static_cast<long long>(ticks_));
    if (port_) port_->tick();
}

FuzzLine::FuzzLine(FuzzTime& time, const LineScript& script, Written& written, std::int64_t limit)
    : time_(time), script_(script), written_(written) {
    time_.attach(this, limit);
    // Bytes due at tick 0 are readable before the program's first wait.
    deliver();
}

void FuzzLine::deliver() {
    // The far end stops sending while the receive buffer is full, as flow
    // control would hold it.
    while (next_ < script_.bytes.size() && script_.arrival[next_] <= time_.ticks() &&
           rx_.size() < static_cast<std::size_t>(RX_BUFFER_SIZE)) {
        // Without a carrier the due bytes are used up but lost. What is already in rx_ stays
        // readable after the drop.
        if (carrier_) rx_.push_back(script_.bytes[next_]);
        ++next_;
    }
}

void FuzzLine::tick() {
    if (carrier_ && time_.ticks() >= script_.hang_up_at) {
        carrier_ = false;
        // The carrier does not come back, so this count is fixed once and later writes fall
        // outside heard_bytes().
        written_.heard = written_.bytes.size();
    }
    deliver();
    // Output leaves whether or not anyone hears it, unless the far end
    // holds it back (flow control, a stuck UART) from its stall on.
    if (script_.stall_at < 0 || time_.ticks() < script_.stall_at) tx_queued_ -= std::min(tx_queued_, TX_PACE);
}

void FuzzLine::record(std::uint8_t byte) {
    written_.bytes.push_back(byte);
    written_.taken_before.push_back(taken_);
}

std::size_t FuzzLine::take(std::uint8_t* out, std::size_t n, bool peek) {
    n = std::min(n, rx_.size());
    std::copy_n(rx_.begin(), n, out);
    if (peek) return n;
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
    taken_ += n;
    // Taking bytes made room, so those held back by a full buffer can move in at once, without
    // waiting for a tick.
    deliver();
    return n;
}

std::size_t FuzzLine::tx_room() const {
    const auto capacity = static_cast<std::size_t>(TX_BUFFER_SIZE);
    // put() accepts more than the room reported here, so the queue can exceed the capacity; the
    // min keeps the unsigned subtraction from wrapping.
    return capacity - std::min(capacity, tx_queued_);
}

void FuzzLine::put(const std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) record(data[i]);
    tx_queued_ += n;
}

namespace {

// `at` is the index of an SOH, and the caller must make sure that a full head follows it. The end
// set here leaves out any block.
SeenFrame head_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    const FrameHead h = decode_head(bytes.data() + at + 1);
    SeenFrame f{at, at + 1 + FRAME_HEAD_SIZE, h.type, h.offset, h.length, h.crc, h.magic, true};
    return f;
}

}  // namespace

std::vector<SeenFrame> frames_written(const std::vector<std::uint8_t>& bytes) {
    std::vector<SeenFrame> frames;
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] != SOH) {
            ++i;
            continue;
        }
        if (bytes.size() - i < 1 + FRAME_HEAD_SIZE) {
            frames.push_back(SeenFrame{i, bytes.size(), 0, 0, 0, 0, 0, false});
            break;
        }
        SeenFrame f = head_at(bytes, i);
        // A DATA frame at 0 with length 100 ends at 1 + 12 + 100 = 113. In other types the length
        // field adds nothing to the end.
        if (f.type == FRAME_FCB || f.type == FRAME_DATA) f.end += f.length;
        if (f.end > bytes.size()) {
            f.end = bytes.size();
            f.whole = false;
        }
        frames.push_back(f);
        // Going on after the block keeps an SOH inside the data from being taken for a new frame,
        // unlike in heads_anywhere().
        i = f.end;
    }
    return frames;
}

std::vector<SeenFrame> heads_anywhere(const std::vector<std::uint8_t>& bytes) {
    std::vector<SeenFrame> heads;
    std::vector<std::uint8_t> padded = bytes;
    // The extra zero stands in for a missing twelfth head byte, so that head_at() stays within the
    // buffer when only eleven bytes follow the last SOH.
    padded.push_back(0);
    for (std::size_t i = 0; i + FRAME_HEAD_SIZE <= bytes.size(); ++i) {
        if (bytes[i] != SOH) continue;
        SeenFrame f = head_at(padded, i);
        // A head read is cleared first and may end at its time-out, so a
        // head whose twelfth byte came late or never (magic high byte 0)
        // is taken too.
        if ((f.magic & 0xFF) == FRAME_MAGIC) {
            f.end -= 1;
            heads.push_back(f);
        }
    }
    return heads;
}

bool tracing() {
    static const bool on = std::getenv("QTRAK_FUZZ_TRACE") != nullptr;
    return on;
}

void trace_frames(const char* who, const std::vector<std::uint8_t>& bytes) {
    if (!tracing()) return;
    std::fprintf(stderr, "%s: %zu bytes:", who, bytes.size());
    for (const SeenFrame& f : frames_written(bytes)) {
        std::fprintf(stderr, " [%s type %u off %d len %u magic %u]", f.whole ? "" : "cut", f.type, f.offset,
                     f.length, f.magic);
    }
    std::fprintf(stderr, "\n");
}

// abort() skips the exit handlers, so a failing input leaves its temporary files in place.
void fail(const char* what, ...) {
    std::fprintf(stderr, "INVARIANT BROKEN: ");
    va_list args;
    va_start(args, what);
    std::vfprintf(stderr, what, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::abort();
}

}  // namespace qtrak::fuzz
