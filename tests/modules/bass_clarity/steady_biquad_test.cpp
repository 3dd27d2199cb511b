// The bass modules' steady biquad step against FixedBiquad::ProcessSample:
// coefficients, states and inputs at the int32 limits, where the products'
// rounding and the 32-bit wrap of the sum both matter.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "buffers/FixedPoint.h"
#include "filters/FixedBiquad.h"
#include "modules/bass_clarity/SteadyBiquad.h"
#include "support/SimdLevels.h"
#include "support/TestRandom.h"

namespace {

using dqx::test::EdgeValue;
using dqx::test::Lcg;

// The memory the steady section leaves is the per-sample section's.
void ExpectSameMemory(const SteadyBiquad &steady, const FixedBiquad &section) {
    FixedBiquad stored = section;
    steady.StoreTo(stored);
    EXPECT_EQ(stored.x1, section.x1);
    EXPECT_EQ(stored.x2, section.x2);
    EXPECT_EQ(stored.y1, section.y1);
    EXPECT_EQ(stored.y2, section.y2);
}

// A section with every coefficient and every state at or near an edge.
FixedBiquad EdgeSection(Lcg &rng) {
    FixedBiquad section;
    section.Reset();
    section.b0 = EdgeValue(rng);
    section.b1 = EdgeValue(rng);
    section.b2 = EdgeValue(rng);
    section.negA1 = EdgeValue(rng);
    section.negA2 = EdgeValue(rng);
    section.x1 = EdgeValue(rng);
    section.x2 = EdgeValue(rng);
    section.y1 = EdgeValue(rng);
    section.y2 = EdgeValue(rng);
    return section;
}

TEST(OptimisedSteadyBiquad, StepMatchesTheSection) {
    Lcg rng{21};
    for (int trial = 0; trial < 200; ++trial) {
        FixedBiquad section = EdgeSection(rng);
        SteadyBiquad steady(section);
        for (int i = 0; i < 100; ++i) {
            const int32_t x = EdgeValue(rng);
            ASSERT_EQ(steady.Step(x), section.ProcessSample(x)) << "trial " << trial << ", sample " << i;
        }
        FixedBiquad stored = section;
        stored.x1 = stored.x2 = stored.y1 = stored.y2 = 0;
        steady.StoreTo(stored);
        EXPECT_EQ(stored.x1, section.x1);
        EXPECT_EQ(stored.x2, section.x2);
        EXPECT_EQ(stored.y1, section.y1);
        EXPECT_EQ(stored.y2, section.y2);
    }
}

// A designed low-pass (the resonant 55 Hz one of the dynamic bass) driven
// into overload: its output then wraps.
TEST(OptimisedSteadyBiquad, DesignedLowPassMatchesTheSection) {
    FixedBiquad section;
    section.Reset();
    section.SetLowPassParameter(0, 55.0f, 44100.0f, 2.9f);
    ASSERT_EQ(section.rampLeft, 0);
    SteadyBiquad steady(section);
    Lcg rng{5};
    for (int i = 0; i < 20000; ++i) {
        const int32_t x = (i / 300) % 2 ? INT32_MAX - (rng.Next() & 0xffff) : rng.Next() >> 6;
        ASSERT_EQ(steady.Step(x), section.ProcessSample(x)) << "sample " << i;
    }
}

// Runs of a block at a time, in place and into another buffer, at every
// level: lengths below, at and across the chunk of feed-forward products
// (the next chunk's formed beside this one's recursion) and the eight-wide
// step, and the state carried from run to run.
TEST(OptimisedSteadyBiquad, RunMatchesTheSection) {
    dqx::test::ForEachLevel([](dqx::cpu::Level) {
        Lcg rng{33};
        for (int trial = 0; trial < 40; ++trial) {
            FixedBiquad section = EdgeSection(rng);
            SteadyBiquad steady(section);
            const bool inPlace = trial % 2 == 0;
            for (int count : {0, 1, 2, 7, 8, 9, 10, 255, 256, 257, 258, 263, 264, 513, 515, 1024, 771, 3, 1}) {
                std::vector<int32_t> in(static_cast<size_t>(count)), out(static_cast<size_t>(count));
                for (int32_t &x : in) x = EdgeValue(rng);
                const std::vector<int32_t> original = in;
                steady.Run(in.data(), inPlace ? in.data() : out.data(), count);
                const std::vector<int32_t> &got = inPlace ? in : out;
                for (int i = 0; i < count; ++i)
                    ASSERT_EQ(got[static_cast<size_t>(i)], section.ProcessSample(original[static_cast<size_t>(i)]))
                        << "trial " << trial << ", count " << count << ", sample " << i;
            }
            ExpectSameMemory(steady, section);
        }
    });
}

// The stereo forms: each pair's wrapped sum through the section, the output
// added to both samples, and each pair's rounded half sum through it into
// another buffer; at every level, over the same lengths.
TEST(OptimisedSteadyBiquad, PairFormsMatchTheSection) {
    dqx::test::ForEachLevel([](dqx::cpu::Level) {
        Lcg rng{47};
        for (int trial = 0; trial < 40; ++trial) {
            const bool halves = trial % 2 == 1;
            FixedBiquad section = EdgeSection(rng);
            SteadyBiquad steady(section);
            for (int count : {0, 1, 2, 7, 8, 9, 10, 255, 256, 257, 258, 263, 264, 513, 515, 1024, 771, 3, 1}) {
                std::vector<int32_t> frames(2 * static_cast<size_t>(count));
                for (int32_t &x : frames) x = EdgeValue(rng);
                // Some pairs whose sums sit at the wrap and round away from it when halved.
                for (size_t i = 0; i + 1 < frames.size(); i += 6)
                    frames[i + 1] = q24::Sub(i % 12 ? INT32_MAX : INT32_MIN, frames[i]);
                std::vector<int32_t> want = frames, wantOut(static_cast<size_t>(count));
                std::vector<int32_t> got = frames, gotOut(static_cast<size_t>(count));
                for (size_t i = 0; i < want.size(); i += 2) {
                    const int32_t sum = q24::Add(want[i], want[i + 1]);
                    const int32_t y = section.ProcessSample(halves ? q24::Mul(sum, q24::kHalf) : sum);
                    if (halves) {
                        wantOut[i / 2] = y;
                    } else {
                        want[i] = q24::Add(want[i], y);
                        want[i + 1] = q24::Add(want[i + 1], y);
                    }
                }
                if (halves)
                    steady.RunHalfSums(got.data(), gotOut.data(), count);
                else
                    steady.AddToPairs(got.data(), count);
                ASSERT_EQ(got, want) << "trial " << trial << ", count " << count;
                ASSERT_EQ(gotOut, wantOut) << "trial " << trial << ", count " << count;
            }
            ExpectSameMemory(steady, section);
        }
    });
}

}  // namespace
