// The limiter per sample, idle and while limiting, and the idle path of the
// unit (headphone mode, every module off) per stereo frame.
#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

#include "modules/eq_gain/SoftwareLimiter.h"
#include "unit/ProcessUnit_FX.h"
#include "BenchUnit.h"

namespace {

std::vector<int32_t> Noise(size_t n, int32_t amplitude) {
    std::vector<int32_t> v(n);
    uint32_t seed = 1;
    for (auto &x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<int32_t>(static_cast<int64_t>(static_cast<int32_t>(seed)) * amplitude >> 31);
    }
    return v;
}

void LimiterPerSample(benchmark::State &state, int32_t amplitude) {
    SoftwareLimiter l;
    const std::vector<int32_t> in = Noise(4096, amplitude);
    int32_t sink = 0;
    for (auto _ : state) {
        for (int32_t x : in) sink ^= l.Process(x);
        benchmark::DoNotOptimize(sink);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void BM_LimiterIdle(benchmark::State &state) { LimiterPerSample(state, 0x400000); }       // -12 dBFS
void BM_LimiterLimiting(benchmark::State &state) { LimiterPerSample(state, 0x4000000); }  // +12 dBFS
BENCHMARK(BM_LimiterIdle);
BENCHMARK(BM_LimiterLimiting);

// Two limiters on interleaved stereo frames in 1024-frame blocks, as the unit
// calls them; items are stereo frames. Each pass starts from a fresh copy of
// the input (the copy is timed too: pausing the timer costs more).
void LimiterStereoBlocks(benchmark::State &state, int32_t amplitude, bool together) {
    SoftwareLimiter left, right;
    const std::vector<int32_t> in = Noise(2 * 4096, amplitude);
    std::vector<int32_t> buf(in.size());
    constexpr uint32_t kFrames = 1024;
    for (auto _ : state) {
        std::copy(in.begin(), in.end(), buf.begin());
        for (size_t at = 0; at < buf.size(); at += 2 * kFrames) {
            if (together) {
                SoftwareLimiter::ProcessStereo(left, right, buf.data() + at, kFrames);
            } else {
                left.Process(buf.data() + at, kFrames, 2);
                right.Process(buf.data() + at + 1, kFrames, 2);
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size() / 2));
}

void BM_LimiterStereoIdle(benchmark::State &state) { LimiterStereoBlocks(state, 0x400000, false); }
void BM_LimiterStereoLimiting(benchmark::State &state) { LimiterStereoBlocks(state, 0x4000000, false); }
void BM_LimiterStereoFormIdle(benchmark::State &state) { LimiterStereoBlocks(state, 0x400000, true); }
void BM_LimiterStereoFormLimiting(benchmark::State &state) { LimiterStereoBlocks(state, 0x4000000, true); }
BENCHMARK(BM_LimiterStereoIdle);
BENCHMARK(BM_LimiterStereoLimiting);
BENCHMARK(BM_LimiterStereoFormIdle);
BENCHMARK(BM_LimiterStereoFormLimiting);

void BM_IdlePathPerStereoFrame(benchmark::State &state) {
    ProcessUnit_FX unit;
    ConfigureAndEnable(unit);
    unit.processMode = 1;
    const int frames = static_cast<int>(state.range(0));
    std::vector<int16_t> buf(2 * static_cast<size_t>(frames));
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<int16_t>(i * 2654435761u >> 20);
    for (auto _ : state) {
        unit.processBuffer(buf.data(), frames);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
    state.SetLabel("items = stereo frames");
}
BENCHMARK(BM_IdlePathPerStereoFrame)->Arg(256)->Arg(1024)->Arg(4096);

}  // namespace
