// A line of the host that open_port opens: on POSIX a tty, standard input
// and output or an inherited descriptor (FdPort); on Windows a COM port,
// the standard handles, or an inherited socket or pipe handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "port/line_address.h"
#include "port/serial_port.h"

namespace qtrak {

class HostPort : public SerialPort {
public:
    // Operations a driver type withholds answer PORT_UNSUPPORTED.
    bool offers_tx_pending = true;
    bool offers_set_rts = true;
    // Runs once when the port is closed (the board table forgets the port).
    std::function<void()> on_close;

    // Makes the line a telnet connection: 0xFF escaped both ways, options
    // negotiated, BINARY asked for at once. Before the first operation.
    virtual void use_telnet() = 0;

    // The line's rate in bit/s (the connect rate): where the host cannot
    // take back what it has queued, what is handed to it is paced at this.
    virtual void pace_at(std::int32_t /*rate*/) {}

    // The descriptors the line reaches, for the keyboard and the screen to
    // stay off it; -1 where it reaches none of the process's descriptors.
    virtual int in_fd() const = 0;
    virtual int out_fd() const = 0;
};

// Opens the line `address` names at `rate` (the tty or COM port's rate; a
// stream keeps its own). nullptr with errno on failure. The telnet mode of
// the address is not applied here.
std::unique_ptr<HostPort> open_host_line(const LineAddress& address, std::int32_t rate);

// Where COM<n> is when QTRAK_COM<n> does not say: /dev/ttyS<n-1>, or on
// Windows COM<n> itself.
std::string default_com_device(int com_number);

}  // namespace qtrak
