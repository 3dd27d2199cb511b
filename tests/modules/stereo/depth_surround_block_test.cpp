// The depth surround's block loop (state in locals, the inversion chosen per
// block) and the widening matrix's block forms against the per-frame rules
// written out here.
#include <cstdint>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "buffers/FixedPoint.h"
#include "filters/FixedBiquad.h"
#include "modules/stereo/DepthSurround.h"
#include "modules/stereo/Stereo3DSurround.h"
#include "support/SimdLevels.h"

namespace {

void CheckAgainstRule(short strength, uint32_t seed, unsigned rate, int shift, bool loud) {
    DepthSurround d;
    d.SetSamplingRate(rate);
    d.SetStrength(strength);
    d.RefreshStrength(strength);
    // A feedback gain above one takes the general product (set once the
    // first block has taken the strength).
    if (loud) {
        d.Process(nullptr, 0, 2);
        d.feedbackGain = q24::kOne + q24::kOne / 4;
    }
    std::deque<int32_t> lineA(static_cast<size_t>(d.delayA.length), 0), lineB(static_cast<size_t>(d.delayB.length), 0);
    FixedBiquad shelf = d.sideShelf;
    int32_t echoL = 0, echoR = 0;
    auto delay = [](std::deque<int32_t> &line, int32_t x) {
        line.push_back(x);
        const int32_t out = line.front();
        line.pop_front();
        return out;
    };
    uint32_t state = seed;
    // Lengths around the vector width, the wide loop's runs (one run's
    // recursion goes alongside the next run's vector work) and the lines,
    // so that the lines wrap at many places inside and between runs.
    for (unsigned frames : {1u,   2u, 1024u, 333u, 2048u, 3u,   5u,   7u,    255u, 256u, 257u, 700u,
                            1000u, 1u, 515u,  4u,   258u,  511u, 512u, 1027u, 6u,   1u,   259u}) {
        std::vector<int32_t> got(2 * static_cast<size_t>(frames));
        for (auto &v : got) {
            state = state * 1664525u + 1013904223u;
            v = static_cast<int32_t>(state) >> shift;
        }
        std::vector<int32_t> want = got;
        d.Process(got.data(), frames, 2);
        for (unsigned n = 0; n < frames; ++n) {
            const int32_t L = want[2 * n], R = want[2 * n + 1];
            const int32_t a = delay(lineA, q24::Add(L, echoR));
            const int32_t b = delay(lineB, q24::Add(R, echoL));
            echoL = q24::Mul(d.feedbackGain, a);
            echoR = q24::Mul(d.feedbackGain, d.isInverted ? q24::Neg(b) : b);
            const int32_t L2 = q24::Add(L, echoL), R2 = q24::Add(R, echoR);
            const int32_t S = q24::Add(L2, R2) >> 1, D = q24::Sub(L2, R2) >> 1;
            const int32_t D2 = q24::Sub(D, shelf.ProcessSample(D));
            want[2 * n] = q24::Add(S, D2);
            want[2 * n + 1] = q24::Sub(S, D2);
        }
        ASSERT_EQ(got, want) << "strength " << strength << ", block of " << frames;
    }
    EXPECT_EQ(d.leftEcho, echoL);
    EXPECT_EQ(d.rightEcho, echoR);
    EXPECT_EQ(d.sideShelf.x1, shelf.x1);
    EXPECT_EQ(d.sideShelf.x2, shelf.x2);
    EXPECT_EQ(d.sideShelf.y1, shelf.y1);
    EXPECT_EQ(d.sideShelf.y2, shelf.y2);
}

// Plain and inverted echoes; full-scale input (shift 0) wraps the sums; at
// 8000 Hz the lines are shorter than the wide loop's runs; at 22050 Hz one
// line has an odd length.
TEST(OptimisedDepthSurround, BlockFormsMatchTheRule) {
    struct Case {
        short strength;
        unsigned rate;
        int shift;
        bool loud;
    };
    dqx::test::ForEachLevel([](dqx::cpu::Level) {
        uint32_t seed = 1;
        for (const Case &c : {Case{300, 44100, 8, false}, Case{1200, 44100, 8, false}, Case{1499, 44100, 0, false},
                              Case{300, 8000, 0, false}, Case{900, 8000, 8, false}, Case{700, 22050, 0, false},
                              Case{200, 22050, 6, false}, Case{1200, 44100, 8, true}})
            CheckAgainstRule(c.strength, seed++, c.rate, c.shift, c.loud);
    });
}

// Full-scale input wraps the matrix's sums and differences; the block lengths
// straddle the vector width.
TEST(OptimisedStereo3DSurround, BlockFormsMatchTheRule) {
    struct Setting {
        float widen, image;
    };
    dqx::test::ForEachLevel([](dqx::cpu::Level) {
        for (const Setting &c : {Setting{0.0f, 1.0f}, Setting{1.5f, 1.0f}, Setting{-0.5f, 0.5f}, Setting{3.0f, 2.0f}}) {
            Stereo3DSurround m;
            m.SetStereoWiden(c.widen);
            m.SetMiddleImage(c.image);
            uint32_t state = 3;
            for (unsigned frames : {1u, 2u, 3u, 4u, 5u, 7u, 1024u, 333u}) {
                for (int shift : {0, 7}) {
                    std::vector<int32_t> got(2 * static_cast<size_t>(frames));
                    for (auto &v : got) {
                        state = state * 1664525u + 1013904223u;
                        v = static_cast<int32_t>(state) >> shift;
                    }
                    std::vector<int32_t> want = got;
                    m.Process(got.data(), frames, 2);
                    for (unsigned n = 0; n < frames; ++n) {
                        const int32_t L = want[2 * n], R = want[2 * n + 1];
                        const int32_t mid = q24::Mul(q24::Add(L, R), m.midCoeff);
                        const int32_t side = q24::Mul(q24::Sub(R, L), m.sideCoeff);
                        want[2 * n] = q24::Sub(mid, side);
                        want[2 * n + 1] = q24::Add(mid, side);
                    }
                    ASSERT_EQ(got, want) << "widen " << c.widen << ", block of " << frames;
                }
            }
        }
    });
}

}  // namespace
