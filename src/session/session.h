// The run's one record of settings, counters and shared paths.
#pragma once

#include <cstdint>
#include <string>

#include "port/open_port.h"
#include "protocol/context.h"
#include "session/exit_code.h"

namespace qtrak {

// Host paths are not cut to the old DOS text widths: the texts are strings
// bounded only by the host's own path limits.
struct Session {
    bool hold_rts_on_write = false;      // /F: RTS low around each disk write
    bool release_int2f = false;          // /T W or O
    bool release_desqview = false;       // /T D
    std::int16_t node = -1;              // /N; -1 is no node
    bool keep_partial = true;            // /K clears it: failed receptions deleted
    bool quick = false;                  // /Q: pauses cut to the line, blocks fitted to it
    ExistingFile existing = ExistingFile::skip;  // /E: a different file of the name
    bool all_completed = false;          // /A: exit 0 only when every file offered completed
    std::int32_t cps_total = 0;          // sum of the CPS of completed files
    std::int16_t files_done = 0;         // completed files, either direction
    bool board_dir_set = false;          // BRAXEN was found
    std::int32_t connect_rate = 0;       // /B, bit/s
    std::int32_t locked_rate = 0;        // /L, bit/s; 0 = use connect_rate
    std::int16_t port_index = -1;        // /P minus 1; -1 = not given
    ExitCode error_level = ExitCode::nothing_transferred;  // of a normal end
    std::string board_dir;               // BRAXEN plus one separator
    std::string log_path = "qTRAK.LOG";  // transfer log; empty: none
    std::string tran_log_path;           // per-node list of files sent
    std::string upload_dir;              // empty, or ending in a separator
    std::string current_file;            // file now in transfer
    bool sending = false;                // false: receiving
};

}  // namespace qtrak
