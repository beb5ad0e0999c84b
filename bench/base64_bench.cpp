// Encoding and decoding speed of the Base64 codec (HTTP tokens, admin files).
#include <benchmark/benchmark.h>

#include "common/base64.h"

static void BM_Base64Encode(benchmark::State& state) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0xA5);
    for (auto _ : state) benchmark::DoNotOptimize(kwq::base64Encode(data));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(4096)->Arg(1 << 20);

static void BM_Base64Decode(benchmark::State& state) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0xA5);
    const auto text = kwq::base64Encode(data);
    for (auto _ : state) benchmark::DoNotOptimize(kwq::base64Decode(text));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(4096)->Arg(1 << 20);
