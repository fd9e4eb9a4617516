// One end of a run: everything it shares, owned in one place and handed
// down by reference. Nothing here is global, so a test or the simulator can
// hold two runs side by side.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/keyboard.h"
#include "host/screen.h"
#include "port/board_table.h"
#include "port/clock.h"
#include "port/serial_port.h"
#include "port/time_release.h"
#include "protocol/context.h"
#include "protocol/sender.h"
#include "session/session.h"

namespace qtrak {

struct Run {
    explicit Run(TimeSource& time = host_time_source()) : clock(time) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    Session session;
    std::int16_t driver_type = DRIVER_UART;
    Clock clock;
    TimeRelease release;
    BoardTable boards = builtin_board_table();
    std::unique_ptr<SerialPort> port;  // from open_port until the end
    Screen* screen = &null_screen();
    Keyboard* keyboard = &no_keyboard();
    BlockBuffer block{};
    NameIndex names;
    // A stop signal has been named on the console: by the transfer that
    // took it, or by the session end.
    bool stop_shown = false;
    // What the files sent so far showed of the receiver.
    FarEnd far_end;
    // Receiving: the sender has tagged a header (quick mode).
    bool sender_tags = false;
    // The files of the run by how they ended, for its summary line.
    int files_completed = 0;
    int files_skipped = 0;
    int files_failed = 0;
    // Logs that could not be written, each named on the console once.
    std::vector<std::string> unwritable_logs;

    // The protocol's view of the run, with the settings as they stand now.
    // Needs an open port.
    Context context();

    // Gives the port the clock and keyboard its waits sleep on.
    void attach_port(std::unique_ptr<SerialPort> opened);
    // Closes the port and forgets it.
    void close_port();

private:
    TransferSettings transfer_;
};

}  // namespace qtrak
