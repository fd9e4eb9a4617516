// The Windows lines: a COM port opened by name or inherited as a handle, a
// socket handle as a board passes it, a pipe or file handle, and the
// standard handles. As on POSIX there is no driver beside the program that
// fills our buffers: every operation pumps what the handle holds into the
// receive buffer and hands queued output over, without blocking where the
// handle allows it, and an operation that finds nothing to do waits on the
// handle's event, the keyboard and the stop signal for as long as the
// run's clock allows.
#include "port/host_port.h"

// winsock2.h before windows.h, which would bring the old winsock.h.
#include <winsock2.h>
#include <windows.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/console.h"
#include "host/keyboard.h"
#include "host/signals_win.h"
#include "host/wide_text.h"
#include "port/clock.h"
#include "port/buffered_port.h"
#include "port/tcp_send_queue.h"
#include "port/telnet.h"

namespace qtrak {

namespace {

// The longest sleep of a line whose every event wakes the wait itself.
constexpr std::int32_t EVENT_SLEEP_HSEC = 50;
// A pipe cannot be waited on: its input is looked at this often.
constexpr std::int32_t PIPE_LOOK_HSEC = 1;
// The most handed to a blocking pipe write at once.
constexpr DWORD PIPE_WRITE_CHUNK = 4096;
// ioctlsocket takes the request as a long; FIONBIO is built unsigned.
const long NONBLOCKING_IO = static_cast<long>(FIONBIO);

enum class Transport {
    comm,    // a serial device (overlapped, or a synchronous inherited handle)
    socket,  // Winsock, non-blocking for the run
    pipe,    // a pipe or a file: reads what PeekNamedPipe says is there
};

bool winsock_started() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// A socket cannot be purged: what it was handed still reaches the far end
// after a restart. Where Windows counts the connection's bytes its queue
// is measured; elsewhere it is modelled at the line's rate. A COM port is
// purged. A pipe is no more than a hop to whoever started the program: its
// own buffer is small (a write waits while it is full) and what lies beyond
// it is out of sight, so the line's rate would only hold back a fast relay.
TxPacer::Queue queue_of(Transport transport, bool counted) {
    if (transport != Transport::socket) return TxPacer::Queue::flushable;
    return counted ? TxPacer::Queue::visible : TxPacer::Queue::hidden;
}

bool is_socket(HANDLE h) {
    if (!winsock_started()) return false;
    int type = 0;
    int size = sizeof type;
    return getsockopt(reinterpret_cast<SOCKET>(h), SOL_SOCKET, SO_TYPE,
                      reinterpret_cast<char*>(&type), &size) == 0;
}

class WinPort final : public BufferedPort {
public:
    WinPort(Transport transport, HANDLE in, HANDLE out, bool overlapped, bool owned, int in_fd,
            int out_fd, bool tcp_counted = false, const TcpCounters& counters = {})
        : BufferedPort(queue_of(transport, tcp_counted)),
          transport_(transport),
          in_(in),
          out_(out),
          overlapped_(overlapped),
          owned_(owned),
          in_fd_(in_fd),
          out_fd_(out_fd),
          tcp_counted_(tcp_counted) {
        if (tcp_counted_) tcp_queue_.start(counters);
    }

    ~WinPort() override {
        close_if_open();
        for (HANDLE e : {read_done_, write_done_, comm_event_done_, socket_event_}) {
            if (e != nullptr) CloseHandle(e);
        }
    }

    WinPort(const WinPort&) = delete;
    WinPort& operator=(const WinPort&) = delete;

    // The serial settings the port opens with; false with errno.
    bool start_comm(std::int32_t rate);
    bool start_socket();

    int in_fd() const override { return in_fd_; }
    int out_fd() const override { return out_fd_; }

protected:
    void clear_host_tx() override {
        if (transport_ != Transport::comm) return;
        PurgeComm(out_, PURGE_TXABORT | PURGE_TXCLEAR);
        finish_write(true);
    }
    bool host_tx_clears() const override { return transport_ == Transport::comm; }

