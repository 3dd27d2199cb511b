// The dynamic bass band path's two chunked splitter passes against the
// per-sample split and mix, for both channels, with a bass gain and side
// gains, over blocks that cross chunk boundaries.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "buffers/FixedPoint.h"
#include "modules/bass_clarity/DynamicSystem.h"
#include "modules/bass_clarity/PolesFilter.h"

namespace {

TEST(OptimisedDynamicBass, ChunkedBandPathMatchesThePerSampleSplit) {
    DynamicSystem system;
    system.SetXCoeffs(200, 8000);
    system.SetSideGain(1.5f, 0.7f);
    system.SetBassGain(3.0f);
    system.SetEnable(true);
    const DynamicBass &d = system.bass;
    // These two filters keep their state over all the blocks, just as the system does, so history
    // lost between two Process calls shows as a mismatch in a later block.
    PolesFilter first, second;
    bool designed = false;
    uint32_t state = 11;
    for (unsigned frames : {1u, 255u, 256u, 257u, 1024u, 3u, 2000u}) {
        std::vector<int32_t> got(2 * static_cast<size_t>(frames));
        for (auto &v : got) {
            state = state * 1664525u + 1013904223u;
            // The signed shift by 7 leaves values from -2^24 to 2^24 - 1, about -1.0 to 1.0 in
            // Q24.
            v = static_cast<int32_t>(state) >> 7;
        }
        // Process works in place, so the reference needs its own copy of the input.
        const std::vector<int32_t> in = got;
        system.Process(got.data(), frames);
        if (!designed) {  // the settings are applied by the first block
            first.SetPassFilter(d.applied.xLower, d.applied.xUpper);
            second.SetPassFilter(d.applied.yLower, d.applied.yUpper);
            designed = true;
        }
        for (unsigned n = 0; n < frames; ++n) {
            for (int c = 0; c < 2; ++c) {
                int low, high, mid, ylow, yhigh, ymid;
                const int32_t x = in[2 * n + c];
                if (c)
                    first.DoFilterRight(x, &low, &high, &mid);
                else
                    first.DoFilterLeft(x, &low, &high, &mid);
                // The bass gain acts on the first split's low band alone, before the second split
                // divides that band again.
                const int32_t low2 = q24::Mul(d.applied.bassGain, low);
                if (c)
                    second.DoFilterRight(low2, &ylow, &yhigh, &ymid);
                else
                    second.DoFilterLeft(low2, &ylow, &yhigh, &ymid);
                int32_t want = q24::Add(q24::Mul(d.applied.lowSideGain, ylow), q24::Mul(d.applied.highSideGain, yhigh));
                // The second split's middle band and the first split's middle and high bands join
                // without a gain. Wrapping sums give the same result in any order, but each
                // product must be rounded on its own.
                want = q24::Add(q24::Add(want, ymid), q24::Add(mid, high));
                ASSERT_EQ(got[2 * n + c], want) << "block of " << frames << ", frame " << n << ", channel " << c;
            }
        }
    }
}

}  // namespace
