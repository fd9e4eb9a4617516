#include "port/host_port.h"

#include "port/stream_port.h"
#include "port/tty_port.h"

namespace qtrak {

std::unique_ptr<HostPort> open_host_line(const LineSpec& spec, std::int32_t rate) {
    switch (spec.kind) {
        case LineKind::stdio: return open_stdio_port();
        case LineKind::fd: return open_inherited_port(spec.fd);
        case LineKind::tty: return open_tty_port(spec.path, rate);
    }
    return nullptr;
}

}  // namespace qtrak
