#include "session/logs.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

}  // namespace

std::int32_t line_bounded_cps(std::int64_t moved, std::int32_t start_hsec, std::int32_t end_hsec,
                              std::int32_t connect_rate) {
    std::int32_t elapsed = elapsed_hsec(start_hsec, end_hsec);
    if (elapsed < 1) elapsed = 1;
    std::int64_t cps = (moved < 0 ? 0 : moved) * 100 / elapsed;
    if (connect_rate > 0) cps = std::min<std::int64_t>(cps, connect_rate / 10);
    return static_cast<std::int32_t>(std::min<std::int64_t>(cps, INT32_MAX));
}

namespace {

void log_dsz(Run& run, const FileOutcome& outcome, bool sending, const std::string& sent_path) {
    const std::string log = dszlog_path();
    const char code = dsz_code(outcome.ending, sending);
    // A header refused before it named a file leaves nothing to look up.
    if (log.empty() || code == 0 || outcome.name.empty()) return;
    DszRecord record;
    record.code = code;
    const bool completed = outcome.ending == Ending::completed;
    // What this call moved: not a resumed file's part already held, nor a
    // skipped file's copy. Boards keep these figures for ratios and
    // statistics, so the speed is this call's too, and never more than the
    // line can carry (the screen and the transfer log keep the figure of
    // the whole file over the call's whole seconds).
    const std::int32_t reached = completed && sending ? outcome.size : outcome.bytes;
    record.bytes = outcome.ending == Ending::skipped
                       ? 0
                       : std::max<std::int64_t>(0, std::int64_t{reached} - outcome.start_offset);
    record.rate = run.session.connect_rate;
    record.cps = completed ? line_bounded_cps(record.bytes, outcome.start_hsec, outcome.end_hsec,
                                              run.session.connect_rate)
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

namespace {

std::string seconds_text(std::int32_t hsec) {
    const long seconds = (static_cast<long>(hsec < 0 ? 0 : hsec) + 50) / 100;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

std::string skip_text(Cause cause) {
    switch (cause) {
    case Cause::holds_file: return "skipped by the receiver (it holds the file)";
    case Cause::cannot_create: return "skipped by the receiver (it cannot create the file)";
    case Cause::cannot_resume: return "skipped by the receiver (it cannot write on its copy)";
    case Cause::bad_header: return "skipped by the receiver (unusable file header)";
    case Cause::in_use: return "skipped by the receiver (another transfer holds it)";
    default: return "skipped by the receiver";
    }
}

// This end gave the file up: a key or a stop signal.
std::string this_end(bool sending) {
    return sending ? "cancelled by the sender" : "cancelled by the receiver";
}

// Words for a file that did not complete, by its cause; `fallback` where
// the cause is not known.
std::string failure_text(const FileOutcome& o, bool sending, const std::string& fallback) {
    switch (o.cause) {
    case Cause::no_answer: return "no answer after " + seconds_text(o.waited_hsec);
    case Cause::too_many_errors: return "gave up after too many errors";
    case Cause::line_lost: return "line lost at offset " + std::to_string(o.bytes);
    case Cause::by_receiver: return "cancelled by the receiver";
    case Cause::by_sender: return "cancelled by the sender";
    case Cause::cannot_read:
        return sending ? "cancelled by the sender (the file cannot be read)"
                       : "cancelled by the sender";
    default: return fallback;
    }
}

}  // namespace

std::string ending_text(const FileOutcome& o, bool sending) {
    std::string how;
    switch (o.ending) {
    case Ending::completed: how = "completed"; break;
    case Ending::skipped: how = skip_text(o.cause); break;
    case Ending::not_sent:
        if (o.cause == Cause::cannot_read) {
            how = "not sent (the file cannot be read)";
        } else if (o.cause == Cause::too_large) {
            how = "not sent (too large to send)";
        } else {
            return std::string();
        }
        break;
    case Ending::line_lost: how = "line lost at offset " + std::to_string(o.bytes); break;
    case Ending::key_abort:
    case Ending::signalled: how = this_end(sending); break;
    case Ending::unacknowledged:
        how = "no answer after " + seconds_text(o.waited_hsec) + " (all of it sent)";
        break;
    case Ending::cancelled: how = failure_text(o, sending, "cancelled by the receiver"); break;
    case Ending::failed: how = failure_text(o, sending, "failed"); break;
    case Ending::batch_over: return std::string();
    }
    return o.name.empty() ? how : o.name + ": " + how;
}

void report_ending(Run& run, const FileOutcome& outcome, bool sending) {
    const std::string text = ending_text(outcome, sending);
    if (!text.empty()) run.screen->write(text + "\n");
    switch (outcome.ending) {
    case Ending::completed: ++run.files_completed; break;
    case Ending::skipped: ++run.files_skipped; break;
    case Ending::batch_over: break;
    case Ending::not_sent:
        // Found but not sendable: the board asked for it, and it did not go.
        if (outcome.cause == Cause::cannot_read || outcome.cause == Cause::too_large) {
            ++run.files_failed;
        }
        break;
    default: ++run.files_failed; break;
    }
}

void finish_batch(Run& run) {
    show(*run.screen, "Files: %d completed, %d skipped, %d failed\n", run.files_completed,
         run.files_skipped, run.files_failed);
    if (run.session.all_completed && (run.files_skipped > 0 || run.files_failed > 0)) {
        run.session.error_level = ExitCode::nothing_transferred;
    }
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
