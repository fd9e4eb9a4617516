#include "session/logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "host/screen.h"
#include "port/line.h"
#include "port/line_time.h"
#include "protocol/timeouts.h"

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

void log_transfer(Run& run, std::int32_t bytes, std::int32_t start_hsec, std::int32_t end_hsec) {
    Session& s = run.session;
    // Bridged across the weekly wrap; a clock set back during the transfer
    // still gives a negative span, which counts as no time at all.
    std::int32_t elapsed = elapsed_hsec(start_hsec, end_hsec);
    if (elapsed < 0) elapsed = 0;
    std::int32_t seconds = elapsed / 100;
    if (seconds == 0) seconds = 1;
    const std::int32_t cps = bytes / seconds;

    show(*run.screen, " %ld CPS\n", static_cast<long>(cps));
    s.cps_total += cps;
    s.files_done = static_cast<std::int16_t>(s.files_done + 1);

    if (!s.log_path.empty() && !s.current_file.empty()) {
        append_text(s.log_path,
                    transfer_log_line(s.sending == 1 ? 'S' : 'R', s.current_file, bytes, cps));
    }
}

void log_sent_file(Run& run, const std::string& name) {
    const Session& s = run.session;
    if (!s.tran_log_path.empty()) append_text(s.tran_log_path, name + LINE_END);
}

void log_outcome(Run& run, const FileOutcome& outcome, bool sending) {
    Session& s = run.session;
    // A file the sender never offered leaves no trace.
    if (outcome.ending == Ending::not_sent) return;
    s.sending = sending ? 1 : 0;
    if (!outcome.name.empty()) s.current_file = outcome.name;
    if (outcome.ending != Ending::completed) return;
    if (sending) {
        log_transfer(run, outcome.size, outcome.start_hsec, outcome.end_hsec);
        s.error_level = 0;
        log_sent_file(run, outcome.name);
    } else {
        s.error_level = 0;
        log_transfer(run, outcome.bytes, outcome.start_hsec, outcome.end_hsec);
    }
}

int end_session(Run& run) {
    const Session& s = run.session;
    if (s.node != -1 && s.files_done != 0) write_cps_log(s);

    if (run.port) {
        Line line{*run.port, run.clock, run.release};
        drain_output(line, DRAIN_STALL_HSEC);
    }
    // Quick mode waits only for what a modem may still hold once the port
    // is empty; the drain above has already waited for the port.
    const std::int64_t quick_ns = line_time_ns(MODEM_FIFO_BYTES, s.connect_rate);
    if (s.quick != 0 && quick_ns >= 0 && quick_ns < std::int64_t{CLOSE_PAUSE_HSEC} * 10'000'000) {
        pause_ns(run.clock, quick_ns);
    } else {
        pause_hsec(run.clock, CLOSE_PAUSE_HSEC);
    }
    run.close_port();

    Screen& out = *run.screen;
    // The window's end: a terminal keeps the results on view.
    out.finish();
    if (out.detect_adapter()) {
        out.set_cursor_shape(11, 12);  // the normal underline of a monochrome adapter
    } else {
        out.set_cursor_shape(6, 7);    // and of a colour one
    }
    return s.error_level;
}

}  // namespace qtrak
