/*
 * Simulates a serial port on the virtual clock. Bytes from the far end move from scheduled_
 * through flight_ into rx_, where reads take them; written bytes queue in tx_ until tick() moves
 * them to wire_ and hands them to on_wire. tick() runs on each virtual hundredth, and an operation
 * that finds nothing to do may call clock_.idle(), so waiting is itself what lets the far end act.
 */
#include "support/sim_port.h"

#include <algorithm>

namespace qtrak::test {

SimPort::SimPort(VirtualClock& clock) : clock_(clock) {
    // The listener keeps `this` and the clock has no call to remove it, so the port must not move
    // and must outlive the clock's last advance.
    clock_.on_tick([this] { tick(); });
}

void SimPort::record(const char* op, long arg, long result) {
    // The time is taken after any wait: a read begun at tick 500 that had to idle is logged at
    // 501.
    if (record_calls) calls_.push_back({clock_.ticks(), op, arg, result});
}

long SimPort::count_calls(const std::string& op) const {
    return static_cast<long>(std::count_if(calls_.begin(), calls_.end(),
                                           [&](const PortCall& c) { return c.op == op; }));
}

std::vector<std::uint8_t> SimPort::wire_bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(wire_.size());
    for (const auto& w : wire_) out.push_back(w.byte);
    return out;
}

void SimPort::inject(const std::vector<std::uint8_t>& bytes) {
    // Without carrier new bytes are lost, but those already in flight_ or rx_ can still be read.
    if (!carrier_) return;
    flight_.insert(flight_.end(), bytes.begin(), bytes.end());
    fill_rx();
}

void SimPort::inject_at(std::int64_t t, const std::vector<std::uint8_t>& bytes) {
    if (t <= clock_.ticks()) {
        inject(bytes);
        return;
    }
    scheduled_.push_back({t, bytes});
}

void SimPort::fill_rx() {
    // With room for one byte and five in flight, one moves and four wait; order is kept because
    // new bytes join flight_ first.
    while (!flight_.empty() && rx_.size() < rx_capacity) {
        rx_.push_back(flight_.front());
        flight_.pop_front();
    }
}

void SimPort::tick() {
    // Checked before the scheduled bytes, so bytes due on the very tick of the hang-up are lost. A
    // negative hangup_at_ means none is planned.
    if (hangup_at_ >= 0 && clock_.ticks() >= hangup_at_) carrier_ = false;
    // Scheduled bytes in time order of their scheduling.
    for (std::size_t i = 0; i < scheduled_.size();) {
        if (scheduled_[i].t <= clock_.ticks()) {
            auto bytes = std::move(scheduled_[i].bytes);
            // The next entry slides into place i, so i stays put after an erase.
            scheduled_.erase(scheduled_.begin() + static_cast<std::ptrdiff_t>(i));
            inject(bytes);
        } else {
            ++i;
        }
    }
    fill_rx();
    // After a close the queue stays as it is and nothing more reaches the wire.
    if (closed_ || tx_.empty()) return;
    // At rate 40, 100 queued bytes leave as 40, 40 and 20 over three ticks.
    std::size_t n = line_rate > 0 ? std::min<std::size_t>(tx_.size(), static_cast<std::size_t>(line_rate))
                                  : tx_.size();
    std::vector<std::uint8_t> out(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(n));
    // The batch leaves tx_ before on_wire runs, so the callback sees the queue without it. Bytes
    // lost for want of a carrier are not added to discarded_tx_.
    tx_.erase(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(n));
    if (!carrier_) return;  // nobody hears them
    for (auto b : out) wire_.push_back({clock_.ticks(), b});
    if (on_wire) on_wire(out);
}

// Like a real port, an operation that finds nothing waits a moment (one
// virtual hundredth) and looks once more before it answers.
int SimPort::do_read_char() {
    if (rx_.empty()) clock_.idle();
    if (rx_.empty()) {
        record("read_char", 0, PORT_RX_EMPTY);
        return PORT_RX_EMPTY;
    }
    int b = rx_.front();
    rx_.pop_front();
    // The freed place is filled at once, without waiting for the next tick.
    fill_rx();
    record("read_char", 0, b);
    return b;
}

