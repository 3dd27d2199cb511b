// The equalizer's block forms (band by band over chunks, and the wide forms
// running every band and channel side by side) against the per-sample rule
// written out here, at every instruction-set level: stereo and mono, every
// band count, block lengths that cross chunk boundaries and are not whole
// vectors, rings left at every rotation, and inputs, coefficients and ring
// contents that make the 64-bit products and the 32-bit sum wrap. At the AVX2
// level the exact double-precision form must take the blocks that stay in its
// range, with denormals flushed or not (under another rounding mode it leaves
// them to the integer form), and hand back exactly the chunks that leave it:
// an input step or band output beyond 2^26. A coefficient beyond the fit, or
// rings the bands do not share, keep the whole block in the integer form.
// Steps x - x[n-2] beyond 32 bits with band outputs within them must be taken
// whole (the NEON forms redo such chunks).
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/Cpu.h"
#if DQX_X86
#include <xmmintrin.h>
#endif

#include <gtest/gtest.h>

#include "buffers/FixedPoint.h"
#include "modules/eq_gain/IIRFilter.h"
#include "support/SimdLevels.h"

namespace {

struct Reference {
    int64_t input[IIRFilter::kMaxBands][2][3] = {};
    int64_t output[IIRFilter::kMaxBands][2][3] = {};
    int current = 2, prev = 1, prev2 = 0;

    explicit Reference(const IIRFilter &eq) {
        for (int j = 0; j < IIRFilter::kMaxBands; ++j)
            for (int ch = 0; ch < 2; ++ch)
                for (int k = 0; k < 3; ++k) {
                    input[j][ch][k] = eq.history[j][ch].input[k];
                    output[j][ch][k] = eq.history[j][ch].output[k];
                }
    }

