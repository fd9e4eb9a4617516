// What the run leaves behind: CPS figures, the transfer log, the node's
// list of sent files, the CPS log, and the orderly end of the session.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/outcome.h"
#include "session/run.h"

namespace qtrak {

// A file completed: shows " %ld CPS\n", adds to the counters, appends the
// transfer log line. start and end are now_hsec(0) readings.
void log_transfer(Run& run, std::int32_t bytes, std::int32_t start_hsec, std::int32_t end_hsec);

// Appends a completely sent file's bare name to the node's list.
void log_sent_file(Run& run, const std::string& name);

// What the session does with one file's outcome: it becomes the current
// file, and a completed one is logged, counted and makes the run a success.
// Every file offered gets its line in the DSZ log when DSZLOG names one;
// `sent_path` is the path a sent file was given by (the outcome carries
// only its announced name).
void log_outcome(Run& run, const FileOutcome& outcome, bool sending,
                 const std::string& sent_path = {});

// How a file ended, in one line without its line end ("A.ZIP: skipped by
// the receiver (it holds the file)"); empty for a file never offered that
// was simply not there, and for a batch that ended before a file.
std::string ending_text(const FileOutcome& outcome, bool sending);

// Shows the ending's line after the transfer's own texts and counts the
// file for the run's summary.
void report_ending(Run& run, const FileOutcome& outcome, bool sending);

// The run's summary line ("Files: 2 completed, 1 skipped, 0 failed"), and
// with /A an exit code of 1 unless every file offered completed. Before
// end_session.
void finish_batch(Run& run);

// The node's CPS log: the average CPS of the run's complete files.
void write_cps_log(Run& run);

// Names a log that cannot be written on the console, once per log for the
// run; the transfer goes on. `err` is the host's errno.
void report_unwritable_log(Run& run, const std::string& log, int err);

// What a host reads as this call's speed: the bytes it moved over its
// time, at most what the line carries at `connect_rate` (ten bits a byte);
// 0 without a rate means no bound.
std::int32_t line_bounded_cps(std::int64_t moved, std::int32_t start_hsec, std::int32_t end_hsec,
                              std::int32_t connect_rate);

// The transfer log line for the current file, CR LF at its end.
std::string transfer_log_line(char direction, const std::string& file, std::int32_t bytes,
                              std::int32_t cps);

}  // namespace qtrak
