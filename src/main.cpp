// qtrak: one batch of files over a serial line whose modem holds the call.
#include <csignal>
#include <string>
#include <vector>

#include "host/keyboard.h"
#include "host/screen.h"
#include "session/options.h"
#include "session/program.h"
#include "session/startup.h"
#include "session/usage.h"

int main(int argc, char** argv) {
    using namespace qtrak;
    const std::vector<std::string> args(argv, argv + argc);
    const std::vector<std::string> env = host_environment();
    // A lone --help, -h, /? or --version is answered before anything is shown.
    if (const std::optional<int> code = handle_help_request(args, stdout)) return *code;

    // A console or line closed under us is a failed write, not a silent end
    // that would skip the terminal restore.
    std::signal(SIGPIPE, SIG_IGN);
    // ^C and kill abort the transfer the way ESC does.
    install_abort_signals();
    // The console: stdout, or stderr when stdout carries the line, or none
    // when both do. It lives until the process ends.
    const int console_fd = console_fd_for(line_device_of(args, env));
    if (console_fd >= 0) program().screen = make_console_screen(console_fd).release();

    program().driver_type = DRIVER_UART;  // 1. the standard UART unless told
    prepare_screen();                     // 2. adapter, clear, cursor home
    read_comdrv(env);                     // 3. default driver from COMDRV
    reset_paths();                        // 4. no node files, log at the root
    read_braxen(env);                     // 5. board directory from BRAXEN
    show_banner();                        // 6.
    narrow_window();                      // 7. rows 4-21
    session().upload_dir.clear();         // 8.
    walk_arguments(args);                 // 9, 10. never returns
}
