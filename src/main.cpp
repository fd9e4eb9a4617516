// qtrak: one batch of files over a serial line whose modem holds the call.
#include <cstdio>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/exit.h"
#include "host/signals.h"
#include "host/screen.h"
#include "session/options.h"
#include "session/run.h"
#include "session/startup.h"
#include "session/usage.h"

int main(int argc, char** argv) {
    using namespace qtrak;
    const std::vector<std::string> args(argv, argv + argc);
    const std::vector<std::string> env = host_environment();
    // A lone --help, -h, /? or --version is answered before anything is shown.
    if (const std::optional<int> code = handle_help_request(args, stdout)) return *code;

    // Hang-up, kill, ^C and quit end the run cleanly and say so. A console
    // or line closed under us, or a file past its size limit, is a failed
    // write (SIGPIPE, SIGXFSZ ignored), not a silent end that would skip the
    // logs and the terminal restore.
    install_stop_signals();

    // The run lives until the process ends: its console and keyboard keep
    // restore actions that run on the way out.
    Run run;
    // The console: stdout, or stderr when stdout may carry the line, or
    // none when both may.
    const std::vector<std::string> devices = possible_line_devices(args, env);
    const int console_fd = console_fd_for(devices);
    if (console_fd >= 0) {
        ConsoleMode mode = console_mode_for(console_fd);
        mode.hold = true;
        run.screen = make_console_screen(console_fd, std::move(mode)).release();
        run.clock.set_before_sleep([](void* screen) { static_cast<Screen*>(screen)->flush(); },
                                   run.screen);
    }

    // The start-up, then the options in their order: /R or /S runs the
    // transfer, and its exit code is the run's.
    run.driver_type = DRIVER_UART;   // the standard UART unless told
    prepare_screen(run);             // adapter, clear, cursor home
    read_comdrv(run, env);           // default driver from COMDRV
    reset_paths(run);                // no node files, the log here
    read_qtrak_log(run, env);        // or where QTRAK_LOG says
    read_braxen(run, env);           // board directory from BRAXEN
    show_banner(run);
    narrow_window(run);              // rows 4-21, below the banner
    run.session.upload_dir.clear();  // received files land here unless /U
    const ExitCode code = walk_arguments(run, args);
    // Nothing to do: said on the error stream once the screen has left the
    // terminal as it was, unless that stream carries the line.
    if (code == ExitCode::no_mode && !reaches_any_line(STDERR_FD, devices)) {
        run_restore_actions();
        const std::string text = missing_mode_text(run.session);
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
    exit_program(exit_status(code));
}
