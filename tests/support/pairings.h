// Every fault case runs with plain and quick (/Q) timing on each end: the
// four pairings, for tables of cases.
#pragma once

#include <ostream>
#include <string>

namespace qtrak::test {

struct Pairing {
    const char* name;
    bool sender_quick;
    bool receiver_quick;

    // The options each end's command line gets.
    std::string sender_option() const { return sender_quick ? " /Q" : ""; }
    std::string receiver_option() const { return receiver_quick ? " /Q" : ""; }
};

inline constexpr Pairing PAIRINGS[] = {
    {"Plain", false, false},
    {"QuickSender", true, false},
    {"QuickReceiver", false, true},
    {"QuickBoth", true, true},
};

inline void PrintTo(const Pairing& p, std::ostream* os) { *os << p.name; }

}  // namespace qtrak::test
