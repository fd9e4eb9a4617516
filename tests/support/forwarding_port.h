// Hands every operation to a port that the test keeps. Closing the session
// destroys the program's port object; the test's line must outlive it, both
// to be inspected afterwards and because it listens to the clock.
#pragma once

#include "port/serial_port.h"

namespace qtrak::test {

class ForwardingPort final : public SerialPort {
public:
    explicit ForwardingPort(SerialPort& line) : line_(line) {}

protected:
    int do_read_char() override { return line_.read_char(); }
    int do_peek_char() override { return line_.peek_char(); }
    int do_write_char(std::uint8_t byte) override { return line_.write_char(byte); }
    int do_close_port() override { return line_.close_port(); }
    int do_use_xon_xoff(bool on) override { return line_.use_xon_xoff(on); }
    int do_use_rts_cts(bool on) override { return line_.use_rts_cts(on); }
    int do_set_rts(bool on) override { return line_.set_rts(on); }
    std::int32_t do_tx_pending() override { return line_.tx_pending(); }
    std::int32_t do_tx_free() override { return line_.tx_free(); }
    std::int32_t do_rx_waiting() override { return line_.rx_waiting(); }
    std::int32_t do_rx_ready() override { return line_.rx_ready(); }
    int do_clear_tx() override { return line_.clear_tx(); }
    int do_write_buffer(const std::uint8_t* data, std::uint16_t count) override {
        const int r = line_.write_buffer(data, count);
        return r == 0 || r == PORT_TX_FULL ? line_.last_count : r;
    }
    int do_read_buffer(std::uint8_t* data, std::uint16_t count) override {
        const int r = line_.read_buffer(data, count);
        return r == 0 || r == PORT_RX_EMPTY ? line_.last_count : r;
    }
    int do_modem_status() override { return line_.modem_status(); }

private:
    SerialPort& line_;
};

}  // namespace qtrak::test
