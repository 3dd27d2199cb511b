// Cost per stereo frame of the crossfeed alone, the playback gain, the stereo
// widening and depth, the differential surround and the speaker correction, at
// 44100 Hz in blocks of 1024 frames, with the settings of the comparison's
// single-module cases. DQX_SIMD=baseline|avx2 in the environment caps the
// instruction-set level. The counter per_frame is the figure to read.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "modules/eq_gain/PlaybackGain.h"
#include "modules/eq_gain/SpeakerCorrection.h"
#include "modules/stereo/ColorfulMusic.h"
#include "modules/stereo/Crossfeed.h"
#include "modules/stereo/DiffSurround.h"

namespace {

constexpr unsigned kFrames = 1024;

// Interleaved stereo noise of 16-bit material at about -6 dBFS.
std::vector<int32_t> Material(size_t samples) {
    std::vector<int32_t> v(samples);
    uint32_t seed = 1;
    for (auto &x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = (static_cast<int32_t>(seed >> 17) - 16384) * 512;
    }
    return v;
}

// Each block starts from the same input; the copy is part of the figure.
template <class Module, class Run>
void RunModule(benchmark::State &state, Module &module, Run run) {
    const std::vector<int32_t> source = Material(2 * kFrames);
    std::vector<int32_t> buf(source.size());
    for (auto _ : state) {
        memcpy(buf.data(), source.data(), buf.size() * sizeof(int32_t));
        run(module, buf.data());
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(state.iterations() * kFrames),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Crossfeed(benchmark::State &state) {
    Crossfeed c;
    c.SetPreset(0x005F028A);
    RunModule(state, c, [](Crossfeed &m, int *b) { m.ProcessFrames(b, static_cast<int>(kFrames)); });
}

void BM_PlaybackGain(benchmark::State &state) {
    PlaybackGain g;
    g.SetEnable(true);
    g.SetRatio(1.0f);
    g.SetVolume(1.0f);
    g.SetMaxGainFactor(3.0f);
    RunModule(state, g, [](PlaybackGain &m, int *b) { m.Process(b, kFrames); });
}

void BM_ColorfulMusic(benchmark::State &state) {
    ColorfulMusic m;
    m.SetEnable(true);
    m.SetWidenValue(1.5f);
    m.SetMidImageValue(1.0f);
    m.SetDepthValue(200);
    RunModule(state, m, [](ColorfulMusic &c, int *b) { c.Process(b, kFrames); });
}

void BM_DiffSurround(benchmark::State &state) {
    DiffSurround d;
    d.SetEnable(true);
    d.SetDelayTime(5.0f);
    RunModule(state, d, [](DiffSurround &s, int *b) { s.Process(b, kFrames); });
}

void BM_SpeakerCorrection(benchmark::State &state) {
    SpeakerCorrection s;
    s.SetEnable(true);
    RunModule(state, s, [](SpeakerCorrection &m, int *b) { m.Process(b, kFrames); });
}

BENCHMARK(BM_Crossfeed);
BENCHMARK(BM_PlaybackGain);
BENCHMARK(BM_ColorfulMusic);
BENCHMARK(BM_DiffSurround);
BENCHMARK(BM_SpeakerCorrection);

}  // namespace
