// The quick sender's block length against a line of known noise: frames go
// out at the fitted length, and a restart comes whenever the bits sent
// since the last one reach one error's worth.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "protocol/block_fit.h"

namespace qtrak {
namespace {

// Sends `bytes` of file at the fitted length on a line that damages one bit
// in 1/ber; the length the fit ends with.
std::size_t settle_at(BlockFit& fit, double ber, double bytes) {
    double bits_to_error = ber > 0 ? 1.0 / ber : 1e300;
    for (double sent = 0; sent < bytes;) {
        const std::size_t n = fit.length();
        fit.sent(n);
        sent += double(n);
        bits_to_error -= 8.0 * double(n + FRAME_BARE_SIZE);
        if (bits_to_error <= 0) {
            fit.restarted();
            bits_to_error += 1.0 / ber;
        }
    }
    return fit.length();
}

struct NoiseFit {
    const char* what;
    double ber;
    std::size_t low, high;  // where the length must settle
};

class BlockFitTest : public ::testing::TestWithParam<NoiseFit> {};

TEST_P(BlockFitTest, SettlesNearTheBestLengthForTheNoise) {
    const NoiseFit& c = GetParam();
    BlockFit fit(true);
    const std::size_t settled = settle_at(fit, c.ber, 4e6);
    EXPECT_GE(settled, c.low);
    EXPECT_LE(settled, c.high);
    // Without quick mode the same line sees whole blocks only.
    BlockFit plain(false);
    EXPECT_EQ(settle_at(plain, c.ber, 1e6), BLOCK_SIZE);
}

// The best lengths: sqrt(13 / (8 ber)).
INSTANTIATE_TEST_SUITE_P(
    Quick, BlockFitTest,
    ::testing::Values(NoiseFit{"clean", 0, BLOCK_SIZE, BLOCK_SIZE},
                      NoiseFit{"ber_1e7", 1e-7, 3000, BLOCK_SIZE},
                      NoiseFit{"ber_1e6", 1e-6, 1000, 1600},
                      NoiseFit{"ber_1e5", 1e-5, 300, 520},
                      NoiseFit{"ber_3e5", 3e-5, QUICK_BLOCK_MIN, 300},
                      NoiseFit{"ber_1e4", 1e-4, QUICK_BLOCK_MIN, QUICK_BLOCK_MIN}),
    [](const auto& p) { return std::string(p.param.what); });

// One burst (a few restarts at once) shortens the blocks for a while; a
// clean line grows them back to whole blocks, and a single restart never
// takes them to the shortest.
TEST(BlockFit, ABurstShortensTheBlocksAndACleanLineGrowsThemBack) {
    BlockFit fit(true);
    EXPECT_EQ(fit.length(), BLOCK_SIZE);
    fit.restarted();
    const std::size_t after_one = fit.length();
    EXPECT_GT(after_one, 1000u);
    EXPECT_LT(after_one, 2000u);
    fit.restarted();
    fit.restarted();
    EXPECT_LT(fit.length(), after_one);
    EXPECT_GE(fit.length(), QUICK_BLOCK_MIN);
    std::size_t previous = fit.length();
    double sent = 0;
    while (fit.length() < BLOCK_SIZE && sent < 8.0 * double(QUICK_FIT_MEMORY_BYTES)) {
        fit.sent(fit.length());
        sent += double(fit.length());
        EXPECT_GE(fit.length(), previous);
        previous = fit.length();
    }
    EXPECT_EQ(fit.length(), BLOCK_SIZE) << "after " << sent << " clean bytes";
}

// Against a receiver that has shown it is quick a file starts short of
// whole blocks, as on a line with an error in every 128 KiB or so (near
// the best length at 1e-6), and a clean line grows them to whole blocks
// within about 470 KiB; a restart already remembered is kept. Without
// quick mode nothing changes.
TEST(BlockFit, AQuickReceiverHasTheFileStartShortOfWholeBlocks) {
    BlockFit fit(true);
    fit.expect_errors();
    EXPECT_GT(fit.length(), 1200u);
    EXPECT_LT(fit.length(), 1400u);
    double sent = 0;
    while (fit.length() < BLOCK_SIZE && sent < 8.0 * double(QUICK_FIT_MEMORY_BYTES)) {
        fit.sent(fit.length());
        sent += double(fit.length());
    }
    EXPECT_EQ(fit.length(), BLOCK_SIZE);
    EXPECT_GT(sent, 3.2 * double(QUICK_FIT_MEMORY_BYTES));
    EXPECT_LT(sent, 4.2 * double(QUICK_FIT_MEMORY_BYTES));

    BlockFit burst(true);
    burst.restarted();
    const std::size_t after_one = burst.length();
    burst.expect_errors();
    EXPECT_EQ(burst.length(), after_one);

    BlockFit plain(false);
    plain.expect_errors();
    EXPECT_EQ(plain.length(), BLOCK_SIZE);
}

}  // namespace
}  // namespace qtrak
