#include "port/open_port.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "host/screen.h"
#include "host/text.h"
#include "port/board_table.h"
#include "port/host_port.h"
#include "port/line_address.h"

namespace qtrak {

namespace {

// The rates of the FOSSIL interface's baud-rate codes.
constexpr std::int32_t FOSSIL_RATES[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400};
// The rates a StarGate board takes.
constexpr std::int32_t STARGATE_RATES[] = {50,   75,   110,  134,  135,  150,  200,   300,  600,
                                           1050, 1200, 1800, 2400, 4800, 9600, 19200, 38400};
// The UART's divisor is 115200 / rate.
constexpr std::int32_t UART_MAX_RATE = 115200;
constexpr std::int32_t ARNET_MAX_RATE = 115200;

template <std::size_t N>
bool listed(const std::int32_t (&rates)[N], std::int32_t rate) {
    return std::find(std::begin(rates), std::end(rates), rate) != std::end(rates);
}

// Every kind of line is paced at `rate` where its queue cannot be flushed:
// a pty reached by path, on standard input and output or through a
// descriptor, a socket, a pipe.
std::unique_ptr<HostPort> open_address(const LineAddress& address, std::int32_t rate) {
    std::unique_ptr<HostPort> port = open_host_line(address, rate);
    if (port && address.kind != LineKind::tty && address.telnet) port->use_telnet();
    if (port) port->pace_at(rate);
    return port;
}

std::unique_ptr<HostPort> open_line(const std::string& device, std::int32_t rate) {
    const LineAddress address = parse_line_address(device);
    if (!address.ok()) {
        errno = EINVAL;
        return nullptr;
    }
    return open_address(address, rate);
}

const char* driver_name(std::int16_t driver_type) {
    switch (driver_type) {
        case DRIVER_UART: return "UART";
        case DRIVER_FOSSIL: return "FOSSIL";
        case DRIVER_STARGATE: return "StarGate";
        case DRIVER_DIGIBOARD: return "DigiBoard";
        case DRIVER_ARNET: return "Arnet";
        default: return "unknown";
    }
}

template <std::size_t N>
std::string rate_list(const std::int32_t (&rates)[N]) {
    std::string text;
    for (const std::int32_t r : rates) {
        if (!text.empty()) text += ", ";
        text += std::to_string(r);
    }
    return text;
}

// The rates a driver type takes, as the console shows them.
std::string rate_range(std::int16_t driver_type) {
    switch (driver_type) {
        case DRIVER_UART: return "1 to " + std::to_string(UART_MAX_RATE);
        case DRIVER_FOSSIL: return rate_list(FOSSIL_RATES);
        case DRIVER_STARGATE: return rate_list(STARGATE_RATES);
        case DRIVER_DIGIBOARD: return "1 or more";
        case DRIVER_ARNET: return "1 to " + std::to_string(ARNET_MAX_RATE);
        default: return "none";
    }
}

// The host's reason in the words of the line's kind: a busy lock, a path
// that is no tty and a closed descriptor say more than their errno text.
std::string open_error_text(const LineAddress& address, int err) {
    if (address.kind == LineKind::tty && err == EWOULDBLOCK) {
        return "device busy (another program holds its lock)";
    }
    if (address.kind == LineKind::tty && err == ENOTTY) return "not a terminal device";
    if (address.kind == LineKind::fd && err == EBADF) {
        return "descriptor " + std::to_string(address.fd) + " is not open";
    }
    if (address.kind == LineKind::stdio && err == EBADF) {
        return "standard input or output is not open";
    }
    return std::strerror(err);
}

std::string port_variable(int com_number) { return "QTRAK_COM" + std::to_string(com_number); }

void fail(PortFailure* failure, int err, std::string message) {
    if (!failure) return;
    failure->error = err;
    failure->message = std::move(message);
}

// Before the port has a clock, an empty rx_waiting waits about one
// hundredth for input.
constexpr int STALE_QUIET_LOOKS = 3;
constexpr int STALE_MOST_LOOKS = 100;

void discard_stale_input(SerialPort& port) {
    flush_rx(port);
    int quiet = 0;
    for (int look = 0; quiet < STALE_QUIET_LOOKS && look < STALE_MOST_LOOKS; ++look) {
        if (port.rx_waiting() > 0) {
            flush_rx(port);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
}

}  // namespace

std::string status_line(int com_number, std::int32_t connect_rate, std::int32_t uart_rate) {
    // Code page 437's B3h, a light vertical line: U+2502 on a UTF-8
    // console, else the nearest ASCII character.
    const char* bar = locale_is_utf8() ? "\xE2\x94\x82" : "|";
    char text[160];
    std::snprintf(text, sizeof text,
                  "\x1b[0;30;47m COM%d         %s        Connect Rate %-8ld      %s"
                  "        Uart Rate %-8ld  \x1b[0m\n",
                  com_number, bar, static_cast<long>(connect_rate), bar,
                  static_cast<long>(uart_rate));
    return text;
}

bool driver_accepts_rate(std::int16_t driver_type, std::int32_t rate) {
    switch (driver_type) {
        case DRIVER_UART: return rate >= 1 && rate <= UART_MAX_RATE;
        case DRIVER_FOSSIL: return listed(FOSSIL_RATES, rate);
        case DRIVER_STARGATE: return listed(STARGATE_RATES, rate);
        case DRIVER_DIGIBOARD: return rate >= 1;
        case DRIVER_ARNET: return rate >= 1 && rate <= ARNET_MAX_RATE;
        default: return false;
    }
}

std::string port_device(int com_number, std::int16_t driver_type) {
    const std::string name = port_variable(com_number);
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && *value != '\0') return value;
    // A FOSSIL driver owned the line before we ran; here the caller does.
    if (driver_type == DRIVER_FOSSIL) return "-";
    return default_com_device(com_number);
}

std::string port_origin(int com_number, std::int16_t driver_type) {
    const std::string name = port_variable(com_number);
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && *value != '\0') return name + "=" + value;
    const std::string device = port_device(com_number, driver_type);
    if (device == "-") return "standard input and output, the FOSSIL default; " + name + " not set";
    return device + "; " + name + " not set";
}

std::unique_ptr<SerialPort> open_host_port(const std::string& device, std::int32_t rate) {
    return open_line(device, rate);
}

std::unique_ptr<SerialPort> open_port(const PortRequest& request, Screen& screen,
                                      BoardTable& boards, PortFailure* failure) {
    const std::int16_t driver_type = request.driver_type;
    const std::int32_t rate = request.locked_rate != 0 ? request.locked_rate : request.connect_rate;
    const int com = request.port_index + 1;

    screen.write_status(status_line(com, request.connect_rate, rate));

    if (driver_type == DRIVER_STARGATE) apply_serial_cfg(boards, "serial.cfg");

    const std::string com_name = "COM" + std::to_string(com);
    if (request.port_index < 0) {
        fail(failure, 0, com_name + ": no such port");
        return nullptr;
    }
    if (!driver_accepts_rate(driver_type, rate)) {
        fail(failure, 0,
             com_name + ": " + std::to_string(rate) + " bit/s (" +
                 (request.locked_rate != 0 ? "/L" : "/B") + ") is outside the " +
                 driver_name(driver_type) + " driver's rates (" + rate_range(driver_type) + ")");
        return nullptr;
    }
    int board = -1;
    if (driver_type == DRIVER_STARGATE) {
        board = board_for_port(boards, request.port_index);
        if (board < 0) {
            fail(failure, 0, com_name + ": no StarGate board holds this port (see serial.cfg)");
            return nullptr;
        }
    }
    const std::string device = port_device(com, driver_type);
    const LineAddress address = parse_line_address(device);
    if (!address.ok()) {
        const char* set = std::getenv(port_variable(com).c_str());
        fail(failure, EINVAL,
             com_name + ": " + (set != nullptr ? port_variable(com) + "=" : "") + address.error);
        return nullptr;
    }
    std::unique_ptr<HostPort> port = open_address(address, rate);
    // What leaves a modem is the connect rate, whatever the rate between it
    // and the port.
    if (port) port->pace_at(request.connect_rate);
    if (!port) {
        const int err = errno;
        fail(failure, err,
             com_name + " (" + port_origin(com, driver_type) + "): " + open_error_text(address, err));
        return nullptr;
    }

    // The operations the driver type does not have.
    if (driver_type == DRIVER_FOSSIL) port->offers_set_rts = false;
    if (driver_type == DRIVER_ARNET) port->offers_tx_pending = false;
    if (board >= 0) {
        const std::int16_t index = request.port_index;
        auto& open = boards[static_cast<std::size_t>(board)].open_ports;
        open.push_back(index);
        // The table outlives the port: both belong to the run, the port is
        // closed before the run ends.
        port->on_close = [&open, index] {
            open.erase(std::remove(open.begin(), open.end(), index), open.end());
        };
    }

    port->use_xon_xoff(0);
    port->use_rts_cts(1);
    // A port opens with nothing received, as a UART's buffers start empty:
    // what waits on the line now is an earlier call's (a stream cut off, a
    // stale EOT or SENDER_READY) and would be taken for this one's. Its last
    // bytes may still be on their way through the host (a pty's queue, a
    // relay): they go too, until the line has been quiet for a moment.
    discard_stale_input(*port);
    return port;
}

int line_fd_in(SerialPort* port) {
    const auto* host_port = dynamic_cast<const HostPort*>(port);
    return host_port ? host_port->in_fd() : -1;
}

int line_fd_out(SerialPort* port) {
    const auto* host_port = dynamic_cast<const HostPort*>(port);
    return host_port ? host_port->out_fd() : -1;
}

}  // namespace qtrak
