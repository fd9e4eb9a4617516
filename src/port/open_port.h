// Choosing, opening and describing the run's one serial port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "port/board_table.h"
#include "port/serial_port.h"

namespace qtrak {

class Screen;

// Serial driver types, as COMDRV and /D select them.
constexpr std::int16_t DRIVER_UART = 0;
constexpr std::int16_t DRIVER_FOSSIL = 1;
constexpr std::int16_t DRIVER_STARGATE = 2;
constexpr std::int16_t DRIVER_DIGIBOARD = 3;
constexpr std::int16_t DRIVER_ARNET = 4;

// What the command line asked for.
struct PortRequest {
    std::int16_t driver_type = DRIVER_UART;
    std::int16_t port_index = -1;   // COM number minus 1
    std::int32_t connect_rate = 0;  // bit/s
    std::int32_t locked_rate = 0;   // bit/s; 0 = use connect_rate
};

// Why a port did not open, for the session to show: nothing here prints
// beyond the status line.
struct PortFailure {
    int error = 0;        // the host's errno; 0 when the host was never asked
    std::string message;  // one line without its end: the port, where its
                          // device came from, and the reason
};

// Opens the port with the request's driver type, writes the status line on
// `screen`, and registers a StarGate channel in `boards`. nullptr when the
// port cannot be opened, with the reason in `failure` when one is given.
std::unique_ptr<SerialPort> open_port(const PortRequest& request, Screen& screen,
                                      BoardTable& boards, PortFailure* failure = nullptr);

// The status line text for port_index + 1, the connect rate and the rate
// the port runs at.
std::string status_line(int com_number, std::int32_t connect_rate, std::int32_t uart_rate);

// Whether the driver type takes the rate (FOSSIL's codes, StarGate's list,
// Arnet at most 115200, the UART 1...115200).
bool driver_accepts_rate(std::int16_t driver_type, std::int32_t rate);

// Where COM<n> lives on this host: QTRAK_COM<n>, else /dev/ttyS<n-1> (on
// Windows COM<n>), or
// "-" (standard input and output) for the FOSSIL driver.
std::string port_device(int com_number, std::int16_t driver_type);

// Where port_device's answer came from, for messages:
// "QTRAK_COM1=/dev/ttyUSB0", or "/dev/ttyS0; QTRAK_COM1 not set".
std::string port_origin(int com_number, std::int16_t driver_type);

// Opens a host device for a port: a tty path, "-" or "fd:N". nullptr on
// failure (errno set).
std::unique_ptr<SerialPort> open_host_port(const std::string& device, std::int32_t rate);

// The descriptors of an open line when it is a host device (for the
// keyboard and the screen to stay off it); -1 when not.
int line_fd_in(SerialPort* port);
int line_fd_out(SerialPort* port);

}  // namespace qtrak