    void Process(const IIRFilter &eq, int32_t *frames, int count, int channels) {
        const MinPhaseIIRCoeffs::Band *bands = eq.designer.bandCoeffs;
        for (int n = 0; n < count; ++n) {
            for (int ch = 0; ch < channels; ++ch) {
                int32_t &sample = frames[n * channels + ch];
                const int64_t x = sample;
                uint64_t acc = 0;
                for (int j = 0; j < eq.bandCount; ++j) {
                    input[j][ch][current] = x;
                    const uint64_t y = static_cast<uint64_t>(q24::Mul64(x - input[j][ch][prev2], bands[j].alpha2)) +
                                       static_cast<uint64_t>(q24::Mul64(output[j][ch][prev], bands[j].gamma2)) -
                                       static_cast<uint64_t>(q24::Mul64(output[j][ch][prev2], bands[j].beta2));
                    output[j][ch][current] = static_cast<int64_t>(y);
                    acc += static_cast<uint64_t>(q24::Mul64(static_cast<int64_t>(y), eq.bandGain[j]));
                }
                sample = static_cast<int32_t>(acc);
            }
            current = (current + 1) % 3;
            prev = (prev + 1) % 3;
            prev2 = (prev2 + 1) % 3;
        }
    }
};

uint32_t Next(uint32_t &state) {
    state = state * 1664525u + 1013904223u;
    return state;
}

enum class Stress {
    Music,     // band levels within +-12 dB, input louder than full scale
    Extreme,   // any 32-bit input, coefficients and gains; rings holding any 64-bit output
    WideRing,  // a ring input beyond 32 bits (as no block leaves it)
    // Input at full scale (2^24) and runs of steps x - x[n-2] at the exact form's limits, -2^26 and 2^26 - 1:
    InRange,
    GainEdge,           // InRange, band gains of +-(2^26 - 1) (the largest that fit)
    CoefficientBeyond,  // InRange, one coefficient of one band at +-2^26 (just beyond the fit)
    SharedWideRing,     // InRange, every band's ring holding the same input beyond 32 bits
    UnsharedRing,       // InRange, one band's ring holding another latest input than the rest
    StepBeyond,         // InRange, and one step of 2^26 in the 1024-frame block
    OutputEdge,    // one band doubling x - x[n-2], its output driven to 2^26 - 2 and -2^26
    OutputBeyond,  // OutputEdge, and one output of 2^26 in the 1024-frame block
    Excursion,     // one band a sharp resonator, a burst driving it past 2^26 and back
    StepWide,      // every band y = (x - x2) / 4, steps x - x2 beyond 32 bits, outputs within them
};

// Which forms the chunks take at the AVX2 level (every other level has the integer forms alone).
enum class Expect {
    Any,
    Exact,    // the exact form, never handing a chunk back
    Integer,  // never the exact form
    Redone,   // the exact form, handing some chunks back
};

struct Case {
    int bands;
    int channels;
    Stress stress;
    Expect expect = Expect::Any;
    int variant = 0;  // CoefficientBeyond: alpha, beta, gamma or gain; UnsharedRing: x[-1] or x[-2]
};

void Prepare(IIRFilter &eq, const Case &c, uint32_t &state) {
    eq.SetChannels(c.channels);
    const float levels[] = {12.0f, -12.0f, 6.0f, 0.0f, -3.5f, 9.0f, -9.0f, 2.0f, 11.0f, -1.0f};
    for (int j = 0; j < c.bands; ++j) eq.SetBandLevel(j, levels[j % 10]);
    eq.SetEnable(true);
    MinPhaseIIRCoeffs::Band *bands = eq.designer.bandCoeffs;
    const int mid = c.bands / 2;
    switch (c.stress) {
        case Stress::Music:
        case Stress::InRange:
        case Stress::StepBeyond: return;
        case Stress::GainEdge:
            for (int j = 0; j < c.bands; ++j) eq.bandGain[j] = j % 2 == 0 ? (1 << 26) - 1 : -(1 << 26) + 1;
            return;
        case Stress::CoefficientBeyond:
            switch (c.variant) {
                case 0: bands[mid].alpha2 = 1 << 26; break;
                case 1: bands[mid].beta2 = -(1 << 26); break;
                case 2: bands[mid].gamma2 = 1 << 26; break;
                default: eq.bandGain[mid] = -(1 << 26); break;
            }
            return;
        case Stress::SharedWideRing:
            // 2^40 + 5 reads as 5 in 32 bits.
            for (int j = 0; j < c.bands; ++j)
                for (int ch = 0; ch < c.channels; ++ch) eq.history[j][ch].input[eq.posPrev2] = (INT64_C(1) << 40) + 5;
            return;
        case Stress::UnsharedRing:
            eq.history[mid][c.channels - 1].input[c.variant == 0 ? eq.posPrev : eq.posPrev2] = -777;
            return;
        case Stress::OutputEdge:
        case Stress::OutputBeyond: bands[0] = {0, 1 << 25, 0}; return;  // y = 2 (x - x2)
        case Stress::Excursion:
            // Poles at radius 0.999 and a quarter of the rate: y = (x - x2) / 2 - 0.998 y2.
            bands[1] = {16743334, 1 << 23, 0};
            return;
        case Stress::StepWide:
            for (int j = 0; j < c.bands; ++j) bands[j] = {0, 1 << 22, 0};
            return;
        case Stress::Extreme:
        case Stress::WideRing: break;
    }
    const int32_t edges[] = {INT32_MIN, INT32_MAX, -1, 0, 1, q24::kOne, -q24::kOne};
    for (int j = 0; j < c.bands; ++j) {
        const bool edge = j % 3 == 0;
        bands[j].alpha2 = edge ? edges[j % 7] : static_cast<int32_t>(Next(state));
        bands[j].gamma2 = edge ? edges[(j + 1) % 7] : static_cast<int32_t>(Next(state));
        bands[j].beta2 = edge ? edges[(j + 2) % 7] : static_cast<int32_t>(Next(state));
        eq.bandGain[j] = edge ? edges[(j + 3) % 7] : static_cast<int32_t>(Next(state));
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < 3; ++k) {
                const uint64_t wide = static_cast<uint64_t>(Next(state)) << 32 | Next(state);
                eq.history[j][ch].output[k] = static_cast<int64_t>(k == 0 ? wide : wide >> (j % 24));
                eq.history[j][ch].input[k] = static_cast<int32_t>(Next(state));
            }
    }
    if (c.stress == Stress::WideRing) eq.history[c.bands - 1][c.channels - 1].input[eq.posPrev2] = INT64_C(1) << 40;
}

