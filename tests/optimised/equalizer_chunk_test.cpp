// The equalizer's block forms (band by band over chunks, and the wide forms
// running every band and channel side by side) against the per-sample rule
// written out here, at every instruction-set level: stereo and mono, every
// band count, block lengths that cross chunk boundaries and are not whole
// vectors, rings left at every rotation, and inputs, coefficients and ring
// contents that make the 64-bit products and the 32-bit sum wrap.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "buffers/FixedPoint.h"
#include "modules/eq_gain/IIRFilter.h"
#include "support/SimdLevels.h"

namespace {

// A plain model of the equalizer: per band and channel, three-slot rings of past inputs and
// outputs. The constructor copies the equalizer's rings, so it must be built after they are
// prepared and before the first block.
struct Reference {
    int64_t input[IIRFilter::kMaxBands][2][3] = {};
    int64_t output[IIRFilter::kMaxBands][2][3] = {};
    // The three indices are always distinct and rotate together. From 2, 1, 0 one frame leads to
    // 0, 2, 1: the slot just written becomes prev, and the old prev becomes prev2.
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
                // Summed as unsigned so that overflow wraps modulo 2^64; signed overflow would be
                // undefined behaviour.
                uint64_t acc = 0;
                for (int j = 0; j < eq.bandCount; ++j) {
                    // Every band takes the same input x, as the bands run in parallel and only
                    // their gained outputs are added. This write replaces the sample from three
                    // frames back, which is no longer needed.
                    input[j][ch][current] = x;
                    const uint64_t y = static_cast<uint64_t>(q24::Mul64(x - input[j][ch][prev2], bands[j].alpha2)) +
                                       static_cast<uint64_t>(q24::Mul64(output[j][ch][prev], bands[j].gamma2)) -
                                       static_cast<uint64_t>(q24::Mul64(output[j][ch][prev2], bands[j].beta2));
                    output[j][ch][current] = static_cast<int64_t>(y);
                    acc += static_cast<uint64_t>(q24::Mul64(static_cast<int64_t>(y), eq.bandGain[j]));
                }
                // Keeps the low 32 bits, so the sum wraps instead of saturating: 2^31 becomes
                // INT32_MIN.
                sample = static_cast<int32_t>(acc);
            }
            // The rings turn once per frame, after all channels have used the same positions.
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
    Music,    // band levels within +-12 dB, input louder than full scale
    Extreme,  // any 32-bit input, coefficients and gains; rings holding any 64-bit output
    WideRing, // a ring input beyond 32 bits (as no block leaves it)
};

struct Case {
    int bands;
    int channels;
    Stress stress;
};

// Sets channels, levels and enable first, and for Music stops there with the designed
// coefficients. The other stresses then overwrite coefficients, gains and rings directly, which
// has to come after the setters so that those cannot replace the values.
void Prepare(IIRFilter &eq, const Case &c, uint32_t &state) {
    eq.SetChannels(c.channels);
    const float levels[] = {12.0f, -12.0f, 6.0f, 0.0f, -3.5f, 9.0f, -9.0f, 2.0f, 11.0f, -1.0f};
    for (int j = 0; j < c.bands; ++j) eq.SetBandLevel(j, levels[j % 10]);
    eq.SetEnable(true);
    if (c.stress == Stress::Music) return;
    const int32_t edges[] = {INT32_MIN, INT32_MAX, -1, 0, 1, q24::kOne, -q24::kOne};
    MinPhaseIIRCoeffs::Band *bands = eq.designer.bandCoeffs;
    for (int j = 0; j < c.bands; ++j) {
        // Every third band gets limit values, each field one entry further along the table. Band 3
        // has alpha2 = 0, gamma2 = 1, beta2 = kOne and gain = -kOne.
        const bool edge = j % 3 == 0;
        bands[j].alpha2 = edge ? edges[j % 7] : static_cast<int32_t>(Next(state));
        bands[j].gamma2 = edge ? edges[(j + 1) % 7] : static_cast<int32_t>(Next(state));
        bands[j].beta2 = edge ? edges[(j + 2) % 7] : static_cast<int32_t>(Next(state));
        eq.bandGain[j] = edge ? edges[(j + 3) % 7] : static_cast<int32_t>(Next(state));
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < 3; ++k) {
                const uint64_t wide = static_cast<uint64_t>(Next(state)) << 32 | Next(state);
                // Slot 0 keeps all 64 bits, while the other slots shrink with the band number:
                // band 4 is shifted by 4 and stays below 2^60.
                eq.history[j][ch].output[k] = static_cast<int64_t>(k == 0 ? wide : wide >> (j % 24));
                eq.history[j][ch].input[k] = static_cast<int32_t>(Next(state));
            }
    }
    // The first frame reads this slot as the input two frames back. The low 32 bits of 2^40 are
    // zero, so a form that narrows ring inputs to 32 bits would lose the value entirely.
    if (c.stress == Stress::WideRing) eq.history[c.bands - 1][c.channels - 1].input[eq.posPrev2] = INT64_C(1) << 40;
}

