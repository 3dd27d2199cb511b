// The crossfeed's block loop against its per-frame step, and the band limits'
// block runs of their cascades against per-sample cascades.
#include <climits>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "filters/IIR_1st.h"
#include "modules/stereo/Crossfeed.h"
#include "modules/stereo/PassFilter.h"
#include "support/SimdLevels.h"

namespace {

// Fills a vector from a linear congruential generator that runs modulo 2^32. The state is passed
// by reference, so successive calls continue one sequence instead of repeating it. The arithmetic
// right shift sets the loudness: shift 0 gives the full int32 range, shift 7 keeps samples within
// -2^24 to 2^24 - 1.
std::vector<int32_t> Noise(size_t n, int shift, uint32_t &state) {
    std::vector<int32_t> v(n);
    for (auto &x : v) {
        state = state * 1664525u + 1013904223u;
        x = static_cast<int32_t>(state) >> shift;
    }
    return v;
}

TEST(OptimisedCrossfeed, BlockLoopMatchesThePerFrameStep) {
    // Full-scale noise (shift 0) wraps the sums; block lengths straddle the
    // vector width and the loop's runs of frames.
    dqx::test::ForEachLevel([](dqx::cpu::Level) {
        for (uint32_t preset : {0x002D02BCu, 0x003C0096u, 0x000F07D0u, 0x005F028Au}) {
            // Both objects live through all the block lengths, so filter state carries over from
            // one block to the next and a slip at the end of a block shows up in the one after it.
            Crossfeed block, perFrame;
            block.SetPreset(preset);
            perFrame.SetPreset(preset);
            uint32_t state = preset;
            for (int frames : {1, 2, 3, 4, 5, 7, 1024, 333, 255, 256, 257, 513, 4096}) {
                std::vector<int32_t> got = Noise(2 * static_cast<size_t>(frames), preset == 0x000F07D0u ? 0 : 7, state);
                std::vector<int32_t> want = got;
                block.ProcessFrames(got.data(), frames);
                // FilterSample works in place on one interleaved frame, so frame n starts at
                // sample 2 * n.
                for (int n = 0; n < frames; ++n) perFrame.FilterSample(want.data() + 2 * n);
                ASSERT_EQ(got, want) << "preset " << preset << ", block of " << frames;
            }
            // Equal output does not prove equal state, as a difference left by the last block
            // would only be heard in a later one.
            EXPECT_EQ(block.lowLeft, perFrame.lowLeft);
            EXPECT_EQ(block.lowRight, perFrame.lowRight);
            EXPECT_EQ(block.highLeft, perFrame.highLeft);
            EXPECT_EQ(block.highRight, perFrame.highRight);
            EXPECT_EQ(block.prevLeft, perFrame.prevLeft);
            EXPECT_EQ(block.prevRight, perFrame.prevRight);
        }
    });
}

// Extreme inputs: the limits of int32, alternating and constant, so that
// products and the states sit at their wrapping edges.
TEST(OptimisedCrossfeed, BlockLoopMatchesAtTheInt32Limits) {
    dqx::test::ForEachLevel([](dqx::cpu::Level) {
        const std::vector<int32_t> patterns[] = {
            std::vector<int32_t>(2 * 300, INT32_MIN), std::vector<int32_t>(2 * 300, INT32_MAX), [] {
                std::vector<int32_t> v(2 * 300);
                // Runs of three samples over two-channel frames repeat every three frames: (MIN,
                // MIN), (MIN, MAX), (MAX, MAX). Both equal and opposite channels are therefore
                // covered.
                for (size_t i = 0; i < v.size(); ++i) v[i] = (i / 3) % 2 ? INT32_MAX : INT32_MIN;
                return v;
            }()};
        for (const std::vector<int32_t> &input : patterns) {
            Crossfeed block, perFrame;
            block.SetPreset(0x000F07D0u);
            perFrame.SetPreset(0x000F07D0u);
            std::vector<int32_t> got = input, want = input;
            block.ProcessFrames(got.data(), 300);
            for (int n = 0; n < 300; ++n) perFrame.FilterSample(want.data() + 2 * n);
            ASSERT_EQ(got, want);
        }
    });
}

TEST(OptimisedPassFilter, BlockRunsMatchThePerSampleCascades) {
    for (int rate : {44100, 22050}) {
        PassFilter filter;
        filter.SetSamplingRate(rate);
        const float r = static_cast<float>(rate);
        // Each channel needs its own cascades because they keep state between samples: third order
        // for the low pass, first order for the high pass.
        IIR_NOrder_BW_LH lowL(3), lowR(3), highL(1), highR(1);
        // The cutoff is read from the filter after SetSamplingRate, so the reference uses whatever
        // corner the filter reports for this rate.
        for (IIR_NOrder_BW_LH *f : {&lowL, &lowR}) f->setLPF(filter.LowPassCutoff(), r);
        for (IIR_NOrder_BW_LH *f : {&highL, &highR}) f->setHPF(10.0f, r);
        uint32_t state = static_cast<uint32_t>(rate);
        for (int frames : {1, 3, 1024, 777}) {
            std::vector<int32_t> got = Noise(2 * static_cast<size_t>(frames), rate == 44100 ? 0 : 6, state);
            std::vector<int32_t> want = got;
            filter.ProcessFrames(got.data(), frames);
            for (int n = 0; n < frames; ++n) {
                // The high pass comes first and the low pass takes its result. The comparison is
                // exact, so the reference has to keep this order.
                want[2 * n] = lowL.Process(highL.Process(want[2 * n]));
                want[2 * n + 1] = lowR.Process(highR.Process(want[2 * n + 1]));
            }
            ASSERT_EQ(got, want) << "rate " << rate << ", block of " << frames;
        }
    }
}

}  // namespace