void FillBlock(std::vector<int32_t> &block, int channels, Stress stress, int index, uint32_t &state) {
    constexpr int32_t k24 = 1 << 24, k25 = 1 << 25;
    // Runs of 8 frames: steps -2^26, 2^26 - 1, -2^26 + 1; output steps 2^25 - 1, -2^25 (doubled).
    const int32_t stepEdges[8] = {k25, k25, -k25, -k25, k25 - 1, k25 - 1, -k25 + 1, -k25 + 1};
    const int32_t outputEdges[8] = {-k24, -k24, k24 - 1, k24 - 1, -k24 - 1, -k24 - 1, 0, 0};
    // Once, from frame 600 of the 1024-frame block: a step of 2^26, an output step of 2^25.
    const int32_t stepBeyond[8] = {-k25, -k25, k25, k25, 0, 0, 0, 0};
    const int32_t outputBeyond[8] = {-k24, -k24, k24, k24, 0, 0, 0, 0};
    for (size_t i = 0; i < block.size(); ++i) {
        const int32_t r = static_cast<int32_t>(Next(state));
        const size_t frame = i / static_cast<size_t>(channels);
        const bool run = frame % 97 >= 80 && frame % 97 < 88, once = index == 6 && frame >= 600 && frame < 608;
        switch (stress) {
            case Stress::Music: block[i] = r >> 6; break;
            case Stress::Extreme:
            case Stress::WideRing: {
                // Full-range noise with runs pinned at the 32-bit limits.
                const uint32_t phase = static_cast<uint32_t>(i / 37) % 4;
                block[i] = phase == 1 ? INT32_MAX : phase == 3 ? INT32_MIN : r;
                break;
            }
            case Stress::OutputEdge:
            case Stress::OutputBeyond:
                block[i] = stress == Stress::OutputBeyond && once ? outputBeyond[frame - 600]
                           : run                                  ? outputEdges[frame % 97 - 80]
                                                                  : r >> 12;
                break;
            case Stress::StepWide:
                // Runs of two frames at each 32-bit limit, then quiet noise.
                block[i] = frame % 61 >= 40 ? r >> 8 : frame / 2 % 2 == 0 ? INT32_MAX : INT32_MIN;
                break;
            case Stress::Excursion: {
                // Quiet noise; in the 1024-frame block a burst at the resonance from frame 300 to 499.
                const bool burst = index == 6 && frame >= 300 && frame < 500;
                block[i] = burst ? (frame % 4 < 2 ? 1 << 22 : -(1 << 22)) : r >> 12;
                break;
            }
            default:
                block[i] = stress == Stress::StepBeyond && once ? stepBeyond[frame - 600]
                           : run                                ? stepEdges[frame % 97 - 80]
                                                                : r >> 8;
                break;
        }
    }
}

// Control register bits set while the blocks run (x86): FTZ and DAZ, rounding toward zero.
constexpr unsigned kFlushBits = 0x8040u, kTowardZeroBits = 0x6000u;

void CheckAgainstRule(const Case &c, unsigned controlBits, uint32_t seed) {
    const bool otherRounding = (controlBits & kTowardZeroBits) != 0;
    IIRFilter eq(c.bands);
    uint32_t state = seed;
    Prepare(eq, c, state);
    Reference ref(eq);
    const int lengths[] = {1, 2, 3, 255, 256, 257, 1024, 5, 4096, 1, 700, 7};
    const uint64_t exactBefore = dqx::equalizer_chunks::exact.load(), redoneBefore = dqx::equalizer_chunks::redone.load();
    // (A ring's latest input only counts from a block's second frame on.)
    const int first = c.stress == Stress::UnsharedRing ? 1 : 0;
    for (int index = first; index < static_cast<int>(std::size(lengths)); ++index) {
        const int frames = lengths[index];
        std::vector<int32_t> got(static_cast<size_t>(frames) * c.channels);
        FillBlock(got, c.channels, c.stress, index, state);
        std::vector<int32_t> want = got;
#if DQX_X86
        const unsigned control = _mm_getcsr();
        _mm_setcsr(control | controlBits);
        eq.Process(got.data(), frames);
        _mm_setcsr(control);
#else
        eq.Process(got.data(), frames);
#endif
        ref.Process(eq, want.data(), frames, c.channels);
        ASSERT_EQ(got, want) << "block of " << frames;
        ASSERT_EQ(eq.posCurrent, ref.current);
        ASSERT_EQ(eq.posPrev, ref.prev);
        ASSERT_EQ(eq.posPrev2, ref.prev2);
        for (int j = 0; j < IIRFilter::kMaxBands; ++j)
            for (int ch = 0; ch < 2; ++ch)
                for (int k = 0; k < 3; ++k) {
                    ASSERT_EQ(eq.history[j][ch].input[k], ref.input[j][ch][k]) << "band " << j << " channel " << ch;
                    ASSERT_EQ(eq.history[j][ch].output[k], ref.output[j][ch][k]) << "band " << j << " channel " << ch;
                }
    }
    const uint64_t exact = dqx::equalizer_chunks::exact.load() - exactBefore;
    const uint64_t redone = dqx::equalizer_chunks::redone.load() - redoneBefore;
    // The exact form takes the rounding from the control register, so it runs only when that rounds to nearest.
    const dqx::cpu::Level level = dqx::cpu::Active();
    Expect expect = c.expect;
    if (level != dqx::cpu::Level::Avx2 || otherRounding) expect = Expect::Integer;
    switch (expect) {
        case Expect::Any: break;
        case Expect::Exact:
            EXPECT_GT(exact, 0u);
            EXPECT_EQ(redone, 0u);
            break;
        case Expect::Integer: EXPECT_EQ(exact + redone, 0u); break;
        case Expect::Redone:
            EXPECT_GT(exact, 0u);
            EXPECT_GT(redone, 0u);
            break;
    }
}

