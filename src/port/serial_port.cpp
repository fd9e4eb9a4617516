/*
 * Turns a backend's primitives into the traced port operations, and builds the flush, carrier and
 * put helpers on top of them. An operation calls its do_ primitive, passes the outcome through
 * note to the tracer, then answers with a count, a byte or a PortResult. Writes also feed
 * note_write, which times how long the line has taken nothing. Once that sets lost_, writes claim
 * success and modem_status answers 0, which is what ends the loops in put_char and put_bytes.
 */
#include "port/serial_port.h"

#include "host/signals.h"
#include "port/clock.h"

namespace qtrak {

int SerialPort::note(const char* op, long arg, int result) {
    if (tracer_) tracer_(tracer_context_, op, arg, result);
    return result;
}

std::int32_t SerialPort::note32(const char* op, std::int32_t result) {
    note(op, 0, static_cast<int>(result));
    return result;
}

std::optional<std::uint8_t> SerialPort::read_one(const char* op, bool peek) {
    std::uint8_t byte = 0;
    const int moved = do_read(&byte, 1, peek);
    // The trace gets the byte, the negative code or rx_empty; the caller sees the last two alike,
    // as nullopt.
    note(op, 0, moved == 1 ? byte : moved < 0 ? moved : static_cast<int>(PortResult::rx_empty));
    if (moved != 1) return std::nullopt;
    return byte;
}

std::int32_t SerialPort::queued_rx_ready() {
    const std::int32_t ready = do_queued(Queue::rx_ready);
    return ready == PORT_UNSUPPORTED ? do_queued(Queue::rx_waiting) : ready;
}

std::int32_t SerialPort::rx_arrived() {
    const std::int32_t arrived = do_queued(Queue::rx_arrived);
    // Only PORT_UNSUPPORTED falls back, first to rx_ready and from there to rx_waiting; any other
    // negative code is returned as the error it is.
    return note32("rx_arrived", arrived == PORT_UNSUPPORTED ? queued_rx_ready() : arrived);
}

std::int32_t SerialPort::tx_in_flight() {
    const std::int32_t in_flight = do_queued(Queue::tx_in_flight);
    // tx_pending does its own tracing, so the fallback shows up under that name.
    return in_flight == PORT_UNSUPPORTED ? tx_pending() : note32("tx_in_flight", in_flight);
}

PortResult SerialPort::clear_tx_but(std::int32_t keep) {
    // do_clear_tx_but is promised a keep above 0, so zero or less becomes a plain clear.
    int result = keep > 0 ? do_clear_tx_but(keep) : PORT_UNSUPPORTED;
    if (result == PORT_UNSUPPORTED) result = do_clear_tx();
    return control("clear_tx_but", keep, result);
}

// The first write that moves nothing starts the stall clock, and one that moves a byte resets it.
// An elapsed 5999 still waits; 6000 sets lost_, which nothing here clears. Without a clock no
// stall is ever declared.
void SerialPort::note_write(bool moved) {
    if (moved || wait_clock_ == nullptr) {
        stalling_ = false;
        return;
    }
    const std::int32_t now = wait_clock_->now_hsec(0);
    if (!stalling_) {
        stalling_ = true;
        stall_start_ = now;
    } else if (elapsed_hsec(stall_start_, now) >= WRITE_STALL_HSEC) {
        lost_ = true;
    }
}

PortResult SerialPort::write_char(int byte) {
    if (lost_) {
        note("write_char", byte & 0xFF, 0);
        return PortResult::done;
    }
    const auto b = static_cast<std::uint8_t>(byte & 0xFF);
    const int moved = do_write(&b, 1);
    note_write(moved > 0);
    const PortResult result =
        moved < 0 ? static_cast<PortResult>(moved) : moved == 1 ? PortResult::done : PortResult::tx_full;
    note("write_char", byte & 0xFF, static_cast<int>(result));
    return result;
}

Moved SerialPort::moved(const char* op, std::uint16_t count, int result, PortResult short_of) {
    note(op, count, result);
    if (result < 0) return {static_cast<PortResult>(result), 0};
    const auto n = static_cast<std::uint16_t>(result);
    // A short move keeps its count: 20 bytes read of 64 asked give {rx_empty, 20}.
    return {n == count ? PortResult::done : short_of, n};
}

Moved SerialPort::write_buffer(const std::uint8_t* data, std::uint16_t count) {
    if (lost_) return moved("write_buffer", count, count, PortResult::tx_full);
    const int result = do_write(data, count);
    // An empty write moves 0 bytes without being refused, so it must not start the stall clock.
    note_write(result != 0 || count == 0);
    return moved("write_buffer", count, result, PortResult::tx_full);
}

Moved SerialPort::read_buffer(std::uint8_t* data, std::uint16_t count) {
    return moved("read_buffer", count, do_read(data, count, false), PortResult::rx_empty);
}

int flush_rx(SerialPort& port) {
    std::uint8_t scrap[64];
    // What has arrived, and no more: a line that brings bytes faster than
    // they are read (a flood, an unpaced socket) would otherwise keep the
    // flush going for as long as the far end sends, deaf to every stop, and
    // eat the restarted stream it was clearing the way for.
    std::int32_t left = port.rx_arrived();
    if (left < 0) return static_cast<int>(left);
    while (left > 0 && !stop_pending()) {
        const std::int32_t ready = port.rx_ready();
        if (ready < 0) return static_cast<int>(ready);
        // rx_arrived may count bytes the host still holds, so left can exceed what is readable;
        // the flush then ends early instead of spinning.
        if (ready == 0) return 0;
        std::int32_t piece = ready < left ? ready : left;
        // With 150 bytes arrived and ready, the pieces are 64, 64 and 22.
        if (piece > static_cast<std::int32_t>(sizeof scrap)) piece = sizeof scrap;
        const Moved read = port.read_buffer(scrap, static_cast<std::uint16_t>(piece));
        if (read.result != PortResult::done && read.result != PortResult::rx_empty) {
            return static_cast<int>(read.result);
        }
        if (read.count == 0) return 0;
        left -= read.count;
    }
    return 0;
}

int carrier_present(SerialPort& port) {
    int modem = port.modem_status();
    // A failing modem_status is passed on, and so counts as carrier present.
    if (modem > 0) return modem & MODEM_DCD;
    return modem;
}

int rx_empty(SerialPort& port) {
    std::int32_t waiting = port.rx_waiting();
    if (waiting == 0) return 1;
    if (waiting > 0) return 0;
    return static_cast<int>(waiting);
}

void put_char(SerialPort& port, int byte) {
    while (port.write_char(byte) != PortResult::done) {
        if (!carrier_present(port)) return;
    }
}

void put_bytes(SerialPort& port, const std::uint8_t* bytes, std::uint16_t count) {
    std::uint16_t sent = 0;
    while (sent < count) {
        const Moved put = port.write_buffer(bytes + sent, static_cast<std::uint16_t>(count - sent));
        sent = static_cast<std::uint16_t>(sent + put.count);
        // The carrier is looked at only while bytes remain, so a complete write returns without
        // asking.
        if (sent < count && !carrier_present(port)) return;
    }
}

void put_twice(SerialPort& port, int byte) {
    const auto b = static_cast<std::uint8_t>(byte);
    const std::uint8_t pair[2] = {b, b};
    put_bytes(port, pair, sizeof pair);
}

}  // namespace qtrak
