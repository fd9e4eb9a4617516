// The telnet layer over full blocks: every byte of a telnet line passes
// through it twice (escaped going out, decoded coming in), so it must keep
// far ahead of the socket.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "port/fd_port.h"
#include "port/telnet.h"

namespace {

constexpr std::size_t BLOCK = 8192;

// Random bytes: one in 256 is 0xFF, as in compressed files.
std::vector<std::uint8_t> random_block() {
    std::vector<std::uint8_t> v(BLOCK);
    std::mt19937 rng(8192);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

void BM_TelnetEncodeIntoRing(benchmark::State& state) {
    const auto block = random_block();
    qtrak::ByteRing<qtrak::TX_BUFFER_SIZE> ring;
    for (auto _ : state) {
        ring.clear();
        auto done = qtrak::TelnetCodec::encode_into(ring, block.data(), block.size());
        benchmark::DoNotOptimize(done);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(BLOCK));
}
BENCHMARK(BM_TelnetEncodeIntoRing);

void BM_TelnetDecodeInPlace(benchmark::State& state) {
    const auto block = random_block();
    std::vector<std::uint8_t> wire(qtrak::TelnetCodec::encoded_size(block.data(), block.size()));
    qtrak::TelnetCodec::encode(block.data(), block.size(), wire.data(), wire.size());
    std::vector<std::uint8_t> buffer(wire.size());
    qtrak::TelnetCodec codec;
    for (auto _ : state) {
        buffer = wire;
        std::size_t kept = codec.decode(buffer.data(), buffer.size(), buffer.data());
        benchmark::DoNotOptimize(kept);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(BM_TelnetDecodeInPlace);

}  // namespace
