// The block FIR's vector forms, at every instruction-set level, against the
// per-sample rule: each Q24 product rounded on its own, summed with 32-bit
// wrap, over inputs and coefficients that reach the int32 limits, with counts
// on both sides of each form's run of outputs.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "buffers/FixedPoint.h"
#include "modules/bass_clarity/FIR.h"
#include "support/SimdLevels.h"
#include "support/TestRandom.h"

namespace {

using dqx::test::EdgeValue;
using dqx::test::Lcg;

// Filters the given channel of frames of `stride` samples; the buffer ends
// with the last frame, so that a read past the channel's last sample is
// caught by the sanitizer builds.
void CheckOneLevel(int taps, int blockLength, int stride, int channel, const std::vector<int> &counts,
                   uint32_t seed) {
    Lcg rng{seed};
    std::vector<int32_t> coefficients(static_cast<size_t>(taps));
    for (auto &c : coefficients) c = EdgeValue(rng);
    FIR fir;
    ASSERT_EQ(fir.LoadCoefficients(coefficients.data(), taps, blockLength), 1);

    std::vector<int32_t> past;  // every input so far, zeros for the unused end of each block
    for (int count : counts) {
        std::vector<int32_t> block(static_cast<size_t>(blockLength) * stride);
        for (auto &v : block) v = EdgeValue(rng);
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
        for (int channel = 0; channel < stride; ++channel) CheckOneLevel(taps, blockLength, stride, channel, counts, seed);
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
