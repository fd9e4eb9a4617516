// The core the host ports share: there is no driver running beside the
// program, so the port keeps its own receive and transmit buffers, and every
// operation first "pumps": it takes what the host holds for the line into
// the receive buffer and hands queued output over, both without blocking.
// An operation that finds nothing to read or no room to write waits on the
// line (and the keyboard) for as long as the run's clock allows for the
// deadline being waited for, and pumps again before it answers, so that the
// program's polling waits sleep instead of spinning. The telnet layer and
// the pacing of a queue that clear_tx cannot empty live here too; a backend
// supplies the host's reads, writes, waits and queue counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

#include "port/byte_ring.h"
#include "port/host_port.h"
#include "port/serial_port.h"
#include "port/telnet.h"
#include "port/tx_pacer.h"

namespace qtrak {

class BufferedPort : public HostPort {
public:
    void use_telnet() override;
    const TelnetCodec* telnet() const { return telnet_.get(); }

    // What bounds the bytes handed to the host (nothing where clear_tx
    // empties its queue).
    const TxPacer& pacer() const { return pacer_; }
    // The line's rate in bit/s (the connect rate): where the host's queue
    // cannot be emptied, what is handed to it is paced at this from the
    // first byte.
    void pace_at(std::int32_t rate) override;

protected:
    // `queue`: what stands between the port and the line, as far as
    // clear_tx is concerned.
    explicit BufferedPort(TxPacer::Queue queue) : pacer_(queue) {}

    // What a backend's write_some did.
    struct Handed {
        std::size_t sent = 0;
        bool refused = false;  // the host took less than offered: it is full
    };

    // The backend's half. Reads what the host holds for the line, up to
    // `n` bytes, without waiting: 0 when there is nothing now, or when the
    // line went (note_hang_up).
    virtual std::size_t read_some(std::uint8_t* space, std::size_t n) = 0;
    // Hands over up to `n` bytes without waiting.
    virtual Handed write_some(const std::uint8_t* bytes, std::size_t n) = 0;
    // Whether the host may take more now; false until the next wait once
    // it refused, or while a write it took is still going on.
    virtual bool host_takes_more() const = 0;
    // Learns what the host finished writing since the last pass.
    virtual void collect_writes() {}
    // Waits for input, room to write, a key or a hang-up, at most as long
    // as the clock's sleep limit, and pumps. `drain`: waiting for the
    // host's own transmit queue, which no event reports.
    virtual void wait_for_line(bool drain) = 0;
    // A wait of do_read for `count` bytes into an empty buffer.
    virtual void wait_for_input(std::uint16_t /*count*/, bool /*peek*/) { wait_for_line(false); }
    // Bytes the host still holds for sending; 0 where it cannot say.
    virtual std::int32_t host_tx_queue() = 0;
    // The same as the pacer counts it (see TxPacer::Queue::visible).
    virtual std::int64_t paced_queue() { return 0; }
    // Discards what the host holds for sending (clear_tx's second half).
    virtual void clear_host_tx() {}
    // Whether clear_host_tx empties a queue the line drains (a tty's, a
    // COM port's): what it held is cut wherever the line had got to.
    virtual bool host_tx_clears() const { return false; }
    // rx_ready and what the host holds beyond the buffer, or
    // PORT_UNSUPPORTED where the buffer is all it counts.
    virtual std::int32_t rx_arrived_now() { return PORT_UNSUPPORTED; }
    // rx_ready asks the host afresh: the caller has not waited since the
    // last look.
    virtual void look_afresh() {}
    // Sleeps a piece of the run's idling on the line, taking what arrives
    // (see hook_idle); false when it cannot, and the clock sleeps.
    virtual bool sleep_on_line(const timespec& /*limit*/) { return false; }
    // Gives the device back as it was found. Called once, by close_port.
    virtual void release_line() = 0;

    int do_read(std::uint8_t* data, std::uint16_t count, bool peek) override;
    int do_write(const std::uint8_t* data, std::uint16_t count) override;
    std::int32_t do_queued(Queue which) override;
    int do_clear_tx() override;
    int do_clear_tx_but(std::int32_t keep) override;
    int do_close_port() override;

    // Closes the port if the backend's destructor finds it still open.
    void close_if_open();

    void pump();
    void pump_rx();
    void pump_tx();
    // The line is gone: nothing queued can reach it, and dropping it lets
    // every writer and every drain finish.
    void note_hang_up();
    // Sleeps the run's idle pieces on the line while the pacer listens for
    // an answer (see TxPacer::heard), else leaves them to the clock.
    void hook_idle();
    // Bytes queued for sending: ours, the telnet replies and the host's.
    std::int32_t tx_queued();
    // What clear_tx can no longer take back (Queue::tx_in_flight).
    std::int32_t tx_in_flight_now();
    // Queue::tx_held; and the buffer's bytes that hold the first `data`
    // bytes of it (telnet doubles 0xFF).
    std::int32_t tx_held_now() const;
    std::size_t tx_bytes_of(std::size_t data) const;
    // Discards all but the first `keep` bytes of the buffer, and what the
    // host holds.
    void clear_tx_keeping(std::size_t keep);
    bool replies_waiting() const { return telnet_ && telnet_->replies_waiting() > 0; }
    static std::int64_t now_ns();

    bool open_ = true;
    bool hung_up_ = false;
    // The last pump held bytes back for the in-flight bound: the host has
    // room, so a wait must not ask for it but sleep the pacer's time.
    bool tx_paced_ = false;
    std::int32_t line_rate_ = 0;  // bit/s, from pace_at; 0 unknown
    TxPacer pacer_;
    ByteRing<RX_BUFFER_SIZE> rx_;
    ByteRing<TX_BUFFER_SIZE> tx_;
    std::unique_ptr<TelnetCodec> telnet_;  // null on a plain line

private:
    static bool sleep_idle(void* self, const timespec& limit);

    Clock* idle_clock_ = nullptr;  // whose idle pieces sleep on the line
};

}  // namespace qtrak
