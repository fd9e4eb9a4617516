// The quick sender's block length, fitted to the noise of the line.
#pragma once

#include <cmath>
#include <cstddef>

#include "protocol/frame.h"
#include "protocol/timeouts.h"

namespace qtrak {

// A frame of payload L costs L + 13 bytes, and a damaged one costs a
// restart. With a bit error rate p a frame survives with probability about
// (1 - p)^(8(L + 13)); the share of the line that carries file bytes is best
// near L = sqrt(13 / (8 p)): about 1275 bytes at 1e-6, 400 at 1e-5, 233 at
// 3e-5. The error rate is estimated from what was sent between restarts:
// each restart counts as one bit error in the bytes sent, over a memory of
// QUICK_FIT_MEMORY_BYTES that forgets the older part as more goes out
// (both sums are scaled down by the share of the memory each frame
// renews). The memory starts full of clean bytes, so one early burst (one
// restart) brings the length only to about 1.3 KiB, and a clean line grows
// it back to the whole block within a few memories. So
//     L = sqrt(13 * bytes / restarts), between 256 and 8192,
// and 8192 while no restart is remembered. Against a receiver that has
// shown it is quick the memory starts holding one restart, as for a line
// with an error in every 128 KiB or so (1e-6): the file starts at about
// 1.3 KiB, near the best length there, since the first error costs the
// whole block it hits; a clean line grows the length back to 8192 within
// about 470 KiB. (From half a restart the blocks had grown to 2.3-2.7 KiB
// by the time a first error came at 1e-6.)
// Without quick mode every block is whole. The receiver takes any length at its position, so only the
// line sees it. Deterministic: the same frames and restarts give the same
// lengths.
class BlockFit {
public:
    explicit BlockFit(bool quick) : quick_(quick) {}

    std::size_t length() const {
        if (!quick_ || restarts_ <= 0) return BLOCK_SIZE;
        const double fitted = std::sqrt(double(FRAME_BARE_SIZE) * bytes_ / restarts_);
        if (fitted >= double(BLOCK_SIZE)) return BLOCK_SIZE;
        if (fitted <= double(QUICK_BLOCK_MIN)) return QUICK_BLOCK_MIN;
        return static_cast<std::size_t>(fitted);
    }

    // A frame of `payload` bytes went out.
    void sent(std::size_t payload) {
        if (!quick_) return;
        const double line = double(payload + FRAME_BARE_SIZE);
        const double memory = double(QUICK_FIT_MEMORY_BYTES);
        const double kept = line >= memory ? 0.0 : 1.0 - line / memory;
        bytes_ = bytes_ * kept + line;
        restarts_ *= kept;
    }

    void restarted() {
        if (quick_) restarts_ += 1.0;
    }

    // The receiver has shown it is quick, before the file's first block.
    void expect_errors() {
        if (quick_ && restarts_ < QUICK_FIT_START_RESTARTS) restarts_ = QUICK_FIT_START_RESTARTS;
    }

private:
    bool quick_;
    double bytes_ = double(QUICK_FIT_MEMORY_BYTES);
    double restarts_ = 0.0;
};

}  // namespace qtrak
