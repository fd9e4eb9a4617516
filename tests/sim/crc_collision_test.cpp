// The simulation counts a file apart, as the line's doing, only when what
// differs could have sat in one block that kept its CRC-16; anything else a
// run finds wrong must stay a failure.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "sim.h"
#include "support/pattern.h"

namespace qtrak::test {
namespace {

// Three bytes whose difference no CRC-16 sees.
std::vector<std::uint8_t> unseen_difference() {
    const std::uint8_t zeros[3] = {};
    for (unsigned b1 = 0; b1 < 256; ++b1) {
        for (unsigned b2 = 0; b2 < 256; ++b2) {
            const std::uint8_t d[3] = {1, static_cast<std::uint8_t>(b1), static_cast<std::uint8_t>(b2)};
            if (crc16(d, 3) == crc16(zeros, 3)) return {d[0], d[1], d[2]};
        }
    }
    return {};
}

TEST(CrcCollision, OnlyWhatOneBlockCouldHideIsCountedApart) {
    const std::vector<std::uint8_t> d = unseen_difference();
    ASSERT_EQ(d.size(), 3u);
    const std::vector<std::uint8_t> want = lcg_bytes(40000, 12345);
    auto with = [&](std::vector<std::size_t> at, std::vector<std::uint8_t> diff, std::size_t size) {
        std::vector<std::uint8_t> got(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(size));
        for (std::size_t where : at) {
            for (std::size_t i = 0; i < diff.size(); ++i) got[where + i] ^= diff[i];
        }
        return got;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> got;
        bool apart;
    };
    const Case cases[] = {
        {"unseen, inside a fitted block off the 8192 grid", with({1000}, d, want.size()), true},
        {"unseen, across the 8192 boundary", with({8190}, d, want.size()), true},
        {"unseen, in a prefix", with({20000}, d, 30000), true},
        {"one byte wrong", with({1000}, {0x40}, want.size()), false},
        {"unseen pattern shifted by a bit", with({1000}, {2, static_cast<std::uint8_t>(d[1] << 1), d[2]}, want.size()), false},
        {"unseen twice, further apart than one block", with({8190, 20000}, d, want.size()), false},
        {"longer than the source", [&] { auto g = want; g.push_back(0); return g; }(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::crc_collision(c.got, want), c.apart) << c.what;
    }
}

// A head's length with its lowest bit flipped: the block read one byte
// short, with the CRC-16 the sender gave the whole block (two bytes
// chosen to make it).
TEST(CrcCollision, AShortenedBlockCountsOnlyAsTheBlockTheSenderBeganThere) {
    const std::vector<std::uint8_t> want = lcg_bytes(20000, 777);
    const std::size_t at = 4096, n = 1500;  // sent as 1501
    const std::uint16_t sent_crc = crc16(want.data() + at, static_cast<std::uint16_t>(n + 1));
    std::vector<std::uint8_t> got = want;
    bool made = false;
    for (unsigned v = 0; v < 65536 && !made; ++v) {
        got[at + n - 2] = static_cast<std::uint8_t>(v);
        got[at + n - 1] = static_cast<std::uint8_t>(v >> 8);
        made = got != want && crc16(got.data() + at, static_cast<std::uint16_t>(n)) == sent_crc;
    }
    ASSERT_TRUE(made);
    struct Case {
        const char* what;
        std::vector<sim::SentBlock> sent;
        bool apart;
    };
    const auto o = static_cast<std::int32_t>(at);
    const Case cases[] = {
        {"the sender's block there", {{"F", 0, 4096, 0x1234}, {"F", o, n + 1, sent_crc}}, true},
        {"no blocks known", {}, false},
        {"that CRC, sent at another offset", {{"F", o + 1, n + 1, sent_crc}}, false},
        {"that CRC, a length two bits away", {{"F", o, n + 3, sent_crc}}, false},
        {"another CRC there", {{"F", o, n + 1, static_cast<std::uint16_t>(sent_crc ^ 1)}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::crc_collision(got, want, c.sent), c.apart) << c.what;
    }
}

}  // namespace
}  // namespace qtrak::test