    int do_modem_status() override {
        pump();
        if (hung_up_ || !open_) return 0;
        if (transport_ == Transport::comm && modem_lines_) {
            DWORD lines = 0;
            if (GetCommModemStatus(in_, &lines)) {
                int bits = 0;
                if (lines & MS_RLSD_ON) bits |= MODEM_DCD;
                if (lines & MS_RING_ON) bits |= MODEM_RI;
                if (lines & MS_DSR_ON) bits |= MODEM_DSR;
                if (lines & MS_CTS_ON) bits |= MODEM_CTS;
                return bits;
            }
            // A device without modem lines (a pty behind wine, a virtual
            // port): the carrier is there for as long as the line is.
            modem_lines_ = false;
        }
        return MODEM_DCD;
    }

    int do_flow_control(FlowControl kind, bool on) override {
        pump();
        if (kind == FlowControl::xon_xoff) {
            if (transport_ != Transport::comm) return on ? PORT_UNSUPPORTED : 0;
            dcb_.fOutX = on;
            dcb_.fInX = on;
            dcb_.XonChar = 0x11;
            dcb_.XoffChar = 0x13;
            return apply_dcb();
        }
        if (transport_ != Transport::comm) return 0;  // a socket or pipe paces itself
        rts_cts_ = on;
        dcb_.fOutxCtsFlow = on;
        dcb_.fRtsControl = on ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
        return apply_dcb();
    }

    int do_set_rts(bool on) override {
        if (!offers_set_rts) return PORT_UNSUPPORTED;
        pump();
        if (transport_ != Transport::comm || !modem_lines_) return PORT_UNSUPPORTED;
        // Under hardware flow control the driver owns RTS: lowering it means
        // taking it from the driver, raising it gives it back.
        if (rts_cts_) {
            dcb_.fRtsControl = on ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_DISABLE;
            return apply_dcb();
        }
        if (EscapeCommFunction(out_, on ? SETRTS : CLRRTS)) return 0;
        return PORT_UNSUPPORTED;
    }

private:
    // Bytes the driver still holds for the line (a COM port's output queue
    // and a write not yet done, a socket's unsent and unacknowledged
    // bytes); 0 where it cannot say.
    std::int32_t host_tx_queue() override {
        if (!open_ || hung_up_) return 0;
        std::int32_t held = writing_ ? static_cast<std::int32_t>(write_size_) : 0;
        if (tcp_counted_) held = static_cast<std::int32_t>(std::min<std::int64_t>(paced_queue(), INT_MAX));
        if (transport_ == Transport::comm) {
            DWORD errors = 0;
            COMSTAT stat{};
            if (ClearCommError(out_, &errors, &stat) && static_cast<std::int32_t>(stat.cbOutQue) > held) {
                held = static_cast<std::int32_t>(stat.cbOutQue);
            }
        }
        return held;
    }

    std::int64_t paced_queue() override {
        TcpCounters counters;
        if (!tcp_counted_ || !open_ || hung_up_ || !read_tcp_counters(socket_number(), counters)) return 0;
        return static_cast<std::int64_t>(tcp_queue_.queued(counters));
    }

    int apply_dcb() {
        if (SetCommState(out_, &dcb_)) return 0;
        return PORT_DRIVER_ERROR;
    }

    // Reads what the handle holds, up to n bytes, without waiting: 0 when
    // there is nothing (or the line went: hung_up_ says which).
    std::size_t read_some(std::uint8_t* space, std::size_t n) override {
        const DWORD want = n > 65536 ? 65536 : static_cast<DWORD>(n);
        switch (transport_) {
            case Transport::socket: {
                const int got = recv(socket(), reinterpret_cast<char*>(space), static_cast<int>(want), 0);
                if (got > 0) return static_cast<std::size_t>(got);
                if (got == 0) {
                    note_hang_up();  // the far end closed: the carrier is gone
                } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
                    note_hang_up();
                }
                return 0;
            }
            case Transport::pipe: {
                DWORD avail = 0;
                if (GetFileType(in_) == FILE_TYPE_PIPE) {
                    if (!PeekNamedPipe(in_, nullptr, 0, nullptr, &avail, nullptr)) {
                        note_hang_up();
                        return 0;
                    }
                    if (avail == 0) return 0;
                } else if (GetFileType(in_) != FILE_TYPE_DISK) {
                    return 0;  // a console: nothing the line can read
                } else {
                    avail = want;
                }
                DWORD got = 0;
                if (!ReadFile(in_, space, avail < want ? avail : want, &got, nullptr) || got == 0) {
                    note_hang_up();
                    return 0;
                }
                return got;
            }
            case Transport::comm: {
                // Only what the driver says is there, so that no read ever
                // waits for more, whatever the driver makes of the timeouts.
                DWORD errors = 0;
                COMSTAT stat{};
                if (!ClearCommError(in_, &errors, &stat)) {
                    note_hang_up();
                    return 0;
                }
                if (stat.cbInQue == 0) return 0;
                const DWORD take = stat.cbInQue < want ? stat.cbInQue : want;
                DWORD got = 0;
                if (!overlapped_) {
                    if (!ReadFile(in_, space, take, &got, nullptr)) note_hang_up();
                    return got;
                }
                OVERLAPPED ov{};
                ov.hEvent = read_done_;
                if (!ReadFile(in_, space, take, &got, &ov)) {
                    if (GetLastError() != ERROR_IO_PENDING) {
                        note_hang_up();
                        return 0;
                    }
                    if (!GetOverlappedResult(in_, &ov, &got, TRUE)) return 0;
                }
                return got;
            }
        }
        return 0;
    }

