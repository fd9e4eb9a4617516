#include "port/fd_port.h"

#include <cerrno>
#include <ctime>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "host/keyboard.h"
#include "port/clock.h"
#include "port/line_time.h"
#include "port/tty_port.h"

namespace qtrak {

namespace {

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// The longest sleep of a line whose every event wakes the wait itself; an
// abort signal that lands just before a sleep is seen within this long.
constexpr std::int32_t EVENT_SLEEP_HSEC = 50;
// The same for a sleep until the in-flight bound lets more bytes go: as
// long as the pacer's longest top-up interval, so that a clean line wakes
// once per top-up.
constexpr std::int32_t PACED_SLEEP_HSEC = 100;

// A block read at a known rate (see do_read): one that asks for at
// least this much, while nothing waits, sleeps the line time of half what
// it misses, up to this much (less than a pty holds on its way in, so the
// line never stands still for it)...
constexpr std::size_t GATHER_MIN_BYTES = 256;
constexpr std::size_t GATHER_MAX_BYTES = 4096;
// ...once the pieces it woke for came at no more than this share of the
// rate, over this much waiting; and wakes for every piece again when a
// sleep finds more than half as much again as the rate brings, and this.
// Half the line time: a read brings no more than a pty holds, so only a
// sleep shorter than the line time of that shows a faster line.
constexpr double GATHER_RATE_SHARE = 1.25;
constexpr std::int64_t GATHER_SAMPLE_NS = 500'000'000;
constexpr double GATHER_SLACK_BYTES = 512;

// The first pause after a wake that moved nothing.
constexpr std::int64_t FRUITLESS_PAUSE_NS = 200'000;

// Linux's pty majors: the Unix 98 slaves and masters, and the old BSD
// pairs. A pty is a tty whose output flush reaches only part of what it
// holds: the far end's line discipline and reader keep the rest.
bool is_pty(const struct stat& st) {
    const unsigned m = major(st.st_rdev);
    return (m >= 136 && m <= 143) || (m >= 128 && m <= 135) || m == 2 || m == 3 ||
           (m == 5 && minor(st.st_rdev) == 2);
}

// Which queue stands between the port and the line on `fd`, as far as
// clear_tx is concerned.
TxPacer::Queue queue_of(int fd, bool tty) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return TxPacer::Queue::flushable;
    if (S_ISCHR(st.st_mode) && tty) {
        return is_pty(st) ? TxPacer::Queue::hidden : TxPacer::Queue::flushable;
    }
    if (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode)) return TxPacer::Queue::visible;
    return TxPacer::Queue::flushable;
}


}  // namespace

FdPort::FdPort(int in_fd, int out_fd)
    : BufferedPort(queue_of(out_fd, isatty(out_fd) == 1)),
      in_fd_(in_fd),
      out_fd_(out_fd),
      modem_fd_(-1),
      in_tty_(isatty(in_fd) == 1),
      out_tty_(isatty(out_fd) == 1) {
    struct stat st {};
    out_fifo_ = fstat(out_fd, &st) == 0 && S_ISFIFO(st.st_mode);
    // The modem lines belong to the line's receiving side when it is a tty.
    if (in_tty_) {
        modem_fd_ = in_fd_;
    } else if (out_tty_) {
        modem_fd_ = out_fd_;
    }
}

std::size_t FdPort::read_some(std::uint8_t* space, std::size_t n) {
    while (!rx_dry_) {
        const ssize_t got = read(in_fd_, space, n);
        rx_quiet_ = false;
        if (got > 0) {
            if (static_cast<std::size_t>(got) < n) rx_dry_ = true;  // the kernel is empty
            return static_cast<std::size_t>(got);
        }
        if (got == 0) {
            // End of file: the far end hung up (a tty reads 0 after a
            // hang-up; a raw tty with VMIN 1 never reads 0 otherwise).
            note_hang_up();
            return 0;
        }
        if (errno == EINTR) continue;
        if (would_block(errno)) {
            rx_dry_ = true;
        } else {
            // EIO after a hang-up, or a device that went away: a line that
            // cannot be read is gone.
            note_hang_up();
        }
        return 0;
    }
    return 0;
}

