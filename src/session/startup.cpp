/*
 * Turns the arguments and the environment into a configured Run and passes it to the send or
 * receive mode. The device functions first replay the command line on a scratch Session to predict
 * which lines may carry the protocol, and console_fd_for picks an output that avoids them. The
 * steps on Run then fill in what walk_arguments relies on. read_braxen has to come before the
 * walk, because /N acts only once board_dir_set is true, and read_qtrak_log has to come after
 * reset_paths, which would overwrite its log path.
 */
#include "session/startup.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "host/console.h"
#include "host/files.h"
#include "host/keyboard.h"
#include "host/screen.h"
#include "port/line_address.h"
#include "port/open_port.h"
#include "session/modes.h"
#include "session/options.h"

namespace qtrak {

namespace {

constexpr int WINDOW_TOP = 4;
constexpr int WINDOW_TOP_WITH_CALLER = 6;
constexpr int WINDOW_BOTTOM = 21;
constexpr int CALLER_NAME_MAX = 79;

// Whether output written to `fd` would reach the line on `device`.
bool reaches_line(int fd, const std::string& device) {
    // Stays empty when the device is not a standard-stream or descriptor address, including when
    // it does not parse; the device is then compared as a path.
    std::vector<int> line_fds;
    const LineAddress address = parse_line_address(device);
    if (address.ok() && address.kind == LineKind::stdio) {
        line_fds = {STDIN_FD, STDOUT_FD};
    } else if (address.ok() && address.kind == LineKind::fd) {
        line_fds = {address.fd};
    }
    for (int line : line_fds) {
        if (same_destination(fd, line)) return true;
    }
    // For a descriptor address the comparison above is final, so its text is never tried as a
    // path.
    if (!line_fds.empty()) return false;
    return reaches_path(fd, device);
}

}  // namespace

std::optional<std::string> line_device_of(const std::vector<std::string>& args,
                                          const std::vector<std::string>& env) {
    // Options are applied to a throwaway Session, so this rehearsal leaves the real run untouched.
    // A node_setup step is passed over like any other, which keeps the board's files from being
    // removed here.
    Session scratch;
    std::int16_t driver = DRIVER_UART;
    if (auto comdrv = environment_lookup(env, "COMDRV")) driver = driver_from_comdrv(*comdrv);
    for (std::size_t i = 1; i < args.size(); ++i) {
        OptionStep step = apply_argument(scratch, driver, args[i]);
        if (step != OptionStep::receive && step != OptionStep::send) continue;
        // The same two conditions under which start_transfer gives up before opening a port.
        if (scratch.connect_rate == 0 || scratch.port_index == -1) return std::nullopt;
        // port_index counts from 0 and port_device takes the number as typed: /P3 is stored as 2
        // and asked for as 3.
        return port_device(scratch.port_index + 1, driver);
    }
    return std::nullopt;
}

std::vector<std::string> possible_line_devices(const std::vector<std::string>& args,
                                               const std::vector<std::string>& env) {
    std::vector<std::string> devices;
    const std::optional<std::string> walked = line_device_of(args, env);
    if (walked) devices.push_back(*walked);
    // A board that hands the line over on standard input and output says
    // so in some QTRAK_COM<n>; the command line may still name another
    // port, or none, by mistake.
    static const std::string PREFIX = "QTRAK_COM";
    for (const std::string& entry : env) {
        const std::size_t eq = entry.find('=');
        // The name must go on after the prefix, which is 9 characters long.
        // "QTRAK_COM2=/dev/ttyS1" has its '=' at 10, leaving "2" as the digits and "/dev/ttyS1" as
        // the device; "QTRAK_COM=x" has it at 9 and is passed over. Unlike environment_lookup,
        // this match is case-sensitive and starts at the first character.
        if (eq == std::string::npos || eq <= PREFIX.size() ||
            entry.compare(0, PREFIX.size(), PREFIX) != 0) {
            continue;
        }
        const std::string digits = entry.substr(PREFIX.size(), eq - PREFIX.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        // An entry with an empty value names no device and adds nothing.
        if (eq + 1 < entry.size()) devices.push_back(entry.substr(eq + 1));
    }
    // With the FOSSIL driver a port without its variable is standard input
    // and output.
    if (!walked) {
        Session scratch;
        std::int16_t driver = DRIVER_UART;
        if (auto comdrv = environment_lookup(env, "COMDRV")) driver = driver_from_comdrv(*comdrv);
        bool fossil = driver == DRIVER_FOSSIL;
        // Stops at the first moment FOSSIL is selected, so a later /D that picks another driver
        // does not take "-" off the list. One device too many only narrows the choice of console,
        // while one too few could let screen output into the line.
        for (std::size_t i = 1; i < args.size() && !fossil; ++i) {
            const OptionStep step = apply_argument(scratch, driver, args[i]);
            fossil = driver == DRIVER_FOSSIL;
            if (step == OptionStep::receive || step == OptionStep::send) break;
        }
        if (fossil) devices.push_back("-");
    }
    return devices;
}

bool reaches_any_line(int fd, const std::vector<std::string>& devices) {
    for (const std::string& device : devices) {
        if (reaches_line(fd, device)) return true;
    }
    return false;
}

int console_fd_for(const std::vector<std::string>& devices) {
    // Standard output is tried first, so standard error is used only when standard output reaches
    // a line.
    for (int fd : {STDOUT_FD, STDERR_FD}) {
        if (!reaches_any_line(fd, devices)) return fd;
    }
    return -1;
}

void prepare_screen(Run& run) {
    run.screen->detect_adapter();
    run.screen->clear_window();
}

void read_comdrv(Run& run, const std::vector<std::string>& env) {
    if (auto value = environment_lookup(env, "COMDRV")) {
        // This is only the default: a /D met later in the walk replaces it, so this step has to
        // run before walk_arguments.
        run.driver_type = driver_from_comdrv(*value);
    }
}

void reset_paths(Run& run) {
    Session& s = run.session;
    s.tran_log_path.clear();
    s.board_dir.clear();
    // The current directory, where the CPS log goes too: the root of a
    // host's file system is no place a user can write or look.
    s.log_path = "qTRAK.LOG";
}

void read_qtrak_log(Run& run, const std::vector<std::string>& env) {
    static const std::string PREFIX = "QTRAK_LOG=";
    for (const std::string& entry : env) {
        // The whole name is compared, case included, and the first such entry wins. "QTRAK_LOG="
        // with nothing after it sets an empty path, which turns the log off.
        if (entry.compare(0, PREFIX.size(), PREFIX) == 0) {
            run.session.log_path = entry.substr(PREFIX.size());
            return;
        }
    }
}

void read_braxen(Run& run, const std::vector<std::string>& env) {
    if (auto value = environment_lookup(env, "BRAXEN")) {
        run.session.board_dir = board_dir_from(*value);
        run.session.board_dir_set = true;
    }
}

void show_banner(Run& run) {
    run.screen->write(
        "\033[0;1;33mq\033[5;35mTRAK\033[0;1m: \033[0;32mqTRAK Protocol Driver \033[1;37mv1.0 ");
    run.screen->write("\n\033[0m");
}

void narrow_window(Run& run) {
    run.screen->set_window(0, WINDOW_TOP, SCREEN_COLUMNS - 1, WINDOW_BOTTOM);
}

ExitCode walk_arguments(Run& run, const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        switch (apply_argument(run.session, run.driver_type, args[i])) {
        case OptionStep::next: break;
        case OptionStep::node_setup:
            if (run.session.board_dir_set) node_setup(run);
            break;
        // Returning here ends the walk, so an option to the right of /R is never applied: in "/R
        // /K" the /K has no effect.
        case OptionStep::receive: return start_transfer(run, false, args, i + 1);
        case OptionStep::send: return start_transfer(run, true, args, i + 1);
        }
    }
    return ExitCode::no_mode;
}

std::string missing_mode_text(const Session& s) {
    std::vector<std::string> missing;
    if (s.connect_rate == 0) missing.emplace_back("/B<rate>");
    if (s.port_index == -1) missing.emplace_back("/P<n>");
    missing.emplace_back("/R (receive) or /S (send)");
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        // The last item is joined with "and", earlier ones with a comma. With everything missing
        // the list reads "/B<rate>, /P<n> and /R (receive) or /S (send)"; with only the mode
        // missing it has no joiner.
        if (i > 0) list += i + 1 == missing.size() ? " and " : ", ";
        list += missing[i];
    }
    return "qtrak: missing " + list + "; see qtrak --help\n";
}

