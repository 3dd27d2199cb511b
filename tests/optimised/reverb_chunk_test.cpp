// The reverb's chunked run over interleaved frames against its per-sample
// step (taken for separate left and right arrays), over block lengths that
// cross chunk and delay-line boundaries.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "modules/reverb/Reverberation.h"

namespace {

void Configure(CRevModel &m, int32_t room, int32_t damp, int32_t wet, int32_t dry, int32_t width, int32_t mode) {
    m.SetRoomSize(room);
    m.SetDamp(damp);
    m.SetWet(wet);
    m.SetDry(dry);
    m.SetWidth(width);
    m.SetMode(mode);
}

// Feeds two equally configured models the same noise, one interleaved and one as separate arrays,
// and compares every sample. The models are kept across the block lengths, so the reverb tail and
// the delay positions run on from block to block.
void CheckAgainstPerSample(int32_t room, int32_t damp, int32_t wet, int32_t dry, int32_t width, int32_t mode,
                           int32_t amplitudeShift, uint32_t seed) {
    CRevModel chunked, perSample;
    ASSERT_TRUE(chunked.isReady && perSample.isReady);
    Configure(chunked, room, damp, wet, dry, width, mode);
    Configure(perSample, room, damp, wet, dry, width, mode);
    uint32_t state = seed;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<int32_t>(state);
    };
    const int lengths[] = {1, 255, 256, 257, 1024, 3000, 7, 4096, 513};
    for (int frames : lengths) {
        std::vector<int32_t> interleaved(2 * static_cast<size_t>(frames)), left(frames), right(frames);
        for (int n = 0; n < frames; ++n) {
            left[n] = next() >> amplitudeShift;
            right[n] = next() >> amplitudeShift;
            interleaved[2 * n] = left[n];
            interleaved[2 * n + 1] = right[n];
        }
        // Both pointers lead into one buffer, one sample apart, and the stride of 2 steps over the
        // other channel. Output replaces the input in both calls, so the arrays compared below
        // hold results.
        chunked.ProcessReplace(interleaved.data(), interleaved.data() + 1, frames, 2);
        perSample.ProcessReplace(left.data(), right.data(), frames, 1);
        for (int n = 0; n < frames; ++n) {
            ASSERT_EQ(interleaved[2 * n], left[n]) << "frame " << n << " of " << frames;
            ASSERT_EQ(interleaved[2 * n + 1], right[n]) << "frame " << n << " of " << frames;
        }
    }
    // Positions and filter states are compared as well, since a wrong one might not have reached
    // the output yet.
    for (int i = 0; i < CRevModel::kCombs; ++i) {
        EXPECT_EQ(chunked.combLeft[i].bufferPos, perSample.combLeft[i].bufferPos);
        EXPECT_EQ(chunked.combRight[i].lowpassState, perSample.combRight[i].lowpassState);
    }
    for (int i = 0; i < CRevModel::kAllpasses; ++i)
        EXPECT_EQ(chunked.allpassRight[i].bufferPos, perSample.allpassRight[i].bufferPos);
}

TEST(OptimisedReverb, ChunkedRunMatchesThePerSampleStep) {
    CheckAgainstPerSample(8388608, 8388608, 5033165, 11744051, 16777216, 0, 7, 1u);
}

// A shift of 0 leaves the noise at the full int32 range.
TEST(OptimisedReverb, FullScaleAndWrappingInputsMatch) {
    CheckAgainstPerSample(16777216, 0, 16777216, 16777216, 0, 0, 0, 2u);
}

// The one case with a non-zero mode; its input is shifted by 8, to within 2^23 either side of
// zero.
TEST(OptimisedReverb, FrozenTailMatches) {
    CheckAgainstPerSample(12000000, 3000000, 9000000, 4194304, 8388608, 16777216, 8, 3u);
}

}  // namespace
