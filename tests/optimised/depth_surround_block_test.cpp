// The depth surround's block loop (state in locals, the inversion chosen per
// block) against the per-frame rule written out here.
#include <cstdint>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "buffers/FixedPoint.h"
#include "filters/FixedBiquad.h"
#include "modules/stereo/DepthSurround.h"

namespace {

// Runs the module and a hand-written model side by side over the same noise. The model takes delay
// lengths, gain, inversion and shelf from the module, so the strength must be set before they are
// read; its delay lines and echoes are its own and start at zero.
void CheckAgainstRule(short strength, uint32_t seed) {
    DepthSurround d;
    d.SetStrength(strength);
    d.RefreshStrength(strength);
    std::deque<int32_t> lineA(static_cast<size_t>(d.delayA.length), 0), lineB(static_cast<size_t>(d.delayB.length), 0);
    // A copy taken before any audio: it has the module's coefficients and starting state, then
    // advances independently.
    FixedBiquad shelf = d.sideShelf;
    int32_t echoL = 0, echoR = 0;
    // Pushing before popping makes the delay equal the line's length. With two zeros queued, x
    // gives [0, 0, x] and returns 0, the next call returns 0 again, and the third returns x.
    auto delay = [](std::deque<int32_t> &line, int32_t x) {
        line.push_back(x);
        const int32_t out = line.front();
        line.pop_front();
        return out;
    };
    uint32_t state = seed;
    for (unsigned frames : {1u, 2u, 1024u, 333u, 2048u}) {
        std::vector<int32_t> got(2 * static_cast<size_t>(frames));
        for (auto &v : got) {
            state = state * 1664525u + 1013904223u;
            v = static_cast<int32_t>(state) >> 8;
        }
        std::vector<int32_t> want = got;
        d.Process(got.data(), frames, 2);
        for (unsigned n = 0; n < frames; ++n) {
            const int32_t L = want[2 * n], R = want[2 * n + 1];
            // Each line is fed with the opposite channel's echo from the previous frame, so both
            // reads must happen before echoL and echoR are replaced below.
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
}

TEST(OptimisedDepthSurround, PlainEchoMatchesTheRule) { CheckAgainstRule(300, 1u); }
TEST(OptimisedDepthSurround, InvertedEchoMatchesTheRule) { CheckAgainstRule(1200, 2u); }

}  // namespace
