// The playback gain's two-channel analysis pass against the per-channel
// analysis, with the gain ramp written out here.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "buffers/FixedPoint.h"
#include "modules/eq_gain/PlaybackGain.h"
#include "support/SimdLevels.h"

namespace {

// One block as the module's rule has it, on a copy of its state.
void Reference(PlaybackGain &m, int *frames, unsigned count) {
    m.appliedVolume = m.requestedVolume;
    m.appliedMaxGain = m.requestedMaxGain;
    uint64_t power = 0;
    for (int c = 0; c < 2; ++c) {
        const uint64_t pc = PlaybackGain::AnalyseWave(frames, count, 2, c, m.weighting[c]);
        if (pc > power) power = pc;
    }
    if (m.warmup <= 99) ++m.warmup;
    const int64_t target = m.TargetGain(power);
    uint32_t steps = m.sampleRate / 40;
    if (steps < count) steps = count;
    for (int c = 0; c < 2; ++c) {
        int64_t delta = (q24::Mul64(target, m.appliedVolume) - m.channelGain[c]) / static_cast<int64_t>(steps);
        if (delta > 0) delta >>= 4;
        int32_t gain = m.channelGain[c];
        for (unsigned k = 0; k < count; ++k) {
            int32_t &s = frames[c + 2 * k];
            s = q24::Mul(gain, s);
            const int64_t v = gain + delta;
            const int64_t limit = m.appliedMaxGain;
            gain = static_cast<int32_t>(v > limit ? limit : v < -limit ? -limit : v);
        }
        m.channelGain[c] = gain;
    }
}

TEST(OptimisedPlaybackGain, StereoAnalysisMatchesThePerChannelOne) {
    // Loud, quiet and full-scale blocks (the last wrap the filters' sums);
    // block lengths around the vector width and the wide loops' steps: one to
    // five steps of four or eight frames, each alone and with one to seven
    // frames past it, and long blocks; a coefficient ramp across the start of
    // a block; a gain limit that the ramp reaches, one that the gains start
    // beyond, and a negative one.
    struct Case {
        int rampSteps;
        float maxGain;
        float volume;
    };
    for (const Case &c : {Case{0, 3.0f, 1.0f}, Case{5, 3.0f, 1.0f}, Case{0, 0.25f, 1.0f}, Case{0, 3.0f, 40.0f},
                          Case{0, -1.0f, 1.0f}}) {
        dqx::test::ForEachLevel([&](dqx::cpu::Level) {
            PlaybackGain m;
            m.SetMaxGainFactor(c.maxGain);
            m.SetVolume(c.volume);
            m.SetEnable(true);
            if (c.rampSteps > 0)
                for (FixedBiquad &f : m.weighting) f.SetBandPassParameter(c.rampSteps, 1000.0f, 44100.0f, 2.0f);
            PlaybackGain ref = m;
            uint32_t state = 7;
            int block = 0;
            for (unsigned count : {1u,  2u,  3u,   1024u, 333u, 4096u, 5u,  64u,  255u, 256u, 257u, 1024u, 1024u,
                                   7u,  9u,  16u,  4u,    8u,   11u,   12u, 13u,  15u,  17u,  19u,  20u,   23u,
                                   24u, 25u, 27u,  31u,   32u,  33u,   35u, 39u,  40u,  41u,  43u,  259u, 1031u}) {
                std::vector<int32_t> got(2 * static_cast<size_t>(count));
                const int shift = (block++ % 3) * 6;  // full-scale, loud and quiet blocks
                for (auto &v : got) {
                    state = state * 1664525u + 1013904223u;
                    v = static_cast<int32_t>(state) >> shift;
                }
                std::vector<int32_t> want = got;
                if (block == 9) {  // the gains now stand beyond the limit
                    m.SetMaxGainFactor(0.125f);
                    ref.SetMaxGainFactor(0.125f);
                }
                m.Process(got.data(), count);
                Reference(ref, want.data(), count);
                ASSERT_EQ(got, want) << "block of " << count;
                for (int ch = 0; ch < 2; ++ch) {
                    EXPECT_EQ(m.weighting[ch].y1, ref.weighting[ch].y1);
                    EXPECT_EQ(m.weighting[ch].y2, ref.weighting[ch].y2);
                    EXPECT_EQ(m.weighting[ch].x1, ref.weighting[ch].x1);
                    EXPECT_EQ(m.weighting[ch].x2, ref.weighting[ch].x2);
                    EXPECT_EQ(m.weighting[ch].b0, ref.weighting[ch].b0);
                    EXPECT_EQ(m.weighting[ch].rampLeft, ref.weighting[ch].rampLeft);
                    EXPECT_EQ(m.channelGain[ch], ref.channelGain[ch]);
                }
            }
        });
    }
}

}  // namespace
