// What one end of a transfer works with, passed to the sender and the
// receiver by reference: nothing of it is reached through a global, so two
// ends can run side by side in one process.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "host/files.h"
#include "host/keyboard.h"
#include "host/screen.h"
#include "port/line.h"
#include "protocol/frame.h"

namespace qtrak {

// What the receiver does with a file of the announced name that is not a
// shorter copy it can resume, nor the same file whole.
enum class ExistingFile {
    skip,       // turned down, as the protocol always did
    rename,     // the new file is stored under a free name: NAME.1, NAME.2, ...
    overwrite,  // the new file is written over the old one
};

// The settings of the command line that the protocol itself obeys.
struct TransferSettings {
    bool hold_rts_on_write = false;  // /F: RTS low around each disk write
    bool keep_partial = true;        // /K clears it: failed receptions deleted
    std::string upload_dir;          // empty, or ending in a separator
    // /Q: the fixed pauses shrink to the line time of what they wait for,
    // and the sender fits its block length to the line. Off, the timing is
    // the program's own to the hundredth.
    bool quick = false;
    std::int32_t connect_rate = 0;   // /B, bit/s: what that line time is taken at
    ExistingFile existing = ExistingFile::skip;  // /E
};

// The one block buffer of an end; the extra byte keeps a header text
// terminated.
using BlockBuffer = std::array<std::uint8_t, BLOCK_SIZE + 1>;

struct Context {
    Line line;
    Screen& screen;
    Keyboard& keyboard;
    const TransferSettings& settings;
    BlockBuffer& block;
    NameIndex& names;  // the receiver's look-ups in the upload directory

    SerialPort& port() { return line.port; }
    Clock& clock() { return line.clock; }
};

// The file in transfer on the console's progress row: `name`, `done` of
// `total` bytes (sent, for a sender), `start` of them held before this
// call's data began at `start_hsec`. The speed shown is never above the
// line's at the connect rate: a relay that buffers takes bytes faster than
// they cross. The screen paces what it shows.
void show_progress(Context& ctx, std::string_view name, bool sending, std::int64_t done,
                   std::int64_t total, std::int64_t start, std::int32_t start_hsec,
                   ProgressStage stage = ProgressStage::moving);

}  // namespace qtrak
