/*
 * Answers a port's reads, writes, queue counts and clears from a LineEnd, keeping no bytes or
 * counts of its own. An operation that has to wait calls wait() once, not in a loop, so a read or
 * write may still return 0 afterwards.
 */
#include "virtual_port.h"

#include <algorithm>

namespace qtrak::vline {

VirtualPort::VirtualPort(LineEnd& line) : line_(line) {
    set_tracer(
        [](void* context, const char* op, long arg, long result) {
            static_cast<LineEnd*>(context)->traced(op, arg, result);
        },
        &line_);
}

// Moving the pointer leaves the LineEnd where it is, so line_ and the tracer's context, both set
// by the delegated constructor, stay valid.
VirtualPort::VirtualPort(std::unique_ptr<LineEnd> line) : VirtualPort(*line) { owned_ = std::move(line); }

int VirtualPort::do_read(std::uint8_t* data, std::uint16_t count, bool peek) {
    if (count == 0) return 0;
    if (line_.rx_size() == 0) line_.wait();
    // A peek yields at most one byte, whatever count says.
    return static_cast<int>(line_.take(data, peek ? 1 : count, peek));
}

int VirtualPort::do_write(const std::uint8_t* data, std::uint16_t count) {
    if (count == 0 || line_.swallows()) return count;
    if (line_.tx_room() == 0) line_.wait();
    // Asked again because the other end may have gone during wait().
    if (line_.swallows()) return count;
    // With room for 4, a write of 10 queues 4 and returns 4.
    const std::size_t n = std::min<std::size_t>(line_.tx_room(), count);
    if (n > 0) line_.put(data, n);
    return static_cast<int>(n);
}

std::int32_t VirtualPort::do_queued(Queue which) {
    switch (which) {
    case Queue::rx_waiting:
        if (line_.rx_size() == 0) line_.wait();
        return static_cast<std::int32_t>(line_.rx_size());
    case Queue::rx_ready:
    case Queue::rx_arrived:
        return static_cast<std::int32_t>(line_.rx_size());
    case Queue::tx_pending: {
        // Waits while bytes remain, not when there are none; a negative "cannot say" skips the
        // wait and is returned unchanged.
        if (line_.tx_pending() > 0) line_.wait();
        return line_.tx_pending();
    }
    case Queue::tx_free:
        return static_cast<std::int32_t>(line_.tx_room());
    case Queue::tx_in_flight:
        return line_.tx_in_flight();
    case Queue::tx_held:
        return line_.tx_held();
    }
    return PORT_UNSUPPORTED;
}

int VirtualPort::do_clear_tx() {
    line_.clear_tx();
    return 0;
}

int VirtualPort::do_clear_tx_but(std::int32_t keep) {
    // keep must be positive, since the cast would turn a negative into a huge size.
    return line_.clear_tx_but(static_cast<std::size_t>(keep)) ? 0 : PORT_UNSUPPORTED;
}

int VirtualPort::do_close_port() {
    line_.close();
    return 0;
}

}  // namespace qtrak::vline
