// One end of a line for the fuzz targets: the far end is a script made from
// the fuzz input, the clock is virtual and moves only when the program
// waits, so no real time passes and every run is reproducible.
//
// The script is the far end's bytes as they go on the line, with one escape
// byte, so that any input is a valid script:
//   FF FF      a literal FF
//   FF 00      the carrier drops here (the rest of the input is ignored)
//   FF 01      the operator presses ESC here
//   FF 02      the far end stops taking our output from here on
//   FF 03      a stop signal (SIGTERM) comes here
//   FF n       n*10 hundredths of silence (n from 4 to FE)
// Bytes arrive LINE_PACE at a time per hundredth, in order. When the script
// ends, the carrier drops after GRACE_HSEC.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "host/keyboard.h"
#include "port/clock.h"
#include "port/serial_port.h"
#include "virtual_port.h"

namespace qtrak::fuzz {

constexpr std::uint8_t ESCAPE = 0xFF;
constexpr std::uint8_t ESCAPE_HANG_UP = 0x00;
constexpr std::uint8_t ESCAPE_KEY = 0x01;
constexpr std::uint8_t ESCAPE_STALL = 0x02;
constexpr std::uint8_t ESCAPE_SIGNAL = 0x03;
constexpr std::int64_t SILENCE_UNIT_HSEC = 10;
constexpr std::size_t LINE_PACE = 8;         // bytes per hundredth, about 9600 bit/s
constexpr std::int64_t GRACE_HSEC = 100;
constexpr std::size_t TX_PACE = 64;          // bytes per hundredth leaving our side
// Longer than every time-out chain of the protocol after the far end went
// quiet; a run still going this long after the carrier dropped is a hang.
constexpr std::int64_t HANG_LIMIT_HSEC = 360'000;  // one virtual hour

// The far end's part, decoded: each byte with the hundredth it arrives at.
struct LineScript {
    std::vector<std::uint8_t> bytes;
    std::vector<std::int64_t> arrival;  // hundredths after the start, per byte
    std::int64_t hang_up_at = 0;
    std::int64_t key_at = -1;           // -1: no key
    std::int64_t stall_at = -1;         // -1: our output always drains
    std::int64_t signal_at = -1;        // -1: no stop signal
};

LineScript decode_script(const std::uint8_t* data, std::size_t size);

// Encodes bytes so that decode_script gives them back (FF doubled).
void append_literal(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size);

class FuzzLine;

// Virtual time in hundredths; each hundredth moves the port's line on.
class FuzzTime final : public TimeSource {
public:
    LocalTime local_now() override;
    std::int64_t monotonic_ns() override { return ticks_ * 10'000'000; }
    void idle() override { advance(); }

    void advance();
    std::int64_t ticks() const { return ticks_; }
    // The run may go on past `limit` hundredths only as a hang.
    void attach(FuzzLine* port, std::int64_t limit) {
        port_ = port;
        limit_ = limit;
    }
    void detach() { port_ = nullptr; }
    // The stop signal is noted once its time has come; the flag is the
    // process's, so each input starts and ends without it.
    void signal_at(std::int64_t at);
    ~FuzzTime() override;

private:
    std::int64_t ticks_ = 0;
    std::int64_t limit_ = HANG_LIMIT_HSEC;
    std::int64_t signal_at_ = -1;
    FuzzLine* port_ = nullptr;
};

// The operator's keyboard: ESC once the script's key time has come.
class FuzzKeyboard final : public Keyboard {
public:
    FuzzKeyboard(FuzzTime& time, std::int64_t key_at) : time_(time), key_at_(key_at) {}
    bool key_waiting() override { return key_at_ >= 0 && time_.ticks() >= key_at_; }
    int read_key() override {
        if (!key_waiting()) return -1;
        key_at_ = -1;
        return KEY_ESC;
    }

private:
    FuzzTime& time_;
    std::int64_t key_at_;
};

// What the program wrote, byte by byte, with how much of the far end's
// script it had taken in by then.
struct Written {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> taken_before;  // per byte: script bytes read before it
    // How many were written while the carrier held: only those can reach
    // the far end, and only the last of their frames may be cut short.
    std::size_t heard = static_cast<std::size_t>(-1);

    std::vector<std::uint8_t> heard_bytes() const {
        return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(heard, bytes.size()))};
    }
};

// The far end's side of the line, for a vline::VirtualPort: a wait is one
// virtual hundredth. What the program writes goes into `written`, which
// outlives the line (a run closes and drops its port).
class FuzzLine final : public vline::LineEnd {
public:
    FuzzLine(FuzzTime& time, const LineScript& script, Written& written, std::int64_t limit);
    ~FuzzLine() override { time_.detach(); }
    FuzzLine(const FuzzLine&) = delete;
    FuzzLine& operator=(const FuzzLine&) = delete;

    std::size_t taken() const { return taken_; }  // script bytes read (or flushed)
    bool carrier() const { return carrier_; }
    bool closed() const { return closed_; }

    void tick();  // one hundredth passed

    std::size_t rx_size() const override { return rx_.size(); }
    std::size_t take(std::uint8_t* out, std::size_t n, bool peek) override;
    std::size_t tx_room() const override;
    void put(const std::uint8_t* data, std::size_t n) override;
    std::int32_t tx_pending() const override { return static_cast<std::int32_t>(tx_queued_); }
    void clear_tx() override { tx_queued_ = 0; }
    int modem_status() const override { return carrier_ ? MODEM_DCD | 0x30 : 0x30; }
    void close() override { closed_ = true; }
    void wait() override { time_.advance(); }

private:
    void deliver();
    void record(std::uint8_t byte);

    FuzzTime& time_;
    const LineScript& script_;
    std::size_t next_ = 0;   // next script byte to arrive
    std::size_t taken_ = 0;
    std::deque<std::uint8_t> rx_;
    std::size_t tx_queued_ = 0;  // only the count matters: the bytes are recorded as written
    Written& written_;
    bool carrier_ = true;
    bool closed_ = false;
};

// The frames in a byte stream as a far end would parse it: SOH, a 12-byte
// head, and for FCB and DATA `length` block bytes. Bytes outside frames are
// signal bytes. A frame cut short at the end is reported with `whole` false.
struct SeenFrame {
    std::size_t at;          // index of the SOH
    std::size_t end;         // index after the frame
    std::uint16_t type;
    std::int32_t offset;
    std::uint16_t length;
    std::uint16_t crc;
    std::uint16_t magic;
    bool whole;
};

std::vector<SeenFrame> frames_written(const std::vector<std::uint8_t>& bytes);

// Every position in `bytes` where a head with the right magic may start
// after an SOH, whatever comes around it: what a side hunting for SOH could
// take as a frame. `end` is where the head's eleventh byte has been read.
std::vector<SeenFrame> heads_anywhere(const std::vector<std::uint8_t>& bytes);

// With QTRAK_FUZZ_TRACE set, a target tells what each input came to: the
// frames both ways and the outcome, for a look at a saved input.
bool tracing();
void trace_frames(const char* who, const std::vector<std::uint8_t>& bytes);

// Reports the fault and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fail(const char* what, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qtrak::fuzz
