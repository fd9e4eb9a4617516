// qtrak: one batch of files over a serial line whose modem holds the call.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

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

    run.driver_type = DRIVER_UART;  // 1. the standard UART unless told
    prepare_screen(run);            // 2. adapter, clear, cursor home
    read_comdrv(run, env);          // 3. default driver from COMDRV
    reset_paths(run);               // 4. no node files, log here
    read_qtrak_log(run, env);       //    or where QTRAK_LOG says
    read_braxen(run, env);          // 5. board directory from BRAXEN
    show_banner(run);               // 6.
    narrow_window(run);             // 7. rows 4-21
    run.session.upload_dir.clear(); // 8.
    const int code = walk_arguments(run, args);  // 9, 10.
    // Nothing to do: said on the error stream once the screen has left the
    // terminal as it was, unless that stream carries the line.
    if (code == EXIT_NO_MODE && !reaches_any_line(STDERR_FILENO, devices)) {
        run_restore_actions();
        const std::string text = missing_mode_text(run.session);
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
    exit_program(code);
}
