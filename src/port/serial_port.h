// The serial port contract every other layer relies on. A backend supplies a
// handful of primitives (read what is there, write what fits, how much is
// queued, the modem lines, clear, close, and where the line has them flow
// control and RTS); every operation of the contract is derived from them
// once, in the thin non-virtual wrappers here. Each operation says how it
// went in its own result; nothing of it stays behind in the port. The
// wrappers are the one place where a tracer sees every call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace qtrak {

class Clock;
class Keyboard;

/// How a port operation went.
enum class PortResult : std::int16_t {
    done = 0,
    rx_empty = -8,      // nothing, or fewer bytes than asked, could be read
    tx_full = -9,       // the byte, or not all bytes, could be queued for sending
    unsupported = -24,  // the driver does not offer this operation
    driver_error = -1,  // any other failure
};

/// A read or write of bytes: how it went, and how many bytes moved.
struct Moved {
    PortResult result = PortResult::done;
    std::uint16_t count = 0;
    friend bool operator==(const Moved&, const Moved&) = default;
};

// The same codes where an operation answers a count, and where a backend
// answers its primitives.
constexpr int PORT_UNSUPPORTED = static_cast<int>(PortResult::unsupported);
constexpr int PORT_DRIVER_ERROR = static_cast<int>(PortResult::driver_error);

constexpr std::int32_t RX_BUFFER_SIZE = 9000;
// A line that takes no byte for this long while the carrier stays up (a far
// end that stopped reading, on a pty or a socket without modem lines) is
// given up as lost, so that no write waits for ever.
constexpr std::int32_t WRITE_STALL_HSEC = 6000;
constexpr std::int32_t TX_BUFFER_SIZE = 16384;

// modem_status bits, as the 8250's modem status register has them: data
// carrier detect, the one the program reads, and the lines a backend
// reports beside it.
constexpr int MODEM_DCD = 0x80;
constexpr int MODEM_RI = 0x40;
constexpr int MODEM_DSR = 0x20;
constexpr int MODEM_CTS = 0x10;

// Software (XON/XOFF) or hardware (RTS/CTS) flow control.
enum class FlowControl { xon_xoff, rts_cts };

// The counts a backend answers (SerialPort::do_queued).
enum class Queue {
    rx_waiting,  // received bytes to read; when there are none, after a moment's wait
    rx_ready,    // the same, taken at once
    rx_arrived,  // rx_ready and what the host holds for the port beyond its buffer
    tx_pending,  // queued and not yet on the line; when there are some, after a moment's wait
    tx_free,     // room in the transmit buffer, taken at once
    tx_in_flight,  // sent and beyond recall, not yet at the far end, taken at once
    tx_held,     // written and still in the port's own buffer, counted as written, taken at once
};

class SerialPort {
public:
    virtual ~SerialPort() = default;

    // Sees every operation after it returned: its name, the byte, count or
    // flag given (else 0), and its result (for read_buffer and write_buffer
    // the bytes moved, for read_char and peek_char the byte; else, or when
    // there was none, the PortResult code).
    using Tracer = void (*)(void* context, const char* op, long arg, long result);
    void set_tracer(Tracer tracer, void* context) {
        tracer_ = tracer;
        tracer_context_ = context;
    }

    // An operation that finds nothing to do may sleep a moment before it
    // answers: no longer than `clock` allows for the deadline being waited
    // for, and no longer than until a key arrives on `keyboard`.
    void set_waits(Clock* clock, Keyboard* keyboard) {
        wait_clock_ = clock;
        wait_keyboard_ = keyboard;
    }

    /// The next received byte; none when nothing is waiting (or the read
    /// failed: read_buffer tells the two apart).
    std::optional<std::uint8_t> read_char() { return read_one("read_char", false); }
    std::optional<std::uint8_t> peek_char() { return read_one("peek_char", true); }
    /// done when queued, tx_full when there is no room.
    PortResult write_char(int byte);
    /// Gives the device back as it was found; does not hang up the call.
    PortResult close_port() { return control("close_port", 0, do_close_port()); }
    PortResult use_xon_xoff(int on) {
        return control("use_xon_xoff", on, do_flow_control(FlowControl::xon_xoff, on != 0));
    }
    PortResult use_rts_cts(int on) {
        return control("use_rts_cts", on, do_flow_control(FlowControl::rts_cts, on != 0));
    }
    PortResult set_rts(int on) { return control("set_rts", on, do_set_rts(on != 0)); }
    /// Bytes queued but not yet on the line; negative on error.
    std::int32_t tx_pending() { return note32("tx_pending", do_queued(Queue::tx_pending)); }
    /// Received bytes waiting to be read; negative on error.
    std::int32_t rx_waiting() { return note32("rx_waiting", do_queued(Queue::rx_waiting)); }
    /// The same count, taken at once without waiting for input: for a loop
    /// that has other work to do (the sender's stream) and for discarding
    /// what has arrived (flush_rx), which would never end on a busy line if
    /// each look waited for more.
    std::int32_t rx_ready() { return note32("rx_ready", queued_rx_ready()); }
    /// Received bytes that have arrived, taken at once: rx_ready and what
    /// the host still holds for the port beyond its buffer. What a flush
    /// discards, so that bytes arriving behind it stay.
    std::int32_t rx_arrived();
    /// Room in the transmit buffer, taken at once; negative when the port
    /// cannot say.
    std::int32_t tx_free() { return note32("tx_free", do_queued(Queue::tx_free)); }
    /// What clear_tx cannot take back and the far end has yet to get (a
    /// kernel's queue, or on a pty what the port has modelled of it), in
    /// bytes at the line's rate; taken at once. A port that cannot tell
    /// answers tx_pending.
    std::int32_t tx_in_flight();
    /// Discards everything queued for sending and not yet sent.
    PortResult clear_tx() { return control("clear_tx", 0, do_clear_tx()); }
    /// Bytes written that are still in the port's own buffer, in the
    /// writer's bytes (a telnet line's doubled 0xFF is one), taken at once:
    /// what clear_tx takes back of them. Negative when the port cannot say.
    std::int32_t tx_held() { return note32("tx_held", do_queued(Queue::tx_held)); }
    /// As clear_tx, but the first `keep` of the bytes tx_held counts stay
    /// queued: the rest of a frame whose head has gone still reaches the
    /// far end whole. A port that cannot keep them (or whose host queue the
    /// clear empties, cutting that frame there anyway) discards them too.
    PortResult clear_tx_but(std::int32_t keep);
    /// Queues as many bytes as fit: tx_full when not all did.
    Moved write_buffer(const std::uint8_t* data, std::uint16_t count);
    /// Moves up to count received bytes: rx_empty when fewer were there.
    Moved read_buffer(std::uint8_t* data, std::uint16_t count);
    /// Positive bit set (MODEM_DCD among them), or 0 / a negative error.
    int modem_status() { return note("modem_status", 0, lost_ ? 0 : do_modem_status()); }

