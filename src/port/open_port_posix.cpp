/*
 * Chooses the backend for a parsed line address and names the default serial device.
 */
#include "port/host_port.h"

#include "port/stream_port.h"
#include "port/tty_port.h"

namespace qtrak {

std::unique_ptr<HostPort> open_host_line(const LineAddress& address, std::int32_t rate) {
    switch (address.kind) {
        case LineKind::stdio: return open_stdio_port();
        case LineKind::fd: return open_inherited_port(address.fd);
        case LineKind::tty: return open_tty_port(address.path, rate);
    }
    return nullptr;
}

std::string default_com_device(int com_number) {
    // Device numbers start at 0: com_number 1 gives /dev/ttyS0, 3 gives /dev/ttyS2.
    return "/dev/ttyS" + std::to_string(com_number - 1);
}

}  // namespace qtrak