BufferedPort::Handed FdPort::write_some(const std::uint8_t* bytes, std::size_t n) {
    for (;;) {
        const ssize_t put = write(out_fd_, bytes, n);
        if (put > 0) {
            const auto sent = static_cast<std::size_t>(put);
            if (sent < n) tx_blocked_ = true;  // the kernel is full
            return {sent, sent < n};
        }
        if (put == 0 || (put < 0 && would_block(errno))) {
            tx_blocked_ = true;
            return {0, true};
        }
        if (errno == EINTR) continue;
        // EPIPE or ECONNRESET from a peer that left, EIO from a hung-up
        // tty.
        note_hang_up();
        return {0, false};
    }
}

bool FdPort::sleep_on_line(const timespec& limit) {
    if (!open_ || hung_up_ || rx_.room() == 0) return false;
    pollfd fd{in_fd_, POLLIN, 0};
    const int ready = ppoll(&fd, 1, &limit, nullptr);
    if (ready <= 0) return true;
    const std::size_t before = rx_.size();
    rx_dry_ = false;
    pump_rx();
    hook_idle();
    // Ready but nothing to take (an error the read does not show yet):
    // sleep out the piece rather than spin.
    if (rx_.size() == before && !hung_up_) nanosleep(&limit, nullptr);
    return true;
}

