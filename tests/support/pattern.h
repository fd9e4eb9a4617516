#pragma once
// File contents that look random and are the same on every run: a linear
// congruential generator from `state`, one byte of its high half a step.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qtrak::test {

inline std::vector<std::uint8_t> lcg_bytes(std::size_t n, std::uint32_t state) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) {
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 16);
    }
    return out;
}

}  // namespace qtrak::test
