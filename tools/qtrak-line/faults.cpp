#include "faults.h"

#include <cmath>

namespace qline {

namespace {
constexpr uint64_t NO_ERROR = UINT64_MAX;
constexpr int DATA_BITS = 8;  // only data bits are flipped; framing bits carry nothing
}  // namespace

FaultModel::FaultModel(const DirFaults& faults, uint64_t seed, int dir)
    : ber_(faults.ber),
      burst_prob_(faults.burst_len > 0 ? faults.burst_prob : 0.0),
      burst_len_(faults.burst_len),
      drop_(faults.drop) {
    std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32),
                      static_cast<uint32_t>(dir) + 1u};
    rng_.seed(seq);
    good_bits_ = bits_until_error();
}

double FaultModel::uniform() {
    return static_cast<double>(rng_() >> 11) * 0x1.0p-53;
}

// Geometric gap between bit errors: one draw per error instead of one per bit, so
// a tiny bit error rate costs nothing on a fast unpaced line.
uint64_t FaultModel::bits_until_error() {
    if (ber_ <= 0.0) return NO_ERROR;
    if (ber_ >= 1.0) return 0;
    double gap = std::floor(std::log1p(-uniform()) / std::log1p(-ber_));
    if (!(gap < 1e18)) return NO_ERROR - 1;
    return static_cast<uint64_t>(gap);
}

Fate FaultModel::apply(uint8_t& byte) {
    if (drop_ > 0.0 && uniform() < drop_) return Fate::DROPPED;

    const uint8_t original = byte;
    if (burst_left_ == 0 && burst_prob_ > 0.0 && uniform() < burst_prob_) burst_left_ = burst_len_;
    if (burst_left_ > 0) {
        --burst_left_;
        byte = static_cast<uint8_t>(rng_());
    }

    if (good_bits_ != NO_ERROR) {
        int bit = 0;
        while (good_bits_ < static_cast<uint64_t>(DATA_BITS - bit)) {
            bit += static_cast<int>(good_bits_);
            byte = static_cast<uint8_t>(byte ^ (1u << bit));
            ++bit;
            good_bits_ = bits_until_error();
            if (good_bits_ == NO_ERROR) break;
        }
        if (good_bits_ != NO_ERROR) good_bits_ -= static_cast<uint64_t>(DATA_BITS - bit);
    }
    return byte == original ? Fate::INTACT : Fate::CORRUPTED;
}

}  // namespace qline
