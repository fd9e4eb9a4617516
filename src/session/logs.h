// What the run leaves behind: CPS figures, the transfer log, the node's
// list of sent files, the CPS log, and the orderly end of the session.
#pragma once

#include <cstdint>
#include <string>

namespace qtrak {

// A file completed: shows " %ld CPS\n", adds to the counters, appends the
// transfer log line. start and end are now_hsec(0) readings.
void log_transfer(std::int32_t bytes, std::int32_t start_hsec, std::int32_t end_hsec);

// Appends a completely sent file's bare name to the node's list.
void log_sent_file(const std::string& name);

// The transfer log line for the current file, CR LF at its end.
std::string transfer_log_line(char direction, const std::string& file, std::int32_t bytes,
                              std::int32_t cps);

// CPS log, output drain, pause, close, screen restore, exit with
// error_level. Never returns.
[[noreturn]] void end_session();

}  // namespace qtrak
