#pragma once
// What a failed simulated run shows: its failures and both ends' screens.

#include <string>

#include "sim.h"

namespace qtrak::test {

inline std::string failures(const sim::RunReport& r) {
    std::string all;
    for (const auto& f : r.failures) all += f + "\n";
    return all + "--- sender\n" + r.sender_screen + "\n--- receiver\n" + r.receiver_screen;
}

}  // namespace qtrak::test