std::optional<std::string> read_caller_name(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return std::nullopt;
    // One byte beyond the limit holds the terminator: fgets stores at most 79 characters, and the
    // rest of a longer line is left unread.
    char line[CALLER_NAME_MAX + 1] = {};
    // An empty file makes fgets fail, and after a read error the buffer's contents are not
    // defined, so it is reset to an empty name.
    if (!std::fgets(line, sizeof line, f)) line[0] = '\0';
    std::fclose(f);
    std::size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    return std::string(line, n);
}

void node_setup(Run& run) {
    Session& s = run.session;
    const std::string node = std::to_string(s.node);
    // board_dir already ends in a separator, so the names are simply appended: BRAXEN=/bbs with
    // /N2 gives /bbs/TRAN2.Log, /bbs/NODE2 and /bbs/qTRAK2.LOG.
    s.tran_log_path = s.board_dir + "TRAN" + node + ".Log";
    remove_file(s.tran_log_path);
    const std::string node_file = s.board_dir + "NODE" + node;
    s.log_path = s.board_dir + "qTRAK" + node + ".LOG";
    // The run needs no caller name: without a node file the line is left
    // out and the window keeps its rows.
    std::optional<std::string> caller = read_caller_name(node_file);
    if (!caller) return;
    run.screen->write("\033[0;1;33mCaller \033[37m: " + *caller + "\n\033[0m");
    // Moves the window's top from row 4 to row 6 to spare the caller line. narrow_window has to
    // run before the walk, or it would set the top back to 4.
    run.screen->set_window(0, WINDOW_TOP_WITH_CALLER, SCREEN_COLUMNS - 1, WINDOW_BOTTOM);
}

