// The equalizer's band-by-band run over chunks against the per-sample rule
// written out here, for stereo and mono, over block lengths that cross chunk
// boundaries and leave the three-slot rings at every rotation.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "buffers/FixedPoint.h"
#include "modules/eq_gain/IIRFilter.h"

namespace {

struct Reference {
    int64_t input[IIRFilter::kMaxBands][2][3] = {};
    int64_t output[IIRFilter::kMaxBands][2][3] = {};
    int current = 2, prev = 1, prev2 = 0;

    void Process(const IIRFilter &eq, int32_t *frames, int count, int channels) {
        const MinPhaseIIRCoeffs::Band *bands = eq.designer.bandCoeffs;
        for (int n = 0; n < count; ++n) {
            for (int ch = 0; ch < channels; ++ch) {
                int32_t &sample = frames[n * channels + ch];
                const int64_t x = sample;
                int64_t acc = 0;
                for (int j = 0; j < eq.bandCount; ++j) {
                    input[j][ch][current] = x;
                    const int64_t y = q24::Mul64(x - input[j][ch][prev2], bands[j].alpha2) +
                                      q24::Mul64(output[j][ch][prev], bands[j].gamma2) -
                                      q24::Mul64(output[j][ch][prev2], bands[j].beta2);
                    output[j][ch][current] = y;
                    acc += q24::Mul64(y, eq.bandGain[j]);
                }
                sample = static_cast<int32_t>(acc);
            }
            current = (current + 1) % 3;
            prev = (prev + 1) % 3;
            prev2 = (prev2 + 1) % 3;
        }
    }
};

void CheckAgainstRule(int bands, int channels, uint32_t seed) {
    IIRFilter eq(bands);
    eq.SetChannels(channels);
    const float levels[] = {12.0f, -12.0f, 6.0f, 0.0f, -3.5f, 9.0f, -9.0f, 2.0f, 11.0f, -1.0f};
    for (int j = 0; j < bands; ++j) eq.SetBandLevel(j, levels[j % 10]);
    eq.SetEnable(true);
    Reference ref;
    uint32_t state = seed;
    const int lengths[] = {1, 2, 3, 255, 256, 257, 1024, 5, 4096, 1, 700};
    for (int frames : lengths) {
        std::vector<int32_t> got(static_cast<size_t>(frames) * channels);
        for (auto &v : got) {
            state = state * 1664525u + 1013904223u;
            v = static_cast<int32_t>(state) >> 6;  // louder than full scale
        }
        std::vector<int32_t> want = got;
        eq.Process(got.data(), frames);
        ref.Process(eq, want.data(), frames, channels);
        ASSERT_EQ(got, want) << "block of " << frames;
        ASSERT_EQ(eq.posCurrent, ref.current);
        ASSERT_EQ(eq.posPrev, ref.prev);
        ASSERT_EQ(eq.posPrev2, ref.prev2);
        for (int j = 0; j < bands; ++j)
            for (int ch = 0; ch < channels; ++ch)
                for (int k = 0; k < 3; ++k) {
                    ASSERT_EQ(eq.history[j][ch].input[k], ref.input[j][ch][k]);
                    ASSERT_EQ(eq.history[j][ch].output[k], ref.output[j][ch][k]);
                }
    }
}

TEST(OptimisedEqualizer, StereoTenBandsMatchTheRule) { CheckAgainstRule(10, 2, 1u); }
TEST(OptimisedEqualizer, MonoTenBandsMatchTheRule) { CheckAgainstRule(10, 1, 2u); }
TEST(OptimisedEqualizer, StereoThirtyOneBandsMatchTheRule) { CheckAgainstRule(31, 2, 3u); }

}  // namespace
