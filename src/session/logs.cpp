#include "session/logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "host/screen.h"
#include "port/clock.h"
#include "port/serial_port.h"
#include "protocol/timeouts.h"
#include "session/exit.h"
#include "session/program.h"

namespace qtrak {

namespace {

// Text files of the board are written as DOS text files.
constexpr const char* LINE_END = "\r\n";

// One descriptor, closed on every way out of the scope.
class LogFd {
public:
    LogFd(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0666)) {}
    ~LogFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    LogFd(const LogFd&) = delete;
    LogFd& operator=(const LogFd&) = delete;

    // The whole text in one write: with O_APPEND the nodes of a board that
    // share one transfer log cannot interleave inside a line. Failures are
    // dropped; a log must never stop or disturb the session.
    void write_all(const std::string& text) {
        if (fd_ < 0) return;
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
};

void append_text(const std::string& path, const std::string& text) {
    LogFd(path, O_WRONLY | O_CREAT | O_APPEND).write_all(text);
}

void replace_text(const std::string& path, const std::string& text) {
    LogFd(path, O_WRONLY | O_CREAT | O_TRUNC).write_all(text);
}

void write_cps_log(const Session& s) {
    const std::int32_t average = s.cps_total / s.files_done;
    replace_text(s.board_dir + "CPS" + std::to_string(s.node) + ".LOG",
                 std::to_string(average));
}

// Waits while queued output is still leaving and the carrier holds. Besides
// the carrier, the wait ends when no byte has left the port for
// DRAIN_STALL_HSEC: a line without modem lines reports carrier for good, and
// a far end that stopped reading would otherwise hold the node for ever.
void drain_output(SerialPort& port) {
    std::int32_t deadline = now_hsec(DRAIN_STALL_HSEC);
    std::int32_t previous = -1;
    for (;;) {
        const std::int32_t pending = port.tx_pending();
        if (pending <= 0) return;
        if (!carrier_present()) return;
        if (previous >= 0 && pending < previous) deadline = now_hsec(DRAIN_STALL_HSEC);
        previous = pending;
        if (deadline_passed(deadline)) return;
    }
}

}  // namespace

std::string transfer_log_line(char direction, const std::string& file, std::int32_t bytes,
                              std::int32_t cps) {
    constexpr const char* format = "%c %-12s %-8ld Bytes at %-5ld CPS";
    const int size = std::snprintf(nullptr, 0, format, direction, file.c_str(),
                                   static_cast<long>(bytes), static_cast<long>(cps));
    if (size < 0) return std::string();
    std::string line(static_cast<std::size_t>(size), '\0');
    std::snprintf(line.data(), line.size() + 1, format, direction, file.c_str(),
                  static_cast<long>(bytes), static_cast<long>(cps));
    return line + LINE_END;
}

void log_transfer(std::int32_t bytes, std::int32_t start_hsec, std::int32_t end_hsec) {
    Session& s = session();
    // Bridged across the weekly wrap; a clock set back during the transfer
    // still gives a negative span, which counts as no time at all.
    std::int32_t elapsed = elapsed_hsec(start_hsec, end_hsec);
    if (elapsed < 0) elapsed = 0;
    std::int32_t seconds = elapsed / 100;
    if (seconds == 0) seconds = 1;
    const std::int32_t cps = bytes / seconds;

    show(" %ld CPS\n", static_cast<long>(cps));
    s.cps_total += cps;
    s.files_done = static_cast<std::int16_t>(s.files_done + 1);

    if (!s.log_path.empty() && !s.current_file.empty()) {
        append_text(s.log_path,
                    transfer_log_line(s.sending == 1 ? 'S' : 'R', s.current_file, bytes, cps));
    }
}

void log_sent_file(const std::string& name) {
    const Session& s = session();
    if (!s.tran_log_path.empty()) append_text(s.tran_log_path, name + LINE_END);
}

void end_session() {
    const Session& s = session();
    if (s.node != -1 && s.files_done != 0) write_cps_log(s);

    if (SerialPort* port = current_port()) drain_output(*port);
    pause_hsec(CLOSE_PAUSE_HSEC);
    close_current_port();

    Screen& out = screen();
    out.clear_window();
    if (out.detect_adapter()) {
        out.set_cursor_shape(11, 12);  // the normal underline of a monochrome adapter
    } else {
        out.set_cursor_shape(6, 7);    // and of a colour one
    }
    exit_program(s.error_level);
}

}  // namespace qtrak
