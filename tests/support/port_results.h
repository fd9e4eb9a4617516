// The port's results by name in a test's failure message, and a watch on
// the results of a port's operations.
#pragma once

#include <cstdint>
#include <optional>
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

// How the last failed operation of the port it watches failed, or done
// while none has: what the port's tracer saw since `watch`. Running out of
// bytes or of room is an answer, not a failure.
class FailureWatch {
public:
    void watch(SerialPort& port) {
        last_ = PortResult::done;
        port.set_tracer(&FailureWatch::seen, this);
    }
    PortResult last() const { return last_; }

private:
    static void seen(void* self, const char* /*op*/, long /*arg*/, long result) {
        const auto r = static_cast<PortResult>(result);
        if (result < 0 && r != PortResult::rx_empty && r != PortResult::tx_full) {
            static_cast<FailureWatch*>(self)->last_ = r;
        }
    }
    PortResult last_ = PortResult::done;
};

}  // namespace qtrak
