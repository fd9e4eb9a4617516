// A simulated line on the virtual clock, kept by the test; the program's
// port is a vline::VirtualPort on it, so the line outlives the run's close
// and can be looked at after. The program's output drains
// to "the wire" at a set rate per hundredth; bytes from the far end are
// injected now or at a virtual time, and wait "in flight" while the receive
// buffer is full (as flow control would hold them). Every byte that reaches
// the wire and every port call is recorded with its virtual time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "port/serial_port.h"
#include "support/virtual_clock.h"
#include "virtual_port.h"

namespace qtrak::test {

struct WireByte {
    std::int64_t t;
    std::uint8_t byte;
};

struct PortCall {
    std::int64_t t;
    std::string op;
    long arg;     // the byte, count or flag given, else 0
    long result;
};

class SimLine final : public vline::LineEnd {
public:
    explicit SimLine(VirtualClock& clock);

    // Bytes per hundredth that leave the transmit buffer (0: at once).
    std::int32_t line_rate = 40;  // about 38400 bit/s
    std::size_t rx_capacity = RX_BUFFER_SIZE;
    std::size_t tx_capacity = TX_BUFFER_SIZE;
    bool record_calls = true;
    bool has_tx_pending = true;  // false: answers PORT_UNSUPPORTED
    bool has_set_rts = true;

    // The far end: bytes the program put on the wire, as they arrive there.
    std::function<void(const std::vector<std::uint8_t>&)> on_wire;

    void inject(const std::vector<std::uint8_t>& bytes);
    void inject(std::uint8_t byte) { inject(std::vector<std::uint8_t>{byte}); }
    void inject_at(std::int64_t t, const std::vector<std::uint8_t>& bytes);
    void inject_after(std::int64_t delay, const std::vector<std::uint8_t>& bytes) {
        inject_at(clock_.ticks() + delay, bytes);
    }
    // Carrier lost now (or at a tick); sticky.
    void hang_up() { carrier_ = false; }
    void hang_up_at(std::int64_t t) { hangup_at_ = t; }
    void set_modem_error(int code) { modem_error_ = code; }  // 0: none

    const std::vector<WireByte>& wire() const { return wire_; }
    std::vector<std::uint8_t> wire_bytes() const;
    void clear_wire() { wire_.clear(); }
    const std::vector<PortCall>& calls() const { return calls_; }
    long count_calls(const std::string& op) const;
    std::size_t rx_buffered() const { return rx_.size(); }
    std::size_t in_flight() const { return flight_.size(); }
    std::size_t tx_queued() const { return tx_.size(); }
    long discarded_tx() const { return discarded_tx_; }
    bool rts() const { return rts_; }
    bool closed() const { return closed_; }
    bool carrier() const { return carrier_; }

    std::size_t rx_size() const override { return rx_.size(); }
    std::size_t take(std::uint8_t* out, std::size_t n, bool peek) override;
    std::size_t tx_room() const override { return tx_capacity > tx_.size() ? tx_capacity - tx_.size() : 0; }
    void put(const std::uint8_t* data, std::size_t n) override;
    std::int32_t tx_pending() const override {
        return has_tx_pending ? static_cast<std::int32_t>(tx_.size()) : PORT_UNSUPPORTED;
    }
    void clear_tx() override;
    std::int32_t tx_held() const override { return static_cast<std::int32_t>(tx_.size()); }
    bool clear_tx_but(std::size_t keep) override;
    int modem_status() const override;
    int set_rts(bool on) override;
    void close() override { closed_ = true; }
    void wait() override { clock_.idle(); }
    void traced(const char* op, long arg, long result) override;

private:
    void tick();
    void fill_rx();

    VirtualClock& clock_;
    std::deque<std::uint8_t> rx_, tx_;
    struct Scheduled {
        std::int64_t t;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Scheduled> scheduled_;
    std::deque<std::uint8_t> flight_;
    std::vector<WireByte> wire_;
    std::vector<PortCall> calls_;
    std::int64_t hangup_at_ = -1;
    bool carrier_ = true;
    bool rts_ = true;
    bool closed_ = false;
    int modem_error_ = 0;
    long discarded_tx_ = 0;
};

}  // namespace qtrak::test