    /// The line took nothing for WRITE_STALL_HSEC: from now on it reports
    /// no carrier and swallows what is written.
    bool stalled_out() const { return lost_; }
    /// A writer that waits for room instead of offering bytes says whether
    /// any appeared since its last look; the stall counts as in the writes.
    void note_room(bool grew) { note_write(grew); }

protected:
    Clock* wait_clock() const { return wait_clock_; }
    Keyboard* wait_keyboard() const { return wait_keyboard_; }

    // The primitives. An operation that finds nothing to do (no byte to
    // read, no room to write, bytes still queued for tx_pending) waits a
    // moment first, as set_waits allows, and looks again before it answers.

    // Copies up to `count` received bytes to `data`, and takes them unless
    // `peek`. The bytes moved, or a negative code.
    virtual int do_read(std::uint8_t* data, std::uint16_t count, bool peek) = 0;
    // Queues what fits of `count` bytes: the number taken (all of them on a
    // line that is gone, which swallows them), or a negative code.
    virtual int do_write(const std::uint8_t* data, std::uint16_t count) = 0;
    // The count `which` names, or a negative code. A backend whose
    // rx_waiting never waits may answer PORT_UNSUPPORTED for rx_ready, and
    // one whose buffer is all there is for rx_arrived: the wrapper then
    // takes the count below it.
    virtual std::int32_t do_queued(Queue which) = 0;
    virtual int do_modem_status() = 0;
    // Discards what is queued for sending.
    virtual int do_clear_tx() = 0;
    // The same but for the first `keep` (> 0) bytes as tx_held counts
    // them; PORT_UNSUPPORTED where the port cannot keep them.
    virtual int do_clear_tx_but(std::int32_t /*keep*/) { return PORT_UNSUPPORTED; }
    virtual int do_close_port() = 0;
    // Where the line has them.
    virtual int do_flow_control(FlowControl, bool) { return PORT_UNSUPPORTED; }
    virtual int do_set_rts(bool) { return PORT_UNSUPPORTED; }

private:
    int note(const char* op, long arg, int result);
    std::int32_t note32(const char* op, std::int32_t result);
    // A primitive's 0 or failure as the operation's result.
    PortResult control(const char* op, long arg, int result) {
        note(op, arg, result);
        return result < 0 ? static_cast<PortResult>(result) : PortResult::done;
    }
    std::optional<std::uint8_t> read_one(const char* op, bool peek);
    std::int32_t queued_rx_ready();
    // A primitive's bytes moved (or failure) as the result of moving `count`.
    Moved moved(const char* op, std::uint16_t count, int result, PortResult short_of);
    // Keeps the time since a write last moved a byte (on the waits' clock).
    void note_write(bool moved);

    bool lost_ = false;
    bool stalling_ = false;
    std::int32_t stall_start_ = 0;
    Tracer tracer_ = nullptr;
    void* tracer_context_ = nullptr;
    Clock* wait_clock_ = nullptr;
    Keyboard* wait_keyboard_ = nullptr;
};

// Library routines on a port.
// Discards the received bytes that have arrived when it begins (rx_arrived),
// and ends early when a stop signal is pending.
int flush_rx(SerialPort& port);
int carrier_present(SerialPort& port);   // DCD as nonzero; a driver error counts as present
int rx_empty(SerialPort& port);          // 1 empty, 0 bytes waiting, nonzero on error
void put_char(SerialPort& port, int byte); // offers until queued or the carrier is gone
// The bytes in one write where the port takes them (the far end wakes once
// for them), offered until queued or the carrier is gone, as put_char does.
void put_bytes(SerialPort& port, const std::uint8_t* bytes, std::uint16_t count);
// The byte twice, as put_char twice would, in one write.
void put_twice(SerialPort& port, int byte);

}  // namespace qtrak
