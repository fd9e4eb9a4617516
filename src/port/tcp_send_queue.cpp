#include "port/tcp_send_queue.h"

namespace qtrak {

namespace {

std::int64_t sent_once(const TcpCounters& c) {
    return c.bytes_out > c.bytes_retrans ? static_cast<std::int64_t>(c.bytes_out - c.bytes_retrans) : 0;
}

}  // namespace

void TcpSendQueue::start(const TcpCounters& now) {
    handed_ = 0;
    base_ = sent_once(now);
}

std::uint64_t TcpSendQueue::queued(const TcpCounters& now) {
    const std::int64_t sent = sent_once(now);
    std::int64_t unsent = handed_ - (sent - base_);
    // Whatever the counters mean by their figures, the estimate must not
    // stick. Sent beyond what was handed (the caller's own unsent bytes
    // went first, or retransmissions counted as sent), or nothing in flight
    // with the far end's window open (the stack has sent all it holds):
    // nothing handed is left unsent. Counters gone back: none of it is sent.
    const bool idle = now.in_flight == 0 && now.send_window > 0;
    if (idle || unsent < 0) {
        unsent = 0;
    } else if (unsent > handed_) {
        unsent = handed_;
    }
    base_ = sent - (handed_ - unsent);
    return static_cast<std::uint64_t>(unsent) + now.in_flight;
}

}  // namespace qtrak
