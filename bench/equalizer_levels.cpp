// Cost of the graphic equalizer per frame of 1024-frame blocks, for every band
// count in stereo and mono, at each instruction-set level the processor has
// (arguments: bands, channels, level 0 scalar / 1 baseline / 2 AVX2 / 3 AVX-512). The
// counter per_frame is the figure to read.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "modules/eq_gain/IIRFilter.h"
#include "platform/Cpu.h"

namespace {

constexpr int kFrames = 1024;

void BM_Equalizer(benchmark::State &state) {
    const int bands = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    const auto level = static_cast<dqx::cpu::Level>(state.range(2));
    if (static_cast<int>(dqx::cpu::Detected()) < static_cast<int>(level)) {
        state.SkipWithError("level not available on this processor");
        return;
    }
    const dqx::cpu::Level previous = dqx::cpu::SetLimit(level);

    IIRFilter eq(bands);
    eq.SetChannels(channels);
    for (int j = 0; j < bands; ++j) eq.SetBandLevel(j, static_cast<float>(j % 7) * 2.0f - 6.0f);
    eq.SetEnable(true);
    // 16-bit material at about -6 dBFS, in Q24.
    std::vector<int32_t> source(static_cast<size_t>(kFrames) * channels);
    uint32_t seed = 1;
    for (auto &x : source) {
        seed = seed * 1664525u + 1013904223u;
        x = (static_cast<int32_t>(seed >> 17) - 16384) * 512;
    }
    std::vector<int32_t> buf(source.size());
    for (auto _ : state) {
        memcpy(buf.data(), source.data(), buf.size() * sizeof(int32_t));
        eq.Process(buf.data(), kFrames);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_frame"] =
        benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel(dqx::cpu::Name(level));
    dqx::cpu::SetLimit(previous);
}
BENCHMARK(BM_Equalizer)
    ->ArgNames({"bands", "channels", "level"})
    ->ArgsProduct({{10, 15, 25, 31}, {2, 1}, {0, 1, 2, 3}});

}  // namespace