ExitCode start_transfer(Run& run, bool send, const std::vector<std::string>& args, std::size_t next) {
    const Session& s = run.session;
    // The rate is checked before the port, so a command line lacking both ends with no_rate.
    if (s.connect_rate == 0) {
        run.screen->write("No Baud Rate Defined, E.g. You forgot /Bxxxxx \n");
        return ExitCode::no_rate;
    }
    if (s.port_index == -1) {
        run.screen->write("No Serial Port Defined, E.g. You forgot /Px \n");
        return ExitCode::no_port;
    }
    const PortRequest request{run.driver_type, s.port_index, s.connect_rate, s.locked_rate};
    PortFailure failure;
    run.attach_port(open_port(request, *run.screen, run.boards, &failure));
    if (!run.port) {
        run.screen->write(failure.message + "\n");
        return ExitCode::no_port;
    }
    // The keyboard comes once the line is open, so that a line on the
    // terminal itself is never read as keys. It lives as long as the
    // process: its restore action gives the terminal back on exit, and
    // nothing may tear it down after the restore actions are gone.
    if (run.keyboard == &no_keyboard()) {
        run.keyboard =
            make_terminal_keyboard(line_fd_in(run.port.get()), line_fd_out(run.port.get())).release();
    }
    // attach_port gave the port whatever keyboard the run had at that time, possibly the one
    // without keys. The waits are set again so that they use the terminal keyboard made above.
    run.port->set_waits(&run.clock, run.keyboard);
    if (send) return send_mode(run, args, next);
    return receive_mode(run);
}

}  // namespace qtrak
