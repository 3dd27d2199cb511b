// The playback gain's two-channel analysis pass against the per-channel
// analysis, with the gain ramp written out here; the ramps' vector forms
// against that rule.
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "buffers/FixedPoint.h"
#include "modules/eq_gain/PlaybackGain.h"
#include "modules/eq_gain/PlaybackGainForms.h"
#include "support/SimdLevels.h"
#include "support/TestRandom.h"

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

namespace {

// The gain rule of one channel, frame by frame.
void RampRule(int32_t *frames, unsigned count, int32_t &gain, int64_t delta, int32_t maxGain, int channel) {
    for (unsigned k = 0; k < count; ++k) {
        int32_t &s = frames[channel + 2 * k];
        s = q24::Mul(gain, s);
        const int64_t v = gain + delta;
        gain = static_cast<int32_t>(v > maxGain ? maxGain : v < -maxGain ? -maxGain : v);
    }
}

TEST(OptimisedPlaybackGain, RampFormsFollowTheRuleOrDecline) {
    // Steps small and large, up and down, from inside and beyond the limit;
    // ramps whose unclamped end passes 32 bits (declined, or taken only while
    // it stays within); a zero and a negative limit.
    struct Case {
        int32_t gain[2];
        int64_t delta[2];
        int32_t maxGain;
        unsigned count;
    };
    const Case cases[] = {
        {{0, q24::kOne}, {1234, -977}, 3 * q24::kOne, 1024},
        {{5 * q24::kOne, -5 * q24::kOne}, {-40000, 40000}, 3 * q24::kOne, 333},
        {{INT32_MAX - 5, INT32_MIN + 5}, {3000000, -3000000}, INT32_MAX, 1023},
        {{1 << 30, -(1 << 30)}, {1000000, -1000000}, INT32_MAX, 1000},
        {{1 << 30, 0}, {1100000, 2}, INT32_MAX, 1000},
        {{1 << 30, 7}, {int64_t{1} << 40, -(int64_t{1} << 40)}, INT32_MAX, 17},
        {{7, 7}, {9, -9}, 0, 64},
        {{7, 7}, {9, -9}, -5, 64},
        {{3, -3}, {1, 1}, 3 * q24::kOne, 1},
        {{3, -3}, {100, 1}, 3 * q24::kOne, 7},
    };
    using Form = bool (*)(int32_t *, unsigned, int32_t *, const int64_t *, int32_t);
    std::vector<std::pair<const char *, Form>> forms = {{"baseline", playback_gain::baseline::ApplyRamps}};
#if DQX_X86
    if (dqx::cpu::Detected() >= dqx::cpu::Level::Avx2) forms.push_back({"avx2", playback_gain::avx2::ApplyRamps});
#endif
    int taken = 0, declined = 0;
    for (const auto &[name, form] : forms) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << name << ", delta " << c.delta[0] << ", count " << c.count);
            dqx::test::Lcg rng{c.count};
            std::vector<int32_t> got(2 * c.count);
            for (auto &v : got) v = rng.Next(4);
            std::vector<int32_t> want = got;
            int32_t gain[2] = {c.gain[0], c.gain[1]};
            if (!form(got.data(), c.count, gain, c.delta, c.maxGain)) {
                ++declined;
                EXPECT_EQ(got, want);
                EXPECT_EQ(gain[0], c.gain[0]);
                continue;
            }
            ++taken;
            int32_t ref[2] = {c.gain[0], c.gain[1]};
            for (int ch = 0; ch < 2; ++ch) RampRule(want.data(), c.count, ref[ch], c.delta[ch], c.maxGain, ch);
            ASSERT_EQ(got, want);
            EXPECT_EQ(gain[0], ref[0]);
            EXPECT_EQ(gain[1], ref[1]);
        }
    }
    // Both ways out of the forms are reached.
    EXPECT_GT(taken, 0);
    EXPECT_GT(declined, 0);
}

}  // namespace
