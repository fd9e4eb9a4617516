// Choosing, opening and describing the run's one serial port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "port/serial_port.h"

namespace qtrak {

// Opens the current port from the session's port_index and rates with the
// given driver type, writes the status line, and ends the run with exit
// code 5 when the port cannot be opened.
void open_port(std::int16_t driver_type);

// The status line text for port_index + 1, the connect rate and the rate
// the port runs at.
std::string status_line(int com_number, std::int32_t connect_rate, std::int32_t uart_rate);

// Whether the driver type takes the rate (FOSSIL's codes, StarGate's list,
// Arnet at most 115200, the UART 1...115200).
bool driver_accepts_rate(std::int16_t driver_type, std::int32_t rate);

// Where COM<n> lives on this host: QTRAK_COM<n>, else /dev/ttyS<n-1>, or
// "-" (standard input and output) for the FOSSIL driver.
std::string port_device(int com_number, std::int16_t driver_type);

// Opens a host device for a port: a tty path, "-" or "fd:N". nullptr on
// failure (errno set).
std::unique_ptr<SerialPort> open_host_port(const std::string& device, std::int32_t rate);

// The descriptors of the open line when it is a host device (for the
// keyboard and the screen to stay off it); -1 when not.
int line_fd_in();
int line_fd_out();

}  // namespace qtrak
