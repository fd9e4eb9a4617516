// The port's results by name in a test's failure message.
#pragma once

#include <ostream>

#include "port/serial_port.h"

namespace qtrak {

inline const char* result_name(PortResult r) {
    switch (r) {
    case PortResult::done: return "done";
    case PortResult::rx_empty: return "rx_empty";
    case PortResult::tx_full: return "tx_full";
    case PortResult::unsupported: return "unsupported";
    case PortResult::driver_error: return "driver_error";
    }
    return "?";
}

inline void PrintTo(PortResult r, std::ostream* os) { *os << result_name(r); }
inline void PrintTo(const Moved& m, std::ostream* os) { *os << result_name(m.result) << ", " << m.count << " moved"; }

}  // namespace qtrak
