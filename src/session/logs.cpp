#include "session/logs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host/files.h"
#include "host/screen.h"
#include "host/text.h"
#include "protocol/frame.h"
#include "session/dszlog.h"

namespace qtrak {

namespace {

// Text files of the board are written as DOS text files.
constexpr const char* LINE_END = "\r\n";

void append_text(Run& run, const std::string& path, const std::string& text) {
    // A failure never stops or disturbs the session; it is only reported.
    int err = 0;
    if (!write_text_file(path, text, TextWrite::append, err)) report_unwritable_log(run, path, err);
}

void replace_text(Run& run, const std::string& path, const std::string& text) {
    int err = 0;
    if (!write_text_file(path, text, TextWrite::replace, err)) report_unwritable_log(run, path, err);
}

// Bytes per second of a file. Bridged across the weekly wrap; a clock set
// back during the transfer still gives a negative span, which counts as no
// time at all.
std::int32_t cps_of(std::int32_t bytes, std::int32_t start_hsec, std::int32_t end_hsec) {
    std::int32_t elapsed = elapsed_hsec(start_hsec, end_hsec);
    if (elapsed < 0) elapsed = 0;
    std::int32_t seconds = elapsed / 100;
    if (seconds == 0) seconds = 1;
    return bytes / seconds;
}

// The DSZ code of an ending; 0 for a file never offered and a batch that
// ended before a file.
char dsz_code(Ending ending, bool sending) {
    if (ending == Ending::completed) return sending ? DSZ_SENT : DSZ_RECEIVED;
    if (ending == Ending::skipped) return DSZ_SKIPPED;
    if (ending == Ending::line_lost) return DSZ_LOST_LINE;
    if (ending == Ending::not_sent || ending == Ending::batch_over) return 0;
    // Every other way a file can end is a failure: given up, refused,
    // cancelled, aborted, never confirmed.
    return DSZ_ERROR;
}

// A received file's path from the root: the BBS that reads the log back
// may not share our working directory.
std::string full_path(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    std::error_code ec;
    const std::filesystem::path whole = std::filesystem::absolute(path, ec);
    return ec ? path : whole.lexically_normal().string();
}

void log_dsz(Run& run, const FileOutcome& outcome, bool sending, const std::string& sent_path) {
    const std::string log = dszlog_path();
    const char code = dsz_code(outcome.ending, sending);
    // A header refused before it named a file leaves nothing to look up.
    if (log.empty() || code == 0 || outcome.name.empty()) return;
    DszRecord record;
    record.code = code;
    const bool completed = outcome.ending == Ending::completed;
    // What went through in this run: a skipped file's copy on disk was
    // already there.
    record.bytes = completed && sending                 ? outcome.size
                   : outcome.ending == Ending::skipped ? 0
                                                       : outcome.bytes;
    record.rate = run.session.connect_rate;
    record.cps = completed ? cps_of(static_cast<std::int32_t>(record.bytes), outcome.start_hsec,
                                    outcome.end_hsec)
                           : 0;
    record.errors = outcome.errors;
    record.block_size = static_cast<int>(BLOCK_SIZE);
    if (sending) {
        record.name = sent_path.empty() ? outcome.name : sent_path;
    } else {
        record.name = full_path(outcome.name);
    }
    if (!dszlog_append(log, record)) report_unwritable_log(run, "DSZLOG " + log, errno);
}

}  // namespace

void write_cps_log(Run& run) {
    const Session& s = run.session;
    const std::int32_t average = s.cps_total / s.files_done;
    replace_text(run, s.board_dir + "CPS" + std::to_string(s.node) + ".LOG",
                 std::to_string(average));
}

std::string transfer_log_line(char direction, const std::string& file, std::int32_t bytes,
                              std::int32_t cps) {
    constexpr const char* format = "%c %-12s %-8ld Bytes at %-5ld CPS";
    // One line a file, whatever the name holds.
    const std::string name = one_line(file);
    const int size = std::snprintf(nullptr, 0, format, direction, name.c_str(),
                                   static_cast<long>(bytes), static_cast<long>(cps));
    if (size < 0) return std::string();
    std::string line(static_cast<std::size_t>(size), '\0');
    std::snprintf(line.data(), line.size() + 1, format, direction, name.c_str(),
                  static_cast<long>(bytes), static_cast<long>(cps));
    return line + LINE_END;
}

void report_unwritable_log(Run& run, const std::string& log, int err) {
    std::vector<std::string>& named = run.unwritable_logs;
    if (std::find(named.begin(), named.end(), log) != named.end()) return;
    named.push_back(log);
    show(*run.screen, "can't write %s: %s\n", log.c_str(), std::strerror(err));
}

void log_transfer(Run& run, std::int32_t bytes, std::int32_t start_hsec, std::int32_t end_hsec) {
    Session& s = run.session;
    const std::int32_t cps = cps_of(bytes, start_hsec, end_hsec);

    show(*run.screen, " %ld CPS\n", static_cast<long>(cps));
    s.cps_total += cps;
    s.files_done = static_cast<std::int16_t>(s.files_done + 1);

    if (!s.log_path.empty() && !s.current_file.empty()) {
        append_text(run, s.log_path,
                    transfer_log_line(s.sending ? 'S' : 'R', s.current_file, bytes, cps));
    }
}

void log_sent_file(Run& run, const std::string& name) {
    const Session& s = run.session;
    if (!s.tran_log_path.empty()) append_text(run, s.tran_log_path, one_line(name) + LINE_END);
}

void log_outcome(Run& run, const FileOutcome& outcome, bool sending, const std::string& sent_path) {
    Session& s = run.session;
    // A file the sender never offered leaves no trace.
    if (outcome.ending == Ending::not_sent) return;
    s.sending = sending;
    if (!outcome.name.empty()) s.current_file = outcome.name;
    if (outcome.ending == Ending::signalled) run.stop_shown = true;
    if (outcome.ending == Ending::completed) {
        if (sending) {
            log_transfer(run, outcome.size, outcome.start_hsec, outcome.end_hsec);
            s.error_level = ExitCode::transferred;
            log_sent_file(run, outcome.name);
        } else {
            s.error_level = ExitCode::transferred;
            log_transfer(run, outcome.bytes, outcome.start_hsec, outcome.end_hsec);
        }
    }
    log_dsz(run, outcome, sending, sent_path);
}

}  // namespace qtrak
