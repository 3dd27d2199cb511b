// The block FIR's vector forms, at every instruction-set level, against the
// per-sample rule: each Q24 product rounded on its own, summed with 32-bit
// wrap, over inputs and coefficients that reach the int32 limits, with counts
// on both sides of each form's run of outputs.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "buffers/ExactQ24.h"
#include "buffers/FixedPoint.h"
#include "modules/bass_clarity/FIR.h"
#include "support/SimdLevels.h"
#include "support/TestRandom.h"

namespace {

using dqx::test::EdgeValue;
using dqx::test::Lcg;

// Values for the exact form's range: mostly inside it (its limits included),
// now and then just outside.
int32_t RangeValue(Lcg &rng, int32_t limit, int32_t low) {
    const int32_t v = rng.Next();
    switch (static_cast<uint32_t>(v) >> 28) {
        case 0: return low;
        case 1: return limit - 1;
        case 2: return v >> 20;
        case 3: return 1 << 23;  // exact halves against odd or small coefficients
        default: return v >> 6;  // anywhere in [-2^26, 2^26)
    }
}

// Gains: coefficients strictly inside (-1, 1), their limits included, and
// inputs anywhere (the form for such coefficients).
enum class Values { Edges, InRange, MostlyInRange, Gains };

int32_t Draw(Lcg &rng, Values values, bool coefficient) {
    using namespace q24::exact;
    if (values == Values::Edges || (values == Values::Gains && !coefficient)) return EdgeValue(rng);
    if (values == Values::Gains) {
        const int32_t v = rng.Next();
        switch (static_cast<uint32_t>(v) >> 29) {
            case 0: return q24::kOne - 1;
            case 1: return 1 - q24::kOne;
            default: return v >> 7;
        }
    }
    const int32_t limit = coefficient ? kCoefficientLimit : kSampleLimit;
    const int32_t low = coefficient ? 1 - kCoefficientLimit : -kSampleLimit;
    if (values == Values::MostlyInRange && (rng.Next() & 1023) == 0) return (rng.Next() & 1) ? limit : low - 1;
    return RangeValue(rng, limit, low);
}

// Filters the given channel of frames of `stride` samples; the buffer ends
// with the last frame, so that a read past the channel's last sample is
// caught by the sanitizer builds.
void CheckOneLevel(int taps, int blockLength, int stride, int channel,
                   const std::vector<int> &counts, uint32_t seed, Values values) {
    Lcg rng{seed};
    std::vector<int32_t> coefficients(static_cast<size_t>(taps));
    for (auto &c : coefficients) c = Draw(rng, values, true);
    FIR fir;
    ASSERT_EQ(fir.LoadCoefficients(coefficients.data(), taps, blockLength), 1);

    std::vector<int32_t> past;  // every input so far, zeros for the unused end of each block
    for (int count : counts) {
        std::vector<int32_t> block(static_cast<size_t>(blockLength) * stride);
        for (auto &v : block) v = Draw(rng, values, false);
        const std::vector<int32_t> original = block;
        fir.FilterSamplesInterleaved(block.data() + channel, count, stride);
        const size_t start = past.size();
        for (int i = 0; i < blockLength; ++i) past.push_back(i < count ? original[static_cast<size_t>(i) * stride + channel] : 0);
        for (int i = 0; i < blockLength; ++i) {
            for (int s = 0; s < stride; ++s) {
                const size_t at = static_cast<size_t>(i) * stride + s;
                if (s != channel || i >= count) {
                    ASSERT_EQ(block[at], original[at]) << "untouched sample " << at;
                    continue;
                }
                int32_t y = 0;
                for (int k = 0; k < taps; ++k) {
                    const int64_t back = static_cast<int64_t>(start) + i - k;
                    const int32_t x = back >= 0 ? past[static_cast<size_t>(back)] : 0;
                    y = q24::Add(y, q24::Mul(coefficients[static_cast<size_t>(k)], x));
                }
                ASSERT_EQ(block[at], y) << "taps " << taps << ", channel " << channel << ", output " << i;
            }
        }
    }
}

void CheckAgainstRule(int taps, int blockLength, int stride, const std::vector<int> &counts, uint32_t seed) {
    dqx::test::ForEachLevel([&](dqx::cpu::Level) {
        for (Values values : {Values::Edges, Values::InRange, Values::MostlyInRange, Values::Gains})
            for (int channel = 0; channel < stride; ++channel)
                CheckOneLevel(taps, blockLength, stride, channel, counts, seed, values);
    });
}

TEST(OptimisedFir, BassCutSizedBlocksMatchTheRule) { CheckAgainstRule(63, 1008, 2, {1008, 1008, 1008}, 1u); }

TEST(OptimisedFir, ShortAndOddCountsMatchTheRule) {
    CheckAgainstRule(63, 1008, 1, {7, 8, 9, 1000, 15, 1008, 16, 17, 31, 32, 33, 47, 63, 64, 65, 1007}, 2u);
}

TEST(OptimisedFir, FilterLongerThanTheBlockMatchesTheRule) { CheckAgainstRule(200, 24, 2, {24, 17, 24, 24}, 3u); }

TEST(OptimisedFir, OneTapAndLongFiltersMatchTheRule) {
    CheckAgainstRule(1, 64, 1, {64, 64}, 4u);
    CheckAgainstRule(300, 128, 1, {128, 128, 128}, 5u);
}

TEST(OptimisedFir, WiderStridesMatchTheRule) { CheckAgainstRule(63, 100, 3, {100, 49, 100}, 6u); }

}  // namespace
