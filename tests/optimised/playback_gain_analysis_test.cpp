// The playback gain's two-channel analysis pass against the per-channel
// analysis, with the gain ramp written out here.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "buffers/FixedPoint.h"
#include "modules/eq_gain/PlaybackGain.h"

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
    PlaybackGain m;
    m.SetMaxGainFactor(3.0f);
    m.SetEnable(true);
    PlaybackGain ref = m;
    uint32_t state = 7;
    int block = 0;
    for (unsigned count : {1u, 2u, 1024u, 333u, 4096u, 64u, 1024u, 1024u}) {
        std::vector<int32_t> got(2 * static_cast<size_t>(count));
        const int shift = block++ % 2 ? 12 : 6;  // loud and quiet blocks
        for (auto &v : got) {
            state = state * 1664525u + 1013904223u;
            v = static_cast<int32_t>(state) >> shift;
        }
        std::vector<int32_t> want = got;
        m.Process(got.data(), count);
        Reference(ref, want.data(), count);
        ASSERT_EQ(got, want) << "block of " << count;
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(m.weighting[c].y1, ref.weighting[c].y1);
            EXPECT_EQ(m.weighting[c].x2, ref.weighting[c].x2);
            EXPECT_EQ(m.weighting[c].rampLeft, ref.weighting[c].rampLeft);
            EXPECT_EQ(m.channelGain[c], ref.channelGain[c]);
        }
    }
}

}  // namespace
