// Cost of the equalizer, the reverb and the stereo-field modules per stereo
// frame at 44100 Hz with typical settings, enabled, in blocks of 1024 frames;
// and of the filter sections they are built from, per sample. The counters
// per_frame and per_sample are the figures to read.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "filters/FixedBiquad.h"
#include "filters/IIR_1st.h"
#include "filters/MultiBiquad.h"
#include "modules/eq_gain/IIRFilter.h"
#include "modules/reverb/Reverberation.h"
#include "modules/stereo/ColorfulMusic.h"
#include "modules/stereo/Crossfeed.h"
#include "modules/stereo/Cure.h"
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

void PerFrame(benchmark::State &state, uint64_t perIteration, const char *name) {
    state.counters[name] = benchmark::Counter(static_cast<double>(state.iterations() * perIteration),
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Each block starts from the same input; the copy is part of the figure (a few ns per block).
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
    PerFrame(state, kFrames, "per_frame");
}

void BM_Equalizer10Bands(benchmark::State &state) {
    IIRFilter eq(10);
    eq.SetEnable(true);
    const float levels[10] = {4.0f, 3.0f, 1.5f, 0.0f, -1.0f, -1.0f, 0.0f, 1.5f, 3.0f, 4.0f};
    for (int i = 0; i < 10; ++i) eq.SetBandLevel(i, levels[i]);
    RunModule(state, eq, [](IIRFilter &m, int *b) { m.Process(b, static_cast<int>(kFrames)); });
}

void BM_ColorfulMusic(benchmark::State &state) {
    ColorfulMusic m;
    m.SetEnable(true);
    m.SetWidenValue(0.5f);
    m.SetMidImageValue(1.0f);
    m.SetDepthValue(600);
    RunModule(state, m, [](ColorfulMusic &c, int *b) { c.Process(b, kFrames); });
}

void BM_DiffSurround(benchmark::State &state) {
    DiffSurround d;
    d.SetEnable(true);
    d.SetDelayTime(5.0f);
    RunModule(state, d, [](DiffSurround &s, int *b) { s.Process(b, kFrames); });
}

void BM_Reverberation(benchmark::State &state) {
    Reverberation r;
    r.SetEnable(true);
    r.SetRoomSize(0.5f);
    r.SetWidth(1.0f);
    r.SetDamp(0.5f);
    r.SetWet(0.3f);
    r.SetDry(0.7f);
    RunModule(state, r, [](Reverberation &m, int *b) { m.Process(b, kFrames); });
}

void BM_Cure(benchmark::State &state) {
    Cure c;
    c.SetEnable(true);
    c.SetPreset(0x002D02BC);
    RunModule(state, c, [](Cure &m, int *b) { m.Process(b, kFrames); });
}

// The crossfeed filters alone, without the band limits around them in Cure.
void BM_Crossfeed(benchmark::State &state) {
    Crossfeed c;
    c.SetPreset(0x005F028A);
    RunModule(state, c, [](Crossfeed &m, int *b) { m.ProcessFrames(b, static_cast<int>(kFrames)); });
}

BENCHMARK(BM_Equalizer10Bands);
BENCHMARK(BM_ColorfulMusic);
BENCHMARK(BM_DiffSurround);
BENCHMARK(BM_Reverberation);
BENCHMARK(BM_Cure);
BENCHMARK(BM_Crossfeed);

template <class Section>
void PerSample(benchmark::State &state, Section &section) {
    const std::vector<int32_t> in = Material(4096);
    int32_t sink = 0;
    for (auto _ : state) {
        for (int32_t x : in) sink ^= section(x);
        benchmark::DoNotOptimize(sink);
    }
    PerFrame(state, in.size(), "per_sample");
}

void BM_FixedBiquadSample(benchmark::State &state) {
    FixedBiquad f;
    f.SetLowPassParameter(0, 1000.0f, 44100.0f, 0.707f);
    auto step = [&](int32_t x) { return f.ProcessSample(x); };
    PerSample(state, step);
}

void BM_MultiBiquadSample(benchmark::State &state) {
    MultiBiquad f;
    f.RefreshFilter(MultiBiquad::Peaking, 6.0f, 1000.0f, 44100.0f, 1.0f, false);
    auto step = [&](int32_t x) { return f.ProcessSample(x); };
    PerSample(state, step);
}

void BM_ThirdOrderLowPassSample(benchmark::State &state) {
    IIR_NOrder_BW_LH f(3);
    f.setLPF(18000.0f, 44100.0f);
    auto step = [&](int32_t x) { return f.Process(x); };
    PerSample(state, step);
}

BENCHMARK(BM_FixedBiquadSample);
BENCHMARK(BM_MultiBiquadSample);
BENCHMARK(BM_ThirdOrderLowPassSample);

}  // namespace
