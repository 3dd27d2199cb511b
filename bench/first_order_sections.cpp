// Cost per stereo frame of the first-order cascades at each instruction-set
// level (the argument: 0 scalar, 1 baseline, 2 AVX2; a level the processor
// lacks runs the widest it has): a cascade of N sections, the crossfeed's
// band limits, the clarity stage's three-band split and the whole stage.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "filters/IIR_1st.h"
#include "modules/bass_clarity/HiFi.h"
#include "modules/stereo/PassFilter.h"
#include "platform/Cpu.h"

namespace {

// Counts stereo frames, so the interleaved buffers below hold 2 * 1024 = 2048 samples.
constexpr uint32_t kFrames = 1024;

// A fixed seed gives the same samples on each call, so the levels are compared on equal input. The
// signed shift by 8 keeps values in [-2^23, 2^23), at most half of full scale in Q24.
std::vector<int32_t> Noise(size_t n) {
    std::vector<int32_t> v(n);
    uint32_t state = 7;
    for (auto &x : v) {
        state = state * 1664525u + 1013904223u;
        x = static_cast<int32_t>(state) >> 8;
    }
    return v;
}

// Holds the cap for one benchmark and puts back the earlier limit on leaving, so it does not carry
// into the next. It reads range(0), so the level must be the first registered argument.
struct LevelCap {
    dqx::cpu::Level previous;
    explicit LevelCap(benchmark::State &state)
        : previous(dqx::cpu::SetLimit(static_cast<dqx::cpu::Level>(state.range(0)))) {}
    ~LevelCap() { dqx::cpu::SetLimit(previous); }
};

// Call it after the timing loop, when iterations() has its final count.
void Frames(benchmark::State &state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames);
}

void Sections(benchmark::State &state) {
    LevelCap cap(state);
    const int32_t count = static_cast<int32_t>(state.range(1));
    IIR_NOrder_BW_LH left(count), right(count);
    left.setLPF(1000.0f, 44100.0f);
    right.setLPF(1000.0f, 44100.0f);
    std::vector<int32_t> in = Noise(2 * kFrames), out(2 * kFrames);
    for (auto _ : state) {
        // Input and output are separate, so the noise needs no refill between passes. The filters
        // are not reset and run on as in a continuous stream.
        RunStereoSections(left.sections, right.sections, count, in.data(), out.data(), kFrames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    Frames(state);
}

void BandSplit(benchmark::State &state) {
    LevelCap cap(state);
    // The low band gets one section per channel, the other two bands three, with shared edges at
    // 120 and 1200 Hz.
    IIR_NOrder_BW_LH lowL(1), lowR(1), highL(3), highR(3);
    IIR_NOrder_BW_BP bandL(3), bandR(3);
    for (IIR_NOrder_BW_LH *f : {&lowL, &lowR}) f->setLPF(120.0f, 44100.0f);
    for (IIR_NOrder_BW_LH *f : {&highL, &highR}) f->setHPF(1200.0f, 44100.0f);
    for (IIR_NOrder_BW_BP *f : {&bandL, &bandR}) f->setBPF(120.0f, 1200.0f, 44100.0f);
    std::vector<int32_t> in = Noise(2 * kFrames), low(2 * kFrames), high(2 * kFrames), band(2 * kFrames);
    for (auto _ : state) {
        RunStereoBandSplit(lowL, lowR, highL, highR, bandL, bandR, in.data(), low.data(), high.data(), band.data(),
                           kFrames);
        benchmark::DoNotOptimize(band.data());
        benchmark::ClobberMemory();
    }
    Frames(state);
}

void Clarity(benchmark::State &state) {
    LevelCap cap(state);
    HiFi hifi;
    hifi.SetClarity(0.5f);
    const std::vector<int32_t> in = Noise(2 * kFrames);
    std::vector<int32_t> buffer(2 * kFrames);
    for (auto _ : state) {
        // Process works in place, so without this refill each pass would filter the previous
        // pass's output. The copy is timed; the sizes match, so it does not allocate.
        buffer = in;
        hifi.Process(buffer.data(), static_cast<int>(kFrames));
        benchmark::DoNotOptimize(buffer.data());
    }
    Frames(state);
}

void BandLimits(benchmark::State &state) {
    LevelCap cap(state);
    PassFilter filter;
    const std::vector<int32_t> in = Noise(2 * kFrames);
    std::vector<int32_t> buffer(2 * kFrames);
    for (auto _ : state) {
        buffer = in;
        filter.ProcessFrames(buffer.data(), static_cast<int>(kFrames));
        benchmark::DoNotOptimize(buffer.data());
    }
    Frames(state);
}

// Levels by section counts, 4 * 3 = 12 runs. DenseRange includes its upper end, so the others run
// levels 0, 1 and 2.
BENCHMARK(Sections)->ArgsProduct({{0, 1, 2, 3}, {1, 3, 4}});
BENCHMARK(BandSplit)->DenseRange(0, 2);
BENCHMARK(Clarity)->DenseRange(0, 2);
BENCHMARK(BandLimits)->DenseRange(0, 2);

}  // namespace
