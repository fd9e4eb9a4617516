// The port core shared by the host backends: a line reached through file
// descriptors (a tty, standard input and output, an inherited socket). There
// is no driver running beside the program, so every operation first "pumps":
// it reads what the descriptor holds into the receive buffer and hands queued
// output to the descriptor, both without blocking. An operation that finds
// nothing to read or no room to write waits on the descriptors (and the
// keyboard) for as long as the run's clock allows for the deadline being
// waited for, and pumps again before it answers, so that the program's
// polling waits sleep instead of spinning.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

#include "port/host_port.h"
#include "port/serial_port.h"
#include "port/telnet.h"
#include "port/tx_pacer.h"

namespace qtrak {

// A fixed ring of bytes; the buffers never grow.
template <std::size_t N>
class ByteRing {
public:
    std::size_t size() const { return count_; }
    std::size_t room() const { return N - count_; }
    bool empty() const { return count_ == 0; }
    void clear() { head_ = count_ = 0; }

    // Copies up to n bytes in; returns how many fitted.
    std::size_t put(const std::uint8_t* data, std::size_t n);
    // Copies up to n bytes out and removes them; returns how many.
    std::size_t take(std::uint8_t* out, std::size_t n);
    // The same, leaving them in place.
    std::size_t peek(std::uint8_t* out, std::size_t n) const;
    std::uint8_t front() const { return bytes_[head_]; }
    // The longest run of queued bytes that lies in one piece, and dropping
    // bytes from the front (after they went out).
    const std::uint8_t* front_run(std::size_t& n) const;
    void drop(std::size_t n);
    // The longest free run in one piece, and counting bytes written there.
    std::uint8_t* back_run(std::size_t& n);
    void added(std::size_t n) { count_ += n; }

private:
    std::array<std::uint8_t, N> bytes_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

class FdPort : public HostPort {
public:
    void use_telnet() override;
    const TelnetCodec* telnet() const { return telnet_.get(); }

    int in_fd() const override { return in_fd_; }
    int out_fd() const override { return out_fd_; }
    // What bounds the bytes handed to the kernel (none on a tty).
    const TxPacer& pacer() const { return pacer_; }
    // The line's rate in bit/s (the connect rate): on a pty, what the bytes
    // handed to the kernel are paced at, from the first byte.
    void pace_at(std::int32_t rate) override;

protected:
    // `in_fd` and `out_fd` may be the same descriptor; both must be
    // non-blocking by the first operation. Where one is a tty, its controls
    // (flow control, modem lines, output flush) are used; elsewhere they are
    // the transport's own.
    FdPort(int in_fd, int out_fd);

    // The backend's half of close_port: give the device back as it was
    // found. Called once.
    virtual void release_line() = 0;

    int do_read(std::uint8_t* data, std::uint16_t count, bool peek) override;
    int do_write(const std::uint8_t* data, std::uint16_t count) override;
    std::int32_t do_queued(Queue which) override;
    int do_clear_tx() override;
    int do_close_port() override;
    int do_flow_control(FlowControl kind, bool on) override;
    int do_set_rts(bool on) override;
    int do_modem_status() override;

    // Closes the port if the backend's destructor finds it still open.
    void close_if_open();

private:
    void pump();
    void pump_rx();
    void pump_tx();
    // Waits for input, for room to write, a key or a hang-up, at most as
    // long as the clock's sleep limit.
    // `kernel_drain`: waiting for the kernel's own queue, which no event
    // reports.
    // `gather_ns`: a block read gathering that long instead of waking for
    // every piece (see do_read).
    void wait_for_line(bool kernel_drain = false, std::int64_t gather_ns = 0);
    // Sleeps the run's idle pieces on the line while the pacer listens for
    // an answer (see TxPacer::heard), else leaves them to the clock.
    void hook_idle();
    static bool sleep_on_line(void* self, const timespec& limit);
    // What a block read's wait of `slept_ns` brought: whether the line
    // brings pieces at its rate, so that such waits may gather.
    void note_block_wait(std::int64_t slept_ns, std::size_t gained);
    // `event_hsec`: the longest sleep when every event ends it by itself.
    timespec sleep_limit(bool kernel_drain, std::int32_t event_hsec);
    void note_hang_up(int err);
    // Bytes the kernel still holds for the line; 0 when it cannot say.
    std::int32_t kernel_tx_queue();
    // The same for the pacer, which on a pipe can ask what the tx_pending
    // of the line's contract never counted.
    std::int64_t paced_queue();