    // A write handed over and not yet done (a COM port's overlapped write):
    // done now, or `wait` for it.
    void finish_write(bool wait) {
        if (!writing_) return;
        DWORD put = 0;
        if (GetOverlappedResult(out_, &write_ov_, &put, wait ? TRUE : FALSE)) {
            writing_ = false;
        } else if (GetLastError() != ERROR_IO_INCOMPLETE) {
            writing_ = false;  // aborted by a purge, or the device went
        }
    }

    void collect_writes() override {
        if (transport_ == Transport::comm && overlapped_) finish_write(false);
    }
    bool host_takes_more() const override { return !writing_; }

    // Hands over up to n bytes; how many the handle took.
    Handed write_some(const std::uint8_t* bytes, std::size_t n) override {
        switch (transport_) {
            case Transport::socket: {
                const int len = n > 65536 ? 65536 : static_cast<int>(n);
                const int put = send(socket(), reinterpret_cast<const char*>(bytes), len, 0);
                if (put >= 0) {
                    tcp_queue_.handed(static_cast<std::size_t>(put));
                    return {static_cast<std::size_t>(put), put < len};
                }
                if (WSAGetLastError() != WSAEWOULDBLOCK) {
                    note_hang_up();
                    return {};
                }
                return {0, true};
            }
            case Transport::pipe: {
                // A pipe write blocks until the far end has read enough; a
                // small piece keeps that short.
                const DWORD len = n > PIPE_WRITE_CHUNK ? PIPE_WRITE_CHUNK : static_cast<DWORD>(n);
                DWORD put = 0;
                if (!WriteFile(out_, bytes, len, &put, nullptr)) {
                    note_hang_up();
                    return {};
                }
                return {put, false};
            }
            case Transport::comm: {
                const DWORD room = static_cast<DWORD>(write_buffer_.size());
                const DWORD len = n > room ? room : static_cast<DWORD>(n);
                if (!overlapped_) {
                    DWORD put = 0;
                    if (!WriteFile(out_, bytes, len, &put, nullptr)) note_hang_up();
                    return {put, false};
                }
                // The bytes are the driver's from here: they leave our
                // queue, and count as queued in the driver until done.
                std::memcpy(write_buffer_.data(), bytes, len);
                write_ov_ = OVERLAPPED{};
                write_ov_.hEvent = write_done_;
                write_size_ = len;
                DWORD put = 0;
                if (WriteFile(out_, write_buffer_.data(), len, &put, &write_ov_)) return {len, false};
                if (GetLastError() == ERROR_IO_PENDING) {
                    writing_ = true;
                    return {len, false};
                }
                note_hang_up();
                return {};
            }
        }
        return {};
    }

    SOCKET socket() const { return reinterpret_cast<SOCKET>(in_); }
    std::uintptr_t socket_number() const { return reinterpret_cast<std::uintptr_t>(in_); }