void FillBlock(std::vector<int32_t> &block, Stress stress, uint32_t &state) {
    for (size_t i = 0; i < block.size(); ++i) {
        const int32_t r = static_cast<int32_t>(Next(state));
        if (stress == Stress::Music) {
            block[i] = r >> 6;
        } else {
            // Full-range noise with runs pinned at the 32-bit limits.
            const uint32_t phase = static_cast<uint32_t>(i / 37) % 4;
            block[i] = phase == 1 ? INT32_MAX : phase == 3 ? INT32_MIN : r;
        }
    }
}

void CheckAgainstRule(const Case &c, uint32_t seed) {
    IIRFilter eq(c.bands);
    uint32_t state = seed;
    Prepare(eq, c, state);
    Reference ref(eq);
    // The rings' rotation at the start of a block is the number of frames so far modulo 3. These
    // lengths reach all three; the block of 700, for one, starts at rotation 2.
    const int lengths[] = {1, 2, 3, 255, 256, 257, 1024, 5, 4096, 1, 700, 7};
    for (int frames : lengths) {
        std::vector<int32_t> got(static_cast<size_t>(frames) * c.channels);
        FillBlock(got, c.stress, state);
        std::vector<int32_t> want = got;
        eq.Process(got.data(), frames);
        ref.Process(eq, want.data(), frames, c.channels);
        ASSERT_EQ(got, want) << "block of " << frames;
        ASSERT_EQ(eq.posCurrent, ref.current);
        ASSERT_EQ(eq.posPrev, ref.prev);
        ASSERT_EQ(eq.posPrev2, ref.prev2);
        // Covers all bands and both channels, even those not in use, so that a wide form writing
        // into an unused band or into the second channel of a mono run is caught.
        for (int j = 0; j < IIRFilter::kMaxBands; ++j)
            for (int ch = 0; ch < 2; ++ch)
                for (int k = 0; k < 3; ++k) {
                    ASSERT_EQ(eq.history[j][ch].input[k], ref.input[j][ch][k]) << "band " << j << " channel " << ch;
                    ASSERT_EQ(eq.history[j][ch].output[k], ref.output[j][ch][k]) << "band " << j << " channel " << ch;
                }
    }
}

TEST(OptimisedEqualizer, EveryFormMatchesTheRule) {
    const Case cases[] = {
        {10, 2, Stress::Music},   {10, 1, Stress::Music},   {15, 2, Stress::Music},   {15, 1, Stress::Music},
        {25, 2, Stress::Music},   {25, 1, Stress::Music},   {31, 2, Stress::Music},   {31, 1, Stress::Music},
        {10, 2, Stress::Extreme}, {10, 1, Stress::Extreme}, {15, 2, Stress::Extreme}, {25, 2, Stress::Extreme},
        {31, 2, Stress::Extreme}, {31, 1, Stress::Extreme}, {10, 2, Stress::WideRing}, {25, 1, Stress::WideRing},
    };
    dqx::test::ForEachLevel([&](dqx::cpu::Level) {
        // Restarts at each level, so every level sees the same data for a given case.
        uint32_t seed = 1;
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.bands << " bands, " << c.channels << " channel(s), stress "
                                            << static_cast<int>(c.stress));
            CheckAgainstRule(c, seed++);
            // A failed ASSERT only returns from CheckAgainstRule, so the remaining cases have to
            // be stopped here.
            if (testing::Test::HasFatalFailure()) return;
        }
    });
}

}  // namespace
