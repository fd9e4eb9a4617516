/*
 * Simulates a serial port and its line, driven by clock ticks. Incoming bytes pass from scheduled_
 * to flight_ and on to rx_ as far as rx_capacity allows, where take() collects them. Outgoing
 * bytes wait in tx_ until a tick moves them to wire_ and hands them to the on_wire listener.
 * Losing the carrier stops new bytes in both directions, but those already in flight_ can still be
 * received.
 */
#include "support/sim_line.h"

#include <cstring>

#include <algorithm>

namespace qtrak::test {

SimLine::SimLine(VirtualClock& clock) : clock_(clock) {
    clock_.on_tick([this] { tick(); });
}

void SimLine::traced(const char* op, long arg, long result) {
    // The carrier is asked at every turn of every wait: the record would
    // be mostly that.
    if (record_calls && std::strcmp(op, "modem_status") != 0) calls_.push_back({clock_.ticks(), op, arg, result});
}

long SimLine::count_calls(const std::string& op) const {
    return static_cast<long>(std::count_if(calls_.begin(), calls_.end(),
                                           [&](const PortCall& c) { return c.op == op; }));
}

std::vector<std::uint8_t> SimLine::wire_bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(wire_.size());
    for (const auto& w : wire_) out.push_back(w.byte);
    return out;
}

void SimLine::inject(const std::vector<std::uint8_t>& bytes) {
    if (!carrier_) return;
    flight_.insert(flight_.end(), bytes.begin(), bytes.end());
    fill_rx();
}

void SimLine::inject_at(std::int64_t t, const std::vector<std::uint8_t>& bytes) {
    if (t <= clock_.ticks()) {
        inject(bytes);
        return;
    }
    scheduled_.push_back({t, bytes});
}

void SimLine::fill_rx() {
    // Bytes beyond the capacity wait in flight_ and are not lost.
    while (!flight_.empty() && rx_.size() < rx_capacity) {
        rx_.push_back(flight_.front());
        flight_.pop_front();
    }
}

void SimLine::tick() {
    if (hangup_at_ >= 0 && clock_.ticks() >= hangup_at_) carrier_ = false;
    // Scheduled bytes in time order of their scheduling.
    for (std::size_t i = 0; i < scheduled_.size();) {
        if (scheduled_[i].t <= clock_.ticks()) {
            auto bytes = std::move(scheduled_[i].bytes);
            scheduled_.erase(scheduled_.begin() + static_cast<std::ptrdiff_t>(i));
            inject(bytes);
        } else {
            // Advances only here: after an erase the next entry has moved into slot i.
            ++i;
        }
    }
    fill_rx();
    if (closed_ || tx_.empty()) return;
    // line_rate is in bytes per tick: 30 waiting bytes at rate 12 leave as 12, 12 and 6. Zero or
    // less sends everything at once.
    std::size_t n = line_rate > 0 ? std::min<std::size_t>(tx_.size(), static_cast<std::size_t>(line_rate))
                                  : tx_.size();
    std::vector<std::uint8_t> out(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(n));
    // Removed before the listener runs, so a put() made from inside it cannot send these bytes
    // twice.
    tx_.erase(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(n));
    if (!carrier_) return;  // nobody hears them
    // Recorded before the listener is called, so it can find the time of its bytes at the end of
    // wire_.
    for (auto b : out) wire_.push_back({clock_.ticks(), b});
    if (on_wire) on_wire(out);
}

std::size_t SimLine::take(std::uint8_t* out, std::size_t n, bool peek) {
    n = std::min(n, rx_.size());
    std::copy_n(rx_.begin(), n, out);
    if (peek) return n;
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
    // The room just freed is refilled at once, without waiting for a tick; a peek frees none.
    fill_rx();
    return n;
}

void SimLine::put(const std::uint8_t* data, std::size_t n) {
    tx_.insert(tx_.end(), data, data + n);
    // At rate 0 the bytes go out within this call, and the listener may run before it returns.
    if (line_rate == 0) tick();
}

void SimLine::clear_tx() {
    discarded_tx_ += static_cast<long>(tx_.size());
    tx_.clear();
}

bool SimLine::clear_tx_but(std::size_t keep) {
    if (keep >= tx_.size()) return true;
    discarded_tx_ += static_cast<long>(tx_.size() - keep);
    // Keeps the oldest bytes: with 25 waiting and keep 10, the last 15 are discarded.
    tx_.resize(keep);
    return true;
}

int SimLine::set_rts(bool on) {
    if (!has_set_rts) return PORT_UNSUPPORTED;
    rts_ = on;
    return 0;
}

int SimLine::modem_status() const {
    // A set error hides the carrier state.
    if (modem_error_ != 0) return modem_error_;
    return carrier_ ? MODEM_DCD | 0x30 : 0x30;
}

}  // namespace qtrak::test
