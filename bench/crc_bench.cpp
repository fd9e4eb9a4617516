// CRC-16 over full blocks: both sides run it over every block, so it must
// keep far ahead of any serial line.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>

#include "protocol/frame.h"

namespace {

void BM_Crc16FullBlock(benchmark::State& state) {
    std::array<std::uint8_t, qtrak::BLOCK_SIZE> block{};
    std::mt19937 rng(8192);
    for (auto& b : block) b = static_cast<std::uint8_t>(rng());
    for (auto _ : state) {
        benchmark::DoNotOptimize(block.data());
        std::uint16_t crc = qtrak::crc16(block.data(), static_cast<std::uint16_t>(block.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(block.size()));
}
BENCHMARK(BM_Crc16FullBlock);

}  // namespace