void FdPort::wait_on_line(bool kernel_drain, std::int64_t gather_ns) {
    const bool want_in = open_ && !hung_up_ && rx_.room() > 0;
    // Gathering, the input is watched for a hang-up only: the bytes that
    // come meanwhile are part of what the caller waits for.
    const bool gather = gather_ns > 0;
    // Room to write matters only for bytes still in our own buffer; bytes
    // already in the kernel's queue leave without our help.
    // Held back by the in-flight bound, the kernel has room: asking for it
    // would wake at once. The pacer says how long to sleep instead.
    const bool want_out = open_ && !hung_up_ && !tx_paced_ &&
                          (!tx_.empty() || (telnet_ && telnet_->replies_waiting() > 0));
    pollfd fds[3] = {};
    nfds_t n = 0;
    if (want_in) fds[n++] = {in_fd_, static_cast<short>(gather ? 0 : POLLIN), 0};
    if (want_out) {
        if (n == 1 && in_fd_ == out_fd_) {
            fds[0].events |= POLLOUT;
        } else {
            fds[n++] = {out_fd_, POLLOUT, 0};
        }
    }
    const nfds_t line_fds = n;
    // A key ends the wait too: the loop around it looks at the keyboard.
    Keyboard* keyboard = wait_keyboard();
    if (const int key_fd = keyboard ? keyboard->wait_fd() : -1; key_fd >= 0) {
        fds[n++] = {key_fd, POLLIN, 0};
    }
    const bool paced_wait = tx_paced_ && !tx_.empty();
    timespec limit = sleep_limit(kernel_drain, paced_wait ? PACED_SLEEP_HSEC : EVENT_SLEEP_HSEC);
    if (paced_wait) {
        const std::int64_t paced_ns = pacer_.wait_ns(now_ns());
        const std::int64_t limit_ns = std::int64_t{limit.tv_sec} * 1'000'000'000 + limit.tv_nsec;
        if (paced_ns < limit_ns) {
            limit = timespec{static_cast<time_t>(paced_ns / 1'000'000'000),
                             static_cast<long>(paced_ns % 1'000'000'000)};
        }
    }
    if (gather) {
        const std::int64_t limit_ns = std::int64_t{limit.tv_sec} * 1'000'000'000 + limit.tv_nsec;
        if (gather_ns < limit_ns) {
            limit = timespec{static_cast<time_t>(gather_ns / 1'000'000'000),
                             static_cast<long>(gather_ns % 1'000'000'000)};
        }
    }
    if (Clock* clock = wait_clock()) clock->before_sleep();
    rx_quiet_ = false;
    const int ready = ppoll(n ? fds : nullptr, n, &limit, nullptr);
    // Time has passed: the kernel may have news either way. Only an input
    // the poll watched and found with nothing (no byte, no hang-up) is
    // known to be as the last look left it.
    const bool in_quiet = want_in && !gather && ready >= 0 &&
                          (ready == 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0);
    rx_dry_ = in_quiet;
    rx_quiet_ = in_quiet;
    tx_blocked_ = false;
    if (ready <= 0) {
        // A signal: look again before answering. A gathering sleep ends on
        // its time, and what it gathered is what it waited for.
        if (ready < 0 || gather) pump();
        return;
    }
    for (nfds_t i = 0; i < line_fds; ++i) {
        if (fds[i].revents & POLLNVAL) note_hang_up();
    }
    const bool key = n > line_fds && (fds[line_fds].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (key) keyboard->wait_fd_ready();
    const std::size_t rx_before = rx_.size();
    const std::size_t tx_before = tx_.size();
    const bool hung_before = hung_up_;
    pump();
    // A descriptor that reports ready but yields nothing (an error or a
    // hang-up the reads do not show yet, a pty that has room by poll's count
    // but not by write's) must not turn the wait into a spin. The pause
    // starts short, since the next try may well go through, and doubles up
    // to the sleep limit while the tries keep yielding nothing.
    if (!key && rx_.size() == rx_before && tx_.size() == tx_before && hung_up_ == hung_before) {
        const timespec limit_now = sleep_limit(kernel_drain, EVENT_SLEEP_HSEC);
        const std::int64_t limit_ns = std::int64_t{limit_now.tv_sec} * 1'000'000'000 + limit_now.tv_nsec;
        std::int64_t pause_ns = FRUITLESS_PAUSE_NS << (fruitless_ < 16 ? fruitless_ : 16);
        if (pause_ns > limit_ns) pause_ns = limit_ns;
        ++fruitless_;
        const timespec pause{static_cast<time_t>(pause_ns / 1'000'000'000),
                             static_cast<long>(pause_ns % 1'000'000'000)};
        nanosleep(&pause, nullptr);
    } else {
        fruitless_ = 0;
    }
}

timespec FdPort::sleep_limit(bool kernel_drain, std::int32_t event_hsec) {
    // A line without modem lines to poll has nothing that only a look at
    // the clock could see but the deadline its caller watches: the
    // descriptors, a hang-up and a key each end the sleep themselves, so it
    // may be long. A caller that watches no deadline, and a kernel queue
    // draining on its own (which wakes nobody), are looked at as often as
    // ever.
    if (Clock* clock = wait_clock()) {
        std::int32_t deadline = 0;
        const bool polls = kernel_drain || (modem_fd_ >= 0 && modem_lines_) || !clock->watched(deadline);
        return clock->sleep_limit(polls ? MAX_SLEEP_HSEC : event_hsec);
    }
    // No clock to ask: look again at the next hundredth.
    return timespec{0, 10'000'000};
}

std::int32_t FdPort::host_tx_queue() {
    if (!open_ || hung_up_) return 0;
    // TIOCOUTQ on a tty, SIOCOUTQ (the same request) on a socket; a pipe
    // cannot say, and then only our own buffer counts.
    int queued = 0;
    if (ioctl(out_fd_, TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return queued;
}

std::int64_t FdPort::paced_queue() {
    if (!open_ || hung_up_) return 0;
    int queued = 0;
    // A pipe counts what is unread in it on either end.
    if (ioctl(out_fd_, out_fifo_ ? FIONREAD : TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return queued;
}

void FdPort::wait_for_input(std::uint16_t count, bool peek) {
    // A block on a line at a known rate: waking for every piece the line
    // brings (a UART's or a relay's every few milliseconds) costs far more
    // than the bytes; the caller can do nothing with part of a block, so
    // the wait may gather half the line time of what it misses.
    const bool block = !peek && line_rate_ > 0 && count >= GATHER_MIN_BYTES;
    const std::int64_t start = block ? now_ns() : 0;
    if (block && rx_gathers_) {
        const std::size_t missing = count < GATHER_MAX_BYTES ? count : GATHER_MAX_BYTES;
        wait_on_line(false, line_time_ns(static_cast<std::int64_t>(missing / 2), line_rate_));
    } else {
        wait_on_line(false, 0);
    }
    if (block) note_block_wait(now_ns() - start, rx_.size());
}

void FdPort::note_block_wait(std::int64_t slept_ns, std::size_t gained) {
    if (slept_ns <= 0) return;
    const double byte_rate = static_cast<double>(line_rate_) / static_cast<double>(LINE_BITS_PER_BYTE);
    const double brought = byte_rate * static_cast<double>(slept_ns) / 1e9;
    if (rx_gathers_) {
        // Far more than the rate brings: the line is faster than it says.
        if (static_cast<double>(gained) > 1.5 * brought + GATHER_SLACK_BYTES) rx_gathers_ = false;
        return;
    }
    if (gained == 0) return;  // a stall or a hang-up says nothing of the rate
    rx_sample_ns_ += slept_ns;
    rx_sample_bytes_ += gained;
    if (rx_sample_ns_ < GATHER_SAMPLE_NS) return;
    const double measured = static_cast<double>(rx_sample_bytes_) * 1e9 / static_cast<double>(rx_sample_ns_);
    rx_gathers_ = measured <= GATHER_RATE_SHARE * byte_rate;
    rx_sample_ns_ = 0;
    rx_sample_bytes_ = 0;
}

std::int32_t FdPort::rx_arrived_now() {
    const std::int32_t ready = BufferedPort::do_queued(Queue::rx_ready);
    if (!open_ || hung_up_) return ready;
    // What the kernel holds beyond the buffer (on telnet, commands counted
    // too). A device that cannot say counts as holding a buffer's worth.
    int queued = 0;
    if (ioctl(in_fd_, FIONREAD, &queued) != 0 || queued < 0) queued = RX_BUFFER_SIZE;
    const std::int64_t all = std::int64_t{ready} + queued;
    return all > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(all);
}

void FdPort::clear_host_tx() {
    if (out_tty_) tcflush(out_fd_, TCOFLUSH);
}

int FdPort::do_modem_status() {
    // A hang-up shows only as a failed read, so the carrier test always
    // reads, whatever the last read found; unless the poll that ended the
    // last wait already looked and saw no hang-up, and nothing came since.
    if (!rx_quiet_) rx_dry_ = false;
    pump();
    if (hung_up_ || !open_) return 0;
    if (modem_fd_ >= 0 && modem_lines_) {
        int lines = 0;
        if (ioctl(modem_fd_, TIOCMGET, &lines) == 0) {
            int bits = 0;
            if (lines & TIOCM_CAR) bits |= MODEM_DCD;
            if (lines & TIOCM_RNG) bits |= MODEM_RI;
            if (lines & TIOCM_DSR) bits |= MODEM_DSR;
            if (lines & TIOCM_CTS) bits |= MODEM_CTS;
            return bits;
        }
        if (errno == EIO) {
            note_hang_up();  // the tty was hung up
            return 0;
        }
        // A device without modem lines (a pty): the carrier is there for as
        // long as the line is.
        modem_lines_ = false;
    }
    return MODEM_DCD;
}

int FdPort::set_flow_flags(FlowControl kind, bool on) {
    if (!in_tty_ && !out_tty_) {
        // A socket or a pipe paces itself; software flow control cannot be
        // had on it.
        return (kind == FlowControl::xon_xoff && on) ? PORT_UNSUPPORTED : 0;
    }
    if (in_tty_ && set_flow_control(in_fd_, kind, on) != 0) {
        return PORT_DRIVER_ERROR;
    }
    if (out_tty_ && out_fd_ != in_fd_ && set_flow_control(out_fd_, kind, on) != 0) {
        return PORT_DRIVER_ERROR;
    }
    return 0;
}

int FdPort::do_flow_control(FlowControl kind, bool on) {
    pump();
    return set_flow_flags(kind, on);
}

int FdPort::do_set_rts(bool on) {
    if (!offers_set_rts) return PORT_UNSUPPORTED;
    pump();
    if (modem_fd_ < 0 || !modem_lines_) return PORT_UNSUPPORTED;
    int rts = TIOCM_RTS;
    if (ioctl(modem_fd_, on ? TIOCMBIS : TIOCMBIC, &rts) == 0) return 0;
    if (errno == ENOTTY || errno == EINVAL) return PORT_UNSUPPORTED;  // no modem lines
    return PORT_DRIVER_ERROR;
}

}  // namespace qtrak
