#include "port/open_port.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/screen.h"
#include "host/text.h"
#include "port/board_table.h"
#include "port/fd_port.h"
#include "port/line_spec.h"
#include "port/stream_port.h"
#include "port/tty_port.h"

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

std::unique_ptr<FdPort> open_line(const std::string& device, std::int32_t rate) {
    const LineSpec spec = parse_line_spec(device);
    if (!spec.ok()) {
        errno = EINVAL;
        return nullptr;
    }
    std::unique_ptr<FdPort> port;
    switch (spec.kind) {
        case LineKind::stdio: port = open_stdio_port(); break;
        case LineKind::fd: port = open_inherited_port(spec.fd); break;
        case LineKind::tty: return open_tty_port(spec.path, rate);
    }
    if (port && spec.telnet) port->use_telnet();
    return port;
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
    const std::string name = "QTRAK_COM" + std::to_string(com_number);
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && *value != '\0') return value;
    // A FOSSIL driver owned the line before we ran; here the caller does.
    if (driver_type == DRIVER_FOSSIL) return "-";
    return "/dev/ttyS" + std::to_string(com_number - 1);
}

std::unique_ptr<SerialPort> open_host_port(const std::string& device, std::int32_t rate) {
    return open_line(device, rate);
}

std::unique_ptr<SerialPort> open_port(const PortRequest& request, Screen& screen,
                                      BoardTable& boards) {
    const std::int16_t driver_type = request.driver_type;
    const std::int32_t rate = request.locked_rate != 0 ? request.locked_rate : request.connect_rate;
    const int com = request.port_index + 1;

    screen.write_status(status_line(com, request.connect_rate, rate));

    if (driver_type == DRIVER_STARGATE) apply_serial_cfg(boards, "serial.cfg");

    bool allowed = request.port_index >= 0 && driver_accepts_rate(driver_type, rate);
    int board = -1;
    if (allowed && driver_type == DRIVER_STARGATE) {
        board = board_for_port(boards, request.port_index);
        allowed = board >= 0;
    }
    std::unique_ptr<FdPort> port;
    if (allowed) port = open_line(port_device(com, driver_type), rate);
    if (!port || port->status != 0) return nullptr;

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
    return port;
}

int line_fd_in(SerialPort* port) {
    const auto* fd_port = dynamic_cast<const FdPort*>(port);
    return fd_port ? fd_port->in_fd() : -1;
}

int line_fd_out(SerialPort* port) {
    const auto* fd_port = dynamic_cast<const FdPort*>(port);
    return fd_port ? fd_port->out_fd() : -1;
}

}  // namespace qtrak
