#include "port/tty_port.h"

#include <cerrno>
#include <iterator>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "port/device_lock.h"
#include "port/termios2_rate.h"
#include "host/exit.h"

namespace qtrak {

namespace {

struct StandardRate {
    std::int32_t rate;
    speed_t code;
};

// The rates that termios names. 134 is the old 134.5 bit/s rate, which DOS
// called 134.
constexpr StandardRate STANDARD_RATES[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool standard_code(std::int32_t rate, speed_t& code) {
    for (const StandardRate& r : STANDARD_RATES) {
        if (r.rate == rate) {
            code = r.code;
            return true;
        }
    }
    return false;
}

// A tty opened by path for the run. Closing gives it back with the
// termios, the rate and RTS it had, but never lowers DTR and never lets the
// close itself lower it: the caller owns the call.
class TtyPort final : public FdPort {
public:
    TtyPort(int fd, const termios& saved, bool rates_known, std::uint32_t saved_in,
            std::uint32_t saved_out, bool lines_known, int saved_lines, bool locked)
        : FdPort(fd, fd),
          fd_(fd),
          saved_(saved),
          rates_known_(rates_known),
          saved_in_(saved_in),
          saved_out_(saved_out),
          lines_known_(lines_known),
          saved_lines_(saved_lines),
          locked_(locked) {
        // The device goes back as found on every way out of the run, not
        // only through close_port.
        restore_id_ = add_restore_action([this] { restore(); });
    }
    ~TtyPort() override { close_if_open(); }

    void restore() const {
        // HUPCL stays off even if it was on: with it, our close (the last
        // one, when the caller has let go of the device) would drop DTR and
        // end the call.
        termios back = saved_;
        back.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
        tcsetattr(fd_, TCSANOW, &back);
        // A rate without a Bxxx constant does not travel in termios.
        if (rates_known_ && (saved_.c_cflag & CBAUD) == CBAUDEX) {
            set_line_rates(fd_, saved_in_, saved_out_);
        }
        // RTS goes back down if we raised it. DTR stays up: lowering it
        // would hang up the modem.
        if (lines_known_ && !(saved_lines_ & TIOCM_RTS)) {
            int rts = TIOCM_RTS;
            ioctl(fd_, TIOCMBIC, &rts);
        }
    }

protected:
    void release_line() override {
        restore();
        remove_restore_action(restore_id_);
        if (locked_) unlock_device(fd_);
        close(fd_);
    }

private:
    int fd_;
    termios saved_;
    bool rates_known_;
    std::uint32_t saved_in_;
    std::uint32_t saved_out_;
    bool lines_known_;
    int saved_lines_;
    bool locked_;
    int restore_id_ = 0;
};

}  // namespace

int make_raw_line(int fd, std::int32_t rate) {
    if (rate < 0) {
        errno = EINVAL;
        return -1;
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) return -1;

    // Turn off all fancy termios tricks, give us a raw channel: no break,
    // parity or CR/NL handling on input, no output processing, no echo, no
    // line editing and no signal characters. The protocol is binary.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                         ICRNL | INPCK | IUCLC | IMAXBEL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);

    // No software flow control: XON and XOFF are ordinary bytes of the
    // stream. use_xon_xoff can still turn it on.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);

    // 8 data bits, no parity, one stop bit, receiver on.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    t.c_cflag |= CS8 | CREAD;

    // CLOCAL on: the kernel must neither block on DCD nor hang the line up
    // under us when it drops; modem_status reads DCD and the program acts
    // on it.
    t.c_cflag |= CLOCAL;

    // HUPCL off, on purpose: the caller owns the call, so closing the port
    // must not hang it up.
    t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);

    // Hardware flow control on RTS/CTS, as the port is always opened with.
    t.c_cflag |= CRTSCTS;

    // A non-blocking read returns whatever has arrived, and EAGAIN when
    // nothing has. VMIN 0 would make an empty read return 0, which is how a
    // hang-up looks.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;

    // The rate: its Bxxx constant, or (below) the exact number.
    speed_t code = 0;
    const bool standard = rate == 0 || standard_code(rate, code);
    if (rate != 0 && standard) {
        if (cfsetispeed(&t, code) != 0 || cfsetospeed(&t, code) != 0) return -1;
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0) return -1;
    if (!standard && !set_custom_rate(fd, static_cast<std::uint32_t>(rate))) return -1;
    return 0;
}

int set_flow_control(int fd, FlowControl kind, bool on) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return -1;
    if (kind == FlowControl::xon_xoff) {
        const auto flags = static_cast<tcflag_t>(IXON | IXOFF);
        t.c_iflag = on ? (t.c_iflag | flags) : (t.c_iflag & ~flags);
    } else {
        const auto flags = static_cast<tcflag_t>(CRTSCTS);
        t.c_cflag = on ? (t.c_cflag | flags) : (t.c_cflag & ~flags);
    }
    return tcsetattr(fd, TCSANOW, &t);
}

std::unique_ptr<FdPort> open_tty_port(const std::string& path, std::int32_t rate) {
    // Non-blocking, so that the open does not wait for DCD and every read
    // and write after it answers at once.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    termios saved{};
    if (isatty(fd) != 1 || tcgetattr(fd, &saved) != 0) {
        close(fd);
        errno = ENOTTY;
        return nullptr;
    }
    // Another program on the line: refused before anything is changed on
    // it. A device that cannot be locked at all is used unlocked.
    const DeviceLock lock = lock_device(fd);
    if (lock == DeviceLock::busy) {
        close(fd);
        errno = EWOULDBLOCK;
        return nullptr;
    }
    std::uint32_t saved_in = 0;
    std::uint32_t saved_out = 0;
    const bool rates_known = get_line_rates(fd, saved_in, saved_out);
    int saved_lines = 0;
    const bool lines_known = ioctl(fd, TIOCMGET, &saved_lines) == 0;

    auto port = std::make_unique<TtyPort>(fd, saved, rates_known, saved_in, saved_out,
                                          lines_known, saved_lines, lock == DeviceLock::locked);
    if (make_raw_line(fd, rate) != 0) {
        const int err = errno;
        port.reset();  // puts the old settings back and closes
        errno = err;
        return nullptr;
    }
    // DTR and RTS up, as the UART driver opens the port. A device without
    // modem lines (a pty) refuses, and has no need of them.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &lines);
    return port;
}

}  // namespace qtrak
