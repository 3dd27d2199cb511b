// Cost of playback gain, dynamic bass, bass and clarity enhancers and speaker
// correction per stereo frame, and the whole headphone chain with every
// fixed-point module on (no float stage) as a realtime factor at 44100 Hz.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "modules/bass_clarity/DrelmBass.h"
#include "modules/bass_clarity/DrelmClarity.h"
#include "modules/bass_clarity/DynamicSystem.h"
#include "modules/bass_clarity/Polyphase.h"
#include "modules/eq_gain/PlaybackGain.h"
#include "modules/eq_gain/SpeakerCorrection.h"
#include "unit/ProcessUnit_FX.h"
#include "BenchUnit.h"

namespace {

constexpr int kFrames = 1024;

// Scales a signed 32-bit random value by amplitude / 2^31, which gives a range from -amplitude to
// just under +amplitude. The product needs 64 bits: for amplitude 0x400000 the lowest seed gives
// -2^31 * 2^22 = -2^53, and the shift by 31 brings it back to -2^22.
std::vector<int32_t> Noise(size_t n, int32_t amplitude) {
    std::vector<int32_t> v(n);
    uint32_t seed = 1;
    for (auto &x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<int32_t>(static_cast<int64_t>(static_cast<int32_t>(seed)) * amplitude >> 31);
    }
    return v;
}

// Runs `process` on fresh copies of a -12 dBFS stereo block; reports time per frame.
template <class Process>
void PerStereoFrame(benchmark::State &state, Process process) {
    // The buffer holds 2 * kFrames interleaved values, while process is told the number of frames,
    // kFrames. The module keeps its state from pass to pass; just the samples are renewed.
    const std::vector<int32_t> in = Noise(2 * kFrames, 0x400000);
    std::vector<int32_t> buf(in.size());
    for (auto _ : state) {
        memcpy(buf.data(), in.data(), in.size() * sizeof(int32_t));
        process(buf.data(), kFrames);
        benchmark::ClobberMemory();
    }
    // The rate multiplies kFrames by the iterations and divides by the time; kInvert turns that
    // into seconds per frame. For example, 1000 passes in 10 ms are 1024000 frames, or about 9.8
    // ns each. The copy before each call is included.
    state.counters["per_frame"] =
        benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_PlaybackGain(benchmark::State &state) {
    PlaybackGain m;
    m.SetMaxGainFactor(3.0f);
    m.SetEnable(true);
    // The lambda captures the module by reference, so the passes run on this one configured object
    // and not on a copy.
    PerStereoFrame(state, [&](int *b, int n) { m.Process(b, static_cast<unsigned>(n)); });
}
BENCHMARK(BM_PlaybackGain);

void BM_DynamicSystem(benchmark::State &state) {
    DynamicSystem m;
    // Argument 0 leaves the coefficients as the constructor set them; the label at the end names
    // the path by the same test.
    if (state.range(0)) m.SetXCoeffs(200, 8000);  // band path
    m.SetBassGain(3.0f);
    m.SetTubeEnable(true);
    m.SetEnable(true);
    PerStereoFrame(state, [&](int *b, int n) { m.Process(b, static_cast<unsigned>(n)); });
    state.SetLabel(state.range(0) ? "band path" : "resonant path");
}
BENCHMARK(BM_DynamicSystem)->Arg(0)->Arg(1);

void BM_DrelmBass(benchmark::State &state) {
    DrelmBass m;
    m.SetProcessMode(static_cast<int>(state.range(0)));
    m.SetBassFactor(1.5f);
    m.SetEnable(true);
    PerStereoFrame(state, [&](int *b, int n) { m.Process(b, n); });
    state.SetLabel("mode " + std::to_string(state.range(0)));
}
BENCHMARK(BM_DrelmBass)->DenseRange(0, 2);

void BM_Polyphase(benchmark::State &state) {
    Polyphase m(2);
    PerStereoFrame(state, [&](int *b, int n) { m.Process(b, n); });
}
BENCHMARK(BM_Polyphase);

void BM_DrelmClarity(benchmark::State &state) {
    DrelmClarity m;
    m.SetProcessMode(static_cast<int>(state.range(0)));
    m.SetClarity(0.8f);
    m.SetEnable(true);
    PerStereoFrame(state, [&](int *b, int n) { m.Process(b, n); });
    state.SetLabel("mode " + std::to_string(state.range(0)));
}
BENCHMARK(BM_DrelmClarity)->DenseRange(0, 2);

void BM_SpeakerCorrection(benchmark::State &state) {
    SpeakerCorrection m;
    m.SetEnable(true);
    PerStereoFrame(state, [&](int *b, int n) { m.Process(b, static_cast<unsigned>(n)); });
}
BENCHMARK(BM_SpeakerCorrection);

// The headphone chain with every fixed-point module enabled, through the
// unit's processing call; the counter is seconds of audio per second of CPU.
void BM_HeadphoneChainRealtime(benchmark::State &state) {
    ProcessUnit_FX unit;
    ConfigureAndEnable(unit);
    // The bass mode is a run-time argument, so the table below is built on each call of the
    // benchmark, with this value in the row for 0x10023.
    const int32_t bassMode = static_cast<int32_t>(state.range(1));
    const struct {
        int32_t id, v0, v1;
    } settings[] = {
        {0x10001, 1, 0},   {0x1000A, 1, 0},     {0x1000B, 0, 300},  {0x1000B, 5, -200}, {0x1000C, 1, 0},
        {0x1000D, 150, 0}, {0x1000E, 120, 0},   {0x1000F, 300, 0},  {0x10010, 1, 0},    {0x10011, 400, 0},
        {0x10012, 1, 0},   {0x10013, 50, 0},    {0x10014, 80, 0},   {0x10015, 40, 0},   {0x10016, 25, 0},
        {0x10017, 80, 0},  {0x10018, 1, 0},     {0x10019, 100, 0},  {0x1001A, 100, 0},  {0x1001B, 300, 0},
        {0x1001C, 1, 0},   {0x1001D, 1, 0},     {0x1001E, 200, 8000}, {0x1001F, 40, 80}, {0x10020, 150, 80},
        {0x10021, 300, 0}, {0x10022, 1, 0},     {0x10023, bassMode, 0}, {0x10024, 80, 0}, {0x10025, 150, 0},
        {0x10026, 1, 0},   {0x10027, 2, 0},     {0x10028, 80, 0},   {0x10029, 1, 0},    {0x1002A, 0, 0},
    };
    // The commands are sent once, in table order, before the timed loop, so their cost stays out
    // of the figure. 0x1000B is sent twice with different values.
    for (const auto &s : settings) unit.DispatchCommand(s.id, s.v0, s.v1, 0, 0, 0, nullptr);
    const int frames = static_cast<int>(state.range(0));
    std::vector<int16_t> in(2 * static_cast<size_t>(frames)), buf(in.size());
    // A repeatable pattern in place of a random generator. The mask keeps 13 bits, 0 to 8191, and
    // the subtraction centres them on -4096 to 4095, an eighth of the 16-bit range. Index 0 gives
    // -4096; index 1 gives 2531 - 4096 = -1565.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>((i * 2654435761u >> 20) & 0x1FFF) - 0x1000;
    for (auto _ : state) {
        // processBuffer works in place, so without this copy each pass would process the output of
        // the last.
        memcpy(buf.data(), in.data(), in.size() * sizeof(int16_t));
        unit.processBuffer(buf.data(), frames);
        benchmark::ClobberMemory();
    }
    // Unlike per_frame, higher is faster here. A block of 1024 frames lasts 1024 / 44100 = 23.2
    // ms; if a pass takes 0.1 ms, the counter shows about 232.
    state.counters["realtime"] = benchmark::Counter(frames / 44100.0, benchmark::Counter::kIsIterationInvariantRate);
    // The bass mode in the label follows the argument, but the clarity mode is fixed text and has
    // to be kept in step with the table by hand.
    state.SetLabel("host block " + std::to_string(frames) + ", bass mode " + std::to_string(bassMode) +
                   ", clarity mode 2");
}
// The first list is the host block in frames, range(0), and the second the bass mode, range(1),
// which makes nine runs.
BENCHMARK(BM_HeadphoneChainRealtime)->ArgsProduct({{256, 1024, 4096}, {0, 1, 2}});

}  // namespace
