// Seeded byte faults of one direction: drops, error bursts and bit errors.
#pragma once

#include <cstdint>
#include <random>

#include "options.h"

namespace qline {

// What the line did to one byte.
enum class Fate : uint8_t {
    INTACT,     // delivered as written
    CORRUPTED,  // delivered with another value
    DROPPED,    // never delivered
};

// Applies the faults of one direction to its byte stream in order. The same seed,
// direction, options and byte stream give the same fates and values, whatever the
// timing, so a failing run is reproduced by its seed alone. All randomness comes
// straight from std::mt19937_64, whose output the standard fixes, and not from the
// library's distributions, whose algorithms it does not.
class FaultModel {
public:
    FaultModel(const DirFaults& faults, uint64_t seed, int dir);

    // May change byte; on DROPPED its value is meaningless.
    Fate apply(uint8_t& byte);

private:
    double uniform();            // [0, 1)
    uint64_t bits_until_error(); // good bits before the next flipped one

    std::mt19937_64 rng_;
    double ber_;
    double burst_prob_;
    uint64_t burst_len_;
    double drop_;
    uint64_t burst_left_ = 0;
    uint64_t good_bits_ = 0;  // countdown to the next bit error
};

}  // namespace qline
