// What a TCP socket still holds of what the port handed it, where the host
// gives no queue figure (Windows has no SIOCOUTQ) but counts the
// connection's traffic (SIO_TCP_INFO): the bytes handed and not yet sent,
// plus those sent and not yet acknowledged. That is the queue a restart
// cannot take back, as SIOCOUTQ counts it on Linux.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qtrak {

// A connection's counters as the host reports them.
struct TcpCounters {
    std::uint64_t bytes_out = 0;      // sent since the connection began
    std::uint64_t bytes_retrans = 0;  // of those, sent again
    std::uint64_t in_flight = 0;      // sent and not yet acknowledged
    std::uint64_t send_window = 0;    // what the far end will take now
};

class TcpSendQueue {
public:
    // The counters when the port takes the socket over: what the caller
    // sent before (a board's greeting) is none of the port's.
    void start(const TcpCounters& now);
    // The port handed the socket `n` more bytes.
    void handed(std::size_t n) { handed_ += static_cast<std::int64_t>(n); }
    // What the socket holds now of what was handed, and sent unacknowledged.
    std::uint64_t queued(const TcpCounters& now);

private:
    std::int64_t handed_ = 0;
    // The sent count (less retransmissions) less what was handed, when
    // nothing handed was left unsent.
    std::int64_t base_ = 0;
};

// Windows: the host's counters of a connected socket; false where it keeps
// none for it (before Windows 10 1703, under wine). Through the reader
// last given to use_tcp_counters, the host's own unless a test's.
using TcpCountersReader = bool (*)(std::uintptr_t socket, TcpCounters& out);
bool read_tcp_counters(std::uintptr_t socket, TcpCounters& out);
// Puts `reader` in place (nullptr: the host's); returns the one before.
TcpCountersReader use_tcp_counters(TcpCountersReader reader);

}  // namespace qtrak
