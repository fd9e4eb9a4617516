// SIO_TCP_INFO is in mstcpip.h only for builds that need Windows 10 1703;
// this program runs on older ones too, where the ioctl fails.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif
#include "port/tcp_send_queue.h"

#include <winsock2.h>
#include <mstcpip.h>

namespace qtrak {

namespace {

bool host_tcp_counters(std::uintptr_t socket, TcpCounters& out) {
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD got = 0;
    if (WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info,
                 &got, nullptr, nullptr) != 0 ||
        got < sizeof info) {
        return false;
    }
    out.bytes_out = info.BytesOut;
    out.bytes_retrans = info.BytesRetrans;
    out.in_flight = info.BytesInFlight;
    out.send_window = info.SndWnd;
    return true;
}

TcpCountersReader reader_ = &host_tcp_counters;

}  // namespace

bool read_tcp_counters(std::uintptr_t socket, TcpCounters& out) { return reader_(socket, out); }

TcpCountersReader use_tcp_counters(TcpCountersReader reader) {
    const TcpCountersReader before = reader_;
    reader_ = reader != nullptr ? reader : &host_tcp_counters;
    return before;
}

}  // namespace qtrak