    int set_flow_flags(FlowControl kind, bool on);
    std::int32_t rx_arrived_now();
    std::int32_t tx_pending_now();
    std::int32_t tx_in_flight_now();

    int in_fd_;
    int out_fd_;
    int modem_fd_;     // the tty whose modem lines are the line's, or -1
    bool in_tty_;
    bool out_tty_;
    bool open_ = true;
    bool hung_up_ = false;
    // The last read found the kernel empty / the last write found it full.
    // Until the next wait on the descriptors nothing is likely to have
    // changed, so the pump does not ask again: on a virtual machine every
    // needless system call costs as much as the work itself.
    bool rx_dry_ = false;
    bool tx_blocked_ = false;
    // The last wait's poll watched the input and saw neither bytes nor a
    // hang-up, and nothing has been read since: a carrier test now would
    // read only what the poll already said.
    bool rx_quiet_ = false;
    // The last pump held bytes back for the in-flight bound: the kernel
    // has room, so a wait must not ask for it but sleep the pacer's time.
    bool tx_paced_ = false;
    bool out_fifo_ = false;
    TxPacer pacer_;

    bool modem_lines_ = true;  // false once TIOCMGET said the device has none
    std::int32_t line_rate_ = 0;   // bit/s, from pace_at; 0 unknown
    Clock* idle_clock_ = nullptr;  // whose idle pieces sleep on the line
    bool rx_gathers_ = false;      // block reads gather the line time they miss
    std::int64_t rx_sample_ns_ = 0;
    std::size_t rx_sample_bytes_ = 0;
    int fruitless_ = 0;        // wakes in a row that moved no byte
    ByteRing<RX_BUFFER_SIZE> rx_;
    ByteRing<TX_BUFFER_SIZE> tx_;
    std::unique_ptr<TelnetCodec> telnet_;  // null on a plain line
};

template <std::size_t N>
std::size_t ByteRing<N>::put(const std::uint8_t* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n && room() > 0) {
        std::size_t run = 0;
        std::uint8_t* p = back_run(run);
        if (run > n - done) run = n - done;
        std::memcpy(p, data + done, run);
        added(run);
        done += run;
    }
    return done;
}

template <std::size_t N>
std::size_t ByteRing<N>::take(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n && !empty()) {
        std::size_t run = 0;
        const std::uint8_t* p = front_run(run);
        if (run > n - done) run = n - done;
        std::memcpy(out + done, p, run);
        drop(run);
        done += run;
    }
    return done;
}

template <std::size_t N>
std::size_t ByteRing<N>::peek(std::uint8_t* out, std::size_t n) const {
    std::size_t done = 0;
    for (std::size_t at = head_; done < n && done < count_; ++done, at = (at + 1) % N) out[done] = bytes_[at];
    return done;
}

template <std::size_t N>
const std::uint8_t* ByteRing<N>::front_run(std::size_t& n) const {
    n = head_ + count_ <= N ? count_ : N - head_;
    return bytes_.data() + head_;
}

template <std::size_t N>
void ByteRing<N>::drop(std::size_t n) {
    head_ = (head_ + n) % N;
    count_ -= n;
    if (count_ == 0) head_ = 0;  // keeps the next runs in one piece
}

template <std::size_t N>
std::uint8_t* ByteRing<N>::back_run(std::size_t& n) {
    const std::size_t tail = (head_ + count_) % N;
    n = tail >= head_ && count_ < N ? N - tail : room();
    return bytes_.data() + tail;
}

}  // namespace qtrak
