// The speaker correction's block forms against the per-sample rule written out
// here on copies of its sections, at every instruction-set level.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "buffers/FixedPoint.h"
#include "filters/FixedBiquad.h"
#include "filters/MultiBiquad.h"
#include "modules/eq_gain/SpeakerCorrection.h"
#include "support/SimdLevels.h"

namespace {

// Full-scale input (shift 0) wraps the sections' sums; the block lengths
// straddle the vector width and the wide loop's runs; the first frame after
// the reset runs the sections' one-sample coefficient ramp.
TEST(OptimisedSpeakerCorrection, BlockFormsMatchTheRule) {
    dqx::test::ForEachLevel([](dqx::cpu::Level) {
        for (unsigned channels : {2u, 1u}) {
            for (int shift : {0, 8}) {
                SpeakerCorrection m;
                m.SetChannels(channels);
                m.SetEnable(true);
                MultiBiquad high[2] = {m.highCut[0], m.highCut[1]};
                FixedBiquad low[2] = {m.lowCut[0], m.lowCut[1]}, presence[2] = {m.presence[0], m.presence[1]};
                uint32_t state = 11u + static_cast<uint32_t>(shift);
                for (unsigned frames : {1u, 2u, 3u, 4u, 5u, 7u, 255u, 256u, 257u, 1024u, 333u}) {
                    std::vector<int32_t> got(channels * static_cast<size_t>(frames));
                    for (auto &v : got) {
                        state = state * 1664525u + 1013904223u;
                        v = static_cast<int32_t>(state) >> shift;
                    }
                    std::vector<int32_t> want = got;
                    m.Process(got.data(), frames);
                    for (size_t i = 0; i < want.size(); ++i) {
                        const size_t c = i % channels;
                        const int32_t h = q24::Mul(high[c].ProcessSample(low[c].ProcessSample(want[i])), q24::kHalf);
                        want[i] = q24::Add(h, presence[c].ProcessSample(h));
                    }
                    ASSERT_EQ(got, want) << channels << " channels, shift " << shift << ", block of " << frames;
                }
                for (unsigned c = 0; c < channels; ++c) {
                    EXPECT_EQ(m.highCut[c].y1, high[c].y1);
                    EXPECT_EQ(m.highCut[c].x2, high[c].x2);
                    EXPECT_EQ(m.lowCut[c].y2, low[c].y2);
                    EXPECT_EQ(m.presence[c].x1, presence[c].x1);
                    EXPECT_EQ(m.presence[c].y1, presence[c].y1);
                }
            }
        }
    });
}

}  // namespace