// Neither waits nor records, so a loop that only peeks never makes time pass.
int SimPort::do_peek_char() { return rx_.empty() ? PORT_RX_EMPTY : rx_.front(); }

int SimPort::do_write_char(std::uint8_t byte) {
    if (tx_.size() >= tx_capacity) clock_.idle();
    if (tx_.size() >= tx_capacity) {
        record("write_char", byte, PORT_TX_FULL);
        return PORT_TX_FULL;
    }
    tx_.push_back(byte);
    // Rate 0 sends without the clock moving; this extra tick() also handles a due hang-up and due
    // scheduled bytes.
    if (line_rate == 0) tick();
    record("write_char", byte, 0);
    return 0;
}

int SimPort::do_close_port() {
    closed_ = true;
    record("close_port", 0, 0);
    return 0;
}

int SimPort::do_use_xon_xoff(bool on) {
    record("use_xon_xoff", on, 0);
    return 0;
}

int SimPort::do_use_rts_cts(bool on) {
    record("use_rts_cts", on, 0);
    return 0;
}

int SimPort::do_set_rts(bool on) {
    if (!has_set_rts) {
        record("set_rts", on, PORT_UNSUPPORTED);
        return PORT_UNSUPPORTED;
    }
    rts_ = on;
    record("set_rts", on, 0);
    return 0;
}

std::int32_t SimPort::do_tx_pending() {
    if (!has_tx_pending) {
        record("tx_pending", 0, PORT_UNSUPPORTED);
        return PORT_UNSUPPORTED;
    }
    // Waiting here lets a loop that polls for an empty queue end: 100 bytes at rate 40 answer 60,
    // 20, then 0.
    if (!tx_.empty()) clock_.idle();
    auto n = static_cast<std::int32_t>(tx_.size());
    record("tx_pending", 0, n);
    return n;
}

std::int32_t SimPort::do_tx_free() {
    // The comparison guards the unsigned subtraction, which would wrap if tx_capacity were set
    // below what is already queued.
    auto n = static_cast<std::int32_t>(tx_capacity > tx_.size() ? tx_capacity - tx_.size() : 0);
    record("tx_free", 0, n);
    return n;
}

std::int32_t SimPort::do_rx_waiting() {
    if (rx_.empty()) clock_.idle();
    auto n = static_cast<std::int32_t>(rx_.size());
    record("rx_waiting", 0, n);
    return n;
}

std::int32_t SimPort::do_rx_ready() {
    // Unlike do_rx_waiting, this answers without letting time pass.
    auto n = static_cast<std::int32_t>(rx_.size());
    record("rx_ready", 0, n);
    return n;
}

int SimPort::do_clear_tx() {
    discarded_tx_ += static_cast<long>(tx_.size());
    tx_.clear();
    record("clear_tx", 0, 0);
    return 0;
}

int SimPort::do_write_buffer(const std::uint8_t* data, std::uint16_t count) {
    if (count > 0 && tx_.size() >= tx_capacity) clock_.idle();
    std::size_t room = tx_capacity > tx_.size() ? tx_capacity - tx_.size() : 0;
    // A write may be partial: with room for 10 and a count of 25, 10 are taken and 10 is returned,
    // and the caller must offer the rest again.
    std::size_t n = std::min<std::size_t>(room, count);
    tx_.insert(tx_.end(), data, data + n);
    if (line_rate == 0 && n > 0) tick();
    record("write_buffer", count, static_cast<long>(n));
    return static_cast<int>(n);
}

int SimPort::do_read_buffer(std::uint8_t* data, std::uint16_t count) {
    if (count > 0 && rx_.empty()) clock_.idle();
    std::size_t n = std::min<std::size_t>(rx_.size(), count);
    std::copy_n(rx_.begin(), n, data);
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
    fill_rx();
    record("read_buffer", count, static_cast<long>(n));
    return static_cast<int>(n);
}

int SimPort::do_modem_status() {
    // A set error code hides the carrier state altogether.
    if (modem_error_ != 0) return modem_error_;
    return carrier_ ? MODEM_DCD | 0x30 : 0x30;
}

}  // namespace qtrak::test
