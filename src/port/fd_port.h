// The port of a line reached through file descriptors (a tty, standard
// input and output, an inherited socket): the buffered core's reads, writes
// and waits on the descriptors, with ppoll.
#pragma once

#include <cstdint>
#include <ctime>

#include "port/buffered_port.h"

namespace qtrak {

class FdPort : public BufferedPort {
public:
    int in_fd() const override { return in_fd_; }
    int out_fd() const override { return out_fd_; }
    // Block reads sleep the line time of what they miss (see wait_for_input).
    bool rx_gathers() const { return rx_gathers_; }

protected:
    // `in_fd` and `out_fd` may be the same descriptor; both must be
    // non-blocking by the first operation. Where one is a tty, its controls
    // (flow control, modem lines, output flush) are used; elsewhere they are
    // the transport's own.
    FdPort(int in_fd, int out_fd);

    int do_flow_control(FlowControl kind, bool on) override;
    int do_set_rts(bool on) override;
    int do_modem_status() override;

private:
    std::size_t read_some(std::uint8_t* space, std::size_t n) override;
    Handed write_some(const std::uint8_t* bytes, std::size_t n) override;
    bool host_takes_more() const override { return !tx_blocked_; }
    void wait_for_line(bool kernel_drain) override { wait_on_line(kernel_drain, 0); }
    void wait_for_input(std::uint16_t count, bool peek) override;
    // Bytes the kernel still holds for the line; 0 when it cannot say.
    std::int32_t host_tx_queue() override;
    // The same for the pacer, which on a pipe can ask what the tx_pending
    // of the line's contract never counted.
    std::int64_t paced_queue() override;
    void clear_host_tx() override;
    bool host_tx_clears() const override { return out_tty_; }
    std::int32_t rx_arrived_now() override;
    void look_afresh() override { rx_dry_ = false; }
    bool sleep_on_line(const timespec& limit) override;

    // Waits for input, for room to write, a key or a hang-up, at most as
    // long as the clock's sleep limit.
    // `kernel_drain`: waiting for the kernel's own queue, which no event
    // reports.
    // `gather_ns`: a block read gathering that long instead of waking for
    // every piece (see wait_for_input).
    void wait_on_line(bool kernel_drain, std::int64_t gather_ns);
    // What a block read's wait of `slept_ns` brought: whether the line
    // brings pieces at its rate, so that such waits may gather.
    void note_block_wait(std::int64_t slept_ns, std::size_t gained);
    // `event_hsec`: the longest sleep when every event ends it by itself.
    timespec sleep_limit(bool kernel_drain, std::int32_t event_hsec);

    int set_flow_flags(FlowControl kind, bool on);

    int in_fd_;
    int out_fd_;
    int modem_fd_;     // the tty whose modem lines are the line's, or -1
    bool in_tty_;
    bool out_tty_;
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
    bool out_fifo_ = false;

    bool modem_lines_ = true;  // false once TIOCMGET said the device has none
    bool rx_gathers_ = false;      // block reads gather the line time they miss
    std::int64_t rx_sample_ns_ = 0;
    std::size_t rx_sample_bytes_ = 0;
    int fruitless_ = 0;        // wakes in a row that moved no byte
};

}  // namespace qtrak