TEST(OptimisedEqualizer, EveryFormMatchesTheRule) {
    const Case cases[] = {
        {10, 2, Stress::Music},   {10, 1, Stress::Music},   {15, 2, Stress::Music},   {15, 1, Stress::Music},
        {25, 2, Stress::Music},   {25, 1, Stress::Music},   {31, 2, Stress::Music},   {31, 1, Stress::Music},
        {10, 2, Stress::Extreme}, {10, 1, Stress::Extreme}, {15, 2, Stress::Extreme}, {25, 2, Stress::Extreme},
        {31, 2, Stress::Extreme}, {31, 1, Stress::Extreme}, {10, 2, Stress::WideRing}, {25, 1, Stress::WideRing},
        // The exact form: up to 32 lanes (15 bands in stereo, 31 in mono).
        {10, 2, Stress::InRange, Expect::Exact},
        {10, 1, Stress::InRange, Expect::Exact},
        {15, 2, Stress::InRange, Expect::Exact},
        {31, 1, Stress::InRange, Expect::Exact},
        {25, 2, Stress::InRange, Expect::Integer},
        {25, 1, Stress::InRange, Expect::Exact},
        {10, 2, Stress::GainEdge, Expect::Exact},
        {15, 1, Stress::GainEdge, Expect::Exact},
        {10, 2, Stress::CoefficientBeyond, Expect::Integer, 0},
        {10, 2, Stress::CoefficientBeyond, Expect::Integer, 1},
        {10, 1, Stress::CoefficientBeyond, Expect::Integer, 2},
        {10, 2, Stress::CoefficientBeyond, Expect::Integer, 3},
        {10, 2, Stress::SharedWideRing, Expect::Exact},
        {10, 1, Stress::UnsharedRing, Expect::Exact, 0},
        {10, 2, Stress::UnsharedRing, Expect::Exact, 1},
        {10, 2, Stress::StepBeyond, Expect::Redone},
        {10, 2, Stress::OutputEdge, Expect::Exact},
        {15, 1, Stress::OutputEdge, Expect::Exact},
        {10, 2, Stress::OutputBeyond, Expect::Redone},
        {10, 1, Stress::OutputBeyond, Expect::Redone},
        {10, 2, Stress::Excursion, Expect::Redone},
        {15, 1, Stress::Excursion, Expect::Redone},
        {10, 2, Stress::Extreme, Expect::Integer},
        {10, 2, Stress::WideRing, Expect::Integer},
        {10, 2, Stress::StepWide},
        {15, 1, Stress::StepWide},
    };
    dqx::test::ForEachLevel([&](dqx::cpu::Level) {
        for (unsigned controlBits : {0u, kFlushBits, kFlushBits | kTowardZeroBits}) {
            uint32_t seed = 1;
            for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message() << c.bands << " bands, " << c.channels << " channel(s), stress "
                                                << static_cast<int>(c.stress) << ", variant " << c.variant
                                                << ", control bits " << controlBits);
                CheckAgainstRule(c, controlBits, seed++);
                if (testing::Test::HasFatalFailure()) return;
            }
        }
    });
}

}  // namespace
