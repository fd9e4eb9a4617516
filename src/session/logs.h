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

// The node's CPS log: the average CPS of the run's complete files.
void write_cps_log(Run& run);

// Names a log that cannot be written on the console, once per log for the
// run; the transfer goes on. `err` is the host's errno.
void report_unwritable_log(Run& run, const std::string& log, int err);

// The transfer log line for the current file, CR LF at its end.
std::string transfer_log_line(char direction, const std::string& file, std::int32_t bytes,
                              std::int32_t cps);

}  // namespace qtrak
