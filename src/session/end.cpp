#include "session/end.h"

#include <csignal>
#include <cstdint>

#include "host/screen.h"
#include "host/signals.h"
#include "port/line.h"
#include "port/line_time.h"
#include "protocol/stop.h"
#include "protocol/timeouts.h"
#include "session/logs.h"

namespace qtrak {

ExitCode end_session(Run& run) {
    const Session& s = run.session;
    if (s.node != -1 && s.files_done != 0) write_cps_log(run);

    if (run.port) {
        Line line{*run.port, run.clock, run.release};
        // After a hang-up signal the line is most likely gone, even where
        // no carrier can say so: progress no longer extends the stall limit.
        drain_output(line, DRAIN_STALL_HSEC,
                     stopped_by_hangup() ? DrainLimit::overall : DrainLimit::per_stall);
    }
    // Cut short by a stop, like every wait. Quick mode waits only for what
    // a modem may still hold once the port is empty; the drain above has
    // already waited for the port.
    const std::int64_t quick_ns = line_time_ns(MODEM_FIFO_BYTES, s.connect_rate);
    if (s.quick && quick_ns >= 0 && quick_ns < std::int64_t{CLOSE_PAUSE_HSEC} * 10'000'000) {
        pause_ns(run.clock, quick_ns);
    } else {
        pause_hsec(run.clock, CLOSE_PAUSE_HSEC);
    }
    // A stop that came between the transfers, or while the session was
    // ending, is named too.
    if (const int sig = stop_signal(); sig != 0 && !run.stop_shown) {
        show_stop(*run.screen, sig);
        run.stop_shown = true;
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
