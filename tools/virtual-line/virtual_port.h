// A port on a modelled line, for the tests, the simulation and the fuzz
// targets. A model says what its end of the line holds and what a wait
// does (a virtual hundredth passes, the other end runs); the port turns
// that into the primitives of the serial port contract, once for all of
// them, and behaves as a host port does: an operation that finds nothing
// to do waits a moment and looks again before it answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "port/serial_port.h"

namespace qtrak::vline {

class LineEnd {
public:
    virtual ~LineEnd() = default;

    // Received bytes waiting to be read.
    virtual std::size_t rx_size() const = 0;
    // Copies up to `n` of them to `out`, oldest first, and takes them
    // unless `peek`; returns how many.
    virtual std::size_t take(std::uint8_t* out, std::size_t n, bool peek) = 0;

    // Room for bytes to send, and queueing `n` of them (n <= tx_room()).
    virtual std::size_t tx_room() const = 0;
    virtual void put(const std::uint8_t* data, std::size_t n) = 0;
    // Bytes written and not yet on the line, wherever they wait; negative
    // when the line cannot say.
    virtual std::int32_t tx_pending() const = 0;
    // Of those, what clear_tx cannot take back any more.
    virtual std::int32_t tx_in_flight() const { return tx_pending(); }
    virtual void clear_tx() = 0;
    // Bytes written and still where clear_tx reaches them, and clearing
    // all but the first `keep` (> 0) of them; a line that cannot answers
    // negative, and false.
    virtual std::int32_t tx_held() const { return PORT_UNSUPPORTED; }
    virtual bool clear_tx_but(std::size_t /*keep*/) { return false; }
    // Nobody is there any more: what is written is taken and lost.
    virtual bool swallows() const { return false; }

    virtual int modem_status() const = 0;
    virtual int flow_control(FlowControl, bool) { return 0; }
    virtual int set_rts(bool) { return 0; }
    virtual void close() {}

    // A moment passes.
    virtual void wait() = 0;
    // Every operation of the port, as its tracer sees it.
    virtual void traced(const char* /*op*/, long /*arg*/, long /*result*/) {}
};

class VirtualPort final : public SerialPort {
public:
    // On a line the caller keeps (and may look at after the run has
    // closed and dropped the port), or on one the port owns.
    explicit VirtualPort(LineEnd& line);
    explicit VirtualPort(std::unique_ptr<LineEnd> line);

protected:
    int do_read(std::uint8_t* data, std::uint16_t count, bool peek) override;
    int do_write(const std::uint8_t* data, std::uint16_t count) override;
    std::int32_t do_queued(Queue which) override;
    int do_modem_status() override { return line_.modem_status(); }
    int do_clear_tx() override;
    int do_clear_tx_but(std::int32_t keep) override;
    int do_close_port() override;
    int do_flow_control(FlowControl kind, bool on) override { return line_.flow_control(kind, on); }
    int do_set_rts(bool on) override { return line_.set_rts(on); }

private:
    std::unique_ptr<LineEnd> owned_;
    LineEnd& line_;
};

}  // namespace qtrak::vline
