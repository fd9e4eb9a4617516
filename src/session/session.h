// The run's one record of settings, counters and shared paths.
#pragma once

#include <cstdint>
#include <string>

#include "port/open_port.h"

namespace qtrak {

// Host paths are not cut to the old DOS text widths: the texts are strings
// bounded only by the host's own path limits.
struct Session {
    std::int16_t hold_rts_on_write = 0;  // /F: RTS low around each disk write
    std::int16_t release_int2f = 0;      // /T W or O
    std::int16_t release_desqview = 0;   // /T D
    std::int16_t node = -1;              // /N; -1 is no node
    std::int16_t keep_partial = 1;       // /K sets 0: failed receptions deleted
    std::int16_t quick = 0;              // /Q: pauses cut to the line, blocks fitted to it
    std::int16_t all_completed = 0;      // /A: exit 0 only when every file offered completed
    std::int32_t cps_total = 0;          // sum of the CPS of completed files
    std::int16_t files_done = 0;         // completed files, either direction
    std::int16_t board_dir_set = 0;      // BRAXEN was found
    std::int32_t connect_rate = 0;       // /B, bit/s
    std::int32_t locked_rate = 0;        // /L, bit/s; 0 = use connect_rate
    std::int16_t port_index = -1;        // /P minus 1; -1 = not given
    std::int16_t error_level = 1;        // 0 once a file went through
    std::string board_dir;               // BRAXEN plus one separator
    std::string log_path = "qTRAK.LOG";  // transfer log; empty: none
    std::string tran_log_path;           // per-node list of files sent
    std::string upload_dir;              // empty, or ending in a separator
    std::string current_file;            // file now in transfer
    std::uint8_t sending = 0;            // 1 sending, 0 receiving
};

}  // namespace qtrak
