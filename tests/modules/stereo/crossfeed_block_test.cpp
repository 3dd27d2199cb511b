// The crossfeed's block loop against its per-frame step, the band limits'
// block runs of their cascades against per-sample cascades, and the two in one
// block call (Cure) against the per-frame step followed by the cascades.
#include <climits>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "buffers/FixedPoint.h"
#include "filters/IIR_1st.h"
#include "modules/stereo/Crossfeed.h"
#include "modules/stereo/Cure.h"
#include "modules/stereo/PassFilter.h"
#include "support/SimdLevels.h"
#include "support/TestRandom.h"

namespace {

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
    // An output gain above one takes the general product where the vector
    // forms otherwise take the one for gains.
    dqx::test::ForEachLevel([](dqx::cpu::Level) {
        for (uint32_t preset : {0x002D02BCu, 0x003C0096u, 0x000F07D0u, 0x005F028Au, 0x003C0096u | 0x80000000u}) {
            Crossfeed block, perFrame;
            block.SetPreset(preset & 0x7FFFFFFFu);
            perFrame.SetPreset(preset & 0x7FFFFFFFu);
            if (preset & 0x80000000u) block.outputGain = perFrame.outputGain = q24::kOne + q24::kOne / 3;
            uint32_t state = preset;
            for (int frames : {1, 2, 3, 4, 5, 7, 1024, 333, 255, 256, 257, 513, 4096}) {
                std::vector<int32_t> got = Noise(2 * static_cast<size_t>(frames), preset == 0x000F07D0u ? 0 : 7, state);
                std::vector<int32_t> want = got;
                block.ProcessFrames(got.data(), frames);
                for (int n = 0; n < frames; ++n) perFrame.FilterSample(want.data() + 2 * n);
                ASSERT_EQ(got, want) << "preset " << preset << ", block of " << frames;
            }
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
        IIR_NOrder_BW_LH lowL(3), lowR(3), highL(1), highR(1);
        for (IIR_NOrder_BW_LH *f : {&lowL, &lowR}) f->setLPF(filter.LowPassCutoff(), r);
        for (IIR_NOrder_BW_LH *f : {&highL, &highR}) f->setHPF(10.0f, r);
        uint32_t state = static_cast<uint32_t>(rate);
        for (int frames : {1, 3, 1024, 777}) {
            std::vector<int32_t> got = Noise(2 * static_cast<size_t>(frames), rate == 44100 ? 0 : 6, state);
            std::vector<int32_t> want = got;
            filter.ProcessFrames(got.data(), frames);
            for (int n = 0; n < frames; ++n) {
                want[2 * n] = lowL.Process(highL.Process(want[2 * n]));
                want[2 * n + 1] = lowR.Process(highR.Process(want[2 * n + 1]));
            }
            ASSERT_EQ(got, want) << "rate " << rate << ", block of " << frames;
        }
    }
}

// Every state of a Cure: the crossfeed's and each section's memory.
std::vector<int32_t> States(const Cure &c) {
    const Crossfeed &f = c.crossfeed;
    std::vector<int32_t> s = {f.prevLeft, f.prevRight, f.lowLeft, f.lowRight, f.highLeft, f.highRight};
    const PassFilter &p = c.passFilter;
    for (const IIR_NOrder_BW_LH *cascade : {p.highPassLeft, p.highPassRight, p.lowPassLeft, p.lowPassRight})
        for (int32_t i = 0; i < cascade->sectionCount; ++i) s.push_back(cascade->sections[i].z1);
    return s;
}

// Blocks of any length, the first ones shorter than the band limits' lag and
// the others rarely a multiple of four, carry the states from one to the next
// exactly as the per-frame rule does; inputs at the int32 limits wrap every sum.
TEST(OptimisedCure, BlockCallsMatchThePerFrameRule) {
    struct Input {
        const char *name;
        int32_t (*next)(dqx::test::Lcg &);
    };
    const Input inputs[] = {
        {"edge values", [](dqx::test::Lcg &r) { return dqx::test::EdgeValue(r); }},
        {"full-scale noise", [](dqx::test::Lcg &r) { return r.Next(); }},
        {"Q24 noise", [](dqx::test::Lcg &r) { return r.Next(7); }},
        {"int32 limits", [](dqx::test::Lcg &r) { return r.Next() < 0 ? INT32_MIN : INT32_MAX; }},
    };
    struct Setup {
        uint32_t preset;
        int rate;
        bool unequalFeeds;  // a low-pass section's b1 moved off its b0
    };
    const Setup setups[] = {{0x002D02BCu, 44100, false},
                            {0x005F028Au, 48000, false},
                            {0x003C02BCu, 22050, false},
                            {0x000F07D0u, 96000, false},
                            {0x002D02BCu, 44100, true}};
    // Fixed lengths, then lengths drawn at random.
    const int fixedLengths[] = {1, 2, 1, 3, 4, 5, 6, 7, 8, 9, 12, 13, 255, 256, 3, 1024, 2, 511};
    dqx::test::ForEachLevel([&](dqx::cpu::Level) {
        for (const Setup &setup : setups) {
            for (const Input &input : inputs) {
                Cure block, reference;
                for (Cure *c : {&block, &reference}) {
                    c->SetSamplingRate(setup.rate);
                    c->SetPreset(setup.preset);
                    c->SetEnable(true);
                    if (setup.unequalFeeds) c->passFilter.lowPassRight->sections[2].b1 -= 12345;
                }
                PassFilter &p = reference.passFilter;
                dqx::test::Lcg rng{setup.preset ^ static_cast<uint32_t>(setup.rate)};
                std::vector<int> lengths(std::begin(fixedLengths), std::end(fixedLengths));
                for (int i = 0; i < 40; ++i) lengths.push_back(1 + static_cast<int>(static_cast<uint32_t>(rng.Next()) % 70));
                for (int frames : lengths) {
                    std::vector<int32_t> got(2 * static_cast<size_t>(frames));
                    for (int32_t &x : got) x = input.next(rng);
                    std::vector<int32_t> want = got;
                    block.Process(got.data(), static_cast<unsigned>(frames));
                    for (int n = 0; n < frames; ++n) {
                        int32_t *frame = want.data() + 2 * n;
                        reference.crossfeed.FilterSample(frame);
                        frame[0] = p.lowPassLeft->Process(p.highPassLeft->Process(frame[0]));
                        frame[1] = p.lowPassRight->Process(p.highPassRight->Process(frame[1]));
                    }
                    ASSERT_EQ(got, want) << input.name << ", preset " << setup.preset << ", block of " << frames;
                    ASSERT_EQ(States(block), States(reference)) << input.name << ", block of " << frames;
                }
            }
        }
    });
}

}  // namespace