    // Waits for input, for room to write (a write to finish), a key, a stop
    // signal or the clock's sleep limit.
    void wait_for_line(bool driver_drain) override {
        if (!open_) return;
        HANDLE handles[4];
        DWORD n = 0;
        bool polls = driver_drain;
        if (!hung_up_) {
            switch (transport_) {
                case Transport::socket: {
                    // Asked afresh each time, so that what is already so
                    // (bytes waiting, room) signals at once. Room only while
                    // bytes wait to go, input only while there is room for
                    // it: either would otherwise wake the wait for nothing.
                    // Held back by the pacer, the socket has room: asking
                    // for it would wake at once.
                    const bool want_out = !tx_paced_ && (!tx_.empty() || replies_waiting());
                    const long events = FD_CLOSE | (rx_.room() > 0 ? FD_READ : 0) |
                                        (want_out ? FD_WRITE : 0);
                    WSAEventSelect(socket(), socket_event_, events);
                    handles[n++] = socket_event_;
                    break;
                }
                case Transport::comm:
                    if (writing_) handles[n++] = write_done_;
                    if (overlapped_ && rx_.room() > 0) {
                        const CommEvent armed = arm_comm_event();
                        if (armed == CommEvent::ready) {  // bytes came since the pump
                            pump();
                            return;
                        }
                        if (armed == CommEvent::waiting) handles[n++] = comm_event_done_;
                        if (armed == CommEvent::none) polls = true;
                    } else if (!overlapped_) {
                        polls = true;
                    }
                    if (modem_lines_) polls = true;
                    break;
                case Transport::pipe:
                    polls = true;
                    break;
            }
        }
        Keyboard* keyboard = wait_keyboard();
        const int key_fd = keyboard ? keyboard->wait_fd() : -1;
        const DWORD key_index = n;
        if (key_fd >= 0) handles[n++] = reinterpret_cast<HANDLE>(_get_osfhandle(key_fd));
        if (void* stop = stop_event()) handles[n++] = stop;

        DWORD ms = 10;
        if (Clock* clock = wait_clock()) {
            std::int32_t deadline = 0;
            const std::int32_t longest =
                transport_ == Transport::pipe ? PIPE_LOOK_HSEC
                : (polls || !clock->watched(deadline)) ? MAX_SLEEP_HSEC
                                                       : EVENT_SLEEP_HSEC;
            const timespec limit = clock->sleep_limit(longest);
            const std::int64_t ns = std::int64_t{limit.tv_sec} * 1'000'000'000 + limit.tv_nsec;
            ms = static_cast<DWORD>((ns + 999'999) / 1'000'000);
            clock->before_sleep();
        }
        if (tx_paced_ && !tx_.empty()) {
            // Until the pacer lets more go.
            const auto paced_ms = static_cast<DWORD>((pacer_.wait_ns(now_ns()) + 999'999) / 1'000'000);
            if (paced_ms < ms) ms = paced_ms;
        }
        const DWORD woke = n > 0 ? WaitForMultipleObjects(n, handles, FALSE, ms) : (Sleep(ms), WAIT_TIMEOUT);
        if (transport_ == Transport::socket && !hung_up_) {
            WSANETWORKEVENTS events{};
            WSAEnumNetworkEvents(socket(), socket_event_, &events);  // resets the event
        }
        if (key_fd >= 0 && woke == WAIT_OBJECT_0 + key_index) keyboard->wait_fd_ready();
        pump();
    }

    // While an answer may still tell the pacer how fast the line is, a
    // pause of the run sleeps on the socket, so that the answer is timed
    // when it comes rather than when the pause ends.
    bool sleep_on_line(const timespec& limit) override {
        if (transport_ != Transport::socket || !open_ || hung_up_ || rx_.room() == 0) return false;
        const std::int64_t ns = std::int64_t{limit.tv_sec} * 1'000'000'000 + limit.tv_nsec;
        WSAEventSelect(socket(), socket_event_, FD_READ | FD_CLOSE);
        const DWORD woke = WaitForSingleObject(socket_event_, static_cast<DWORD>((ns + 999'999) / 1'000'000));
        WSANETWORKEVENTS events{};
        WSAEnumNetworkEvents(socket(), socket_event_, &events);  // resets the event
        if (woke == WAIT_OBJECT_0) pump_rx();
        hook_idle();
        return true;
    }

    enum class CommEvent { waiting, ready, none };

    // Starts (or keeps) an overlapped WaitCommEvent for received bytes:
    // waiting on comm_event_done_, ready (an event is there now), or none
    // when the driver will not have one.
    CommEvent arm_comm_event() {
        if (comm_event_broken_) return CommEvent::none;
        if (comm_event_armed_) {
            DWORD unused = 0;
            if (!GetOverlappedResult(in_, &comm_ov_, &unused, FALSE) &&
                GetLastError() == ERROR_IO_INCOMPLETE) {
                return CommEvent::waiting;
            }
            comm_event_armed_ = false;  // it fired; the pump has read what came
        }
        comm_ov_ = OVERLAPPED{};
        comm_ov_.hEvent = comm_event_done_;
        ResetEvent(comm_event_done_);
        if (WaitCommEvent(in_, &comm_mask_, &comm_ov_)) return CommEvent::ready;
        if (GetLastError() == ERROR_IO_PENDING) {
            comm_event_armed_ = true;
            return CommEvent::waiting;
        }
        comm_event_broken_ = true;
        return CommEvent::none;
    }

    void release_line() override {
        if (transport_ == Transport::comm) {
            if (comm_event_armed_) {
                SetCommMask(in_, 0);  // ends the pending WaitCommEvent
                DWORD unused = 0;
                GetOverlappedResult(in_, &comm_ov_, &unused, TRUE);
                comm_event_armed_ = false;
            }
            finish_write(true);
            if (have_saved_) {
                // The settings as found, but DTR stays raised: the call is
                // the caller's, and a dropped DTR would hang it up.
                DCB back = saved_dcb_;
                back.fDtrControl = DTR_CONTROL_ENABLE;
                SetCommState(out_, &back);
                SetCommTimeouts(out_, &saved_timeouts_);
            }
        } else if (transport_ == Transport::socket) {
            // The board's socket goes back blocking, as boards hand it over.
            WSAEventSelect(socket(), nullptr, 0);
            u_long blocking = 0;
            ioctlsocket(socket(), NONBLOCKING_IO, &blocking);
        }
        if (owned_) CloseHandle(in_);
    }

    Transport transport_;
    HANDLE in_;
    HANDLE out_;
    bool overlapped_;
    bool owned_;
    int in_fd_;
    int out_fd_;
    bool modem_lines_ = true;
    bool rts_cts_ = false;

    DCB dcb_{};
    DCB saved_dcb_{};
    COMMTIMEOUTS saved_timeouts_{};
    bool have_saved_ = false;

    HANDLE read_done_ = nullptr;
    HANDLE write_done_ = nullptr;
    HANDLE comm_event_done_ = nullptr;
    HANDLE socket_event_ = nullptr;
    OVERLAPPED write_ov_{};
    OVERLAPPED comm_ov_{};
    DWORD comm_mask_ = 0;
    bool comm_event_armed_ = false;
    bool comm_event_broken_ = false;
    bool writing_ = false;
    std::size_t write_size_ = 0;
    std::array<std::uint8_t, 4096> write_buffer_{};
    // The socket's queue from the connection's counters, where Windows
    // keeps them.
    bool tcp_counted_ = false;
    TcpSendQueue tcp_queue_;
};

bool WinPort::start_comm(std::int32_t rate) {
    dcb_.DCBlength = sizeof dcb_;
    if (!GetCommState(out_, &dcb_) || !GetCommTimeouts(out_, &saved_timeouts_)) {
        errno = ENOTTY;
        return false;
    }
    saved_dcb_ = dcb_;
    have_saved_ = true;
    SetupComm(out_, RX_BUFFER_SIZE, TX_BUFFER_SIZE);
    // 8N1 at the rate, binary, DTR and RTS raised, no flow control yet (the
    // open turns RTS/CTS on), no error aborts.
    if (rate > 0) dcb_.BaudRate = static_cast<DWORD>(rate);
    dcb_.fBinary = TRUE;
    dcb_.fParity = FALSE;
    dcb_.ByteSize = 8;
    dcb_.Parity = NOPARITY;
    dcb_.StopBits = ONESTOPBIT;
    dcb_.fOutxCtsFlow = FALSE;
    dcb_.fOutxDsrFlow = FALSE;
    dcb_.fDsrSensitivity = FALSE;
    dcb_.fDtrControl = DTR_CONTROL_ENABLE;
    dcb_.fRtsControl = RTS_CONTROL_ENABLE;
    dcb_.fOutX = FALSE;
    dcb_.fInX = FALSE;
    dcb_.fErrorChar = FALSE;
    dcb_.fNull = FALSE;
    dcb_.fAbortOnError = FALSE;
    if (!SetCommState(out_, &dcb_)) {
        errno = EINVAL;
        return false;
    }
    // Every read returns at once with what is there; writes never time out.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    SetCommTimeouts(out_, &timeouts);
    SetCommMask(in_, EV_RXCHAR | EV_RLSD | EV_ERR);
    PurgeComm(in_, PURGE_RXCLEAR | PURGE_TXCLEAR);
    read_done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    write_done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    comm_event_done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return read_done_ && write_done_ && comm_event_done_;
}

bool WinPort::start_socket() {
    socket_event_ = WSACreateEvent();
    u_long nonblocking = 1;
    if (socket_event_ == WSA_INVALID_EVENT || ioctlsocket(socket(), NONBLOCKING_IO, &nonblocking) != 0) {
        errno = EBADF;
        return false;
    }
    return true;
}

// "COM1" and "\\.\COM10" open as such; COM10 and up only by the second
// name, which every COM port has.
std::wstring device_name(const std::string& path) {
    const bool bare = path.size() > 3 && (path[0] == 'C' || path[0] == 'c') &&
                      (path[1] == 'O' || path[1] == 'o') && (path[2] == 'M' || path[2] == 'm') &&
                      path.find_first_not_of("0123456789", 3) == std::string::npos;
    return wide_path(bare ? "\\\\.\\" + path : path);
}

std::unique_ptr<WinPort> open_comm(const std::string& path, std::int32_t rate) {
    // Not shared: two programs on one COM port is what the lock prevents
    // on POSIX, and Windows refuses the second open by itself.
    const HANDLE h = CreateFileW(device_name(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        errno = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ? EWOULDBLOCK
                                                                               : errno_from_win(err);
        return nullptr;
    }
    auto port = std::make_unique<WinPort>(Transport::comm, h, h, true, true, -1, -1);
    if (!port->start_comm(rate)) return nullptr;
    return port;
}

std::unique_ptr<WinPort> open_handle(HANDLE h, int in_fd, int out_fd, HANDLE out) {
    if (is_socket(h)) {
        // The connection's counters as the port takes it over.
        TcpCounters counters;
        const bool counted = read_tcp_counters(reinterpret_cast<std::uintptr_t>(h), counters);
        auto port = std::make_unique<WinPort>(Transport::socket, h, h, false, false, in_fd, out_fd, counted,
                                              counters);
        if (!port->start_socket()) return nullptr;
        return port;
    }
    DCB probe{};
    probe.DCBlength = sizeof probe;
    if (h == out && GetFileType(h) == FILE_TYPE_CHAR && GetCommState(h, &probe)) {
        // An inherited COM port handle: synchronous, made to return at once.
        auto port = std::make_unique<WinPort>(Transport::comm, h, h, false, false, in_fd, out_fd);
        if (!port->start_comm(0)) return nullptr;
        return port;
    }
    return std::make_unique<WinPort>(Transport::pipe, h, out, false, false, in_fd, out_fd);
}

}  // namespace

std::unique_ptr<HostPort> open_host_line(const LineAddress& address, std::int32_t rate) {
    switch (address.kind) {
        case LineKind::tty: return open_comm(address.path, rate);
        case LineKind::stdio: {
            const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
            const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
            if (in == nullptr || in == INVALID_HANDLE_VALUE || out == nullptr ||
                out == INVALID_HANDLE_VALUE) {
                errno = EBADF;
                return nullptr;
            }
            return open_handle(in, STDIN_FD, STDOUT_FD, out);
        }
        case LineKind::fd: {
            // The number is a handle value, as boards pass a socket.
            const auto h = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(address.fd));
            DWORD flags = 0;
            if (!is_socket(h) && !GetHandleInformation(h, &flags)) {
                errno = EBADF;
                return nullptr;
            }
            return open_handle(h, -1, -1, h);
        }
    }
    return nullptr;
}

std::string default_com_device(int com_number) { return "COM" + std::to_string(com_number); }

}  // namespace qtrak
