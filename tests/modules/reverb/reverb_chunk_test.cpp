// The reverb's chunked run over interleaved frames, at every instruction-set
// level, against its per-sample step (taken for separate left and right
// arrays), over block lengths that cross chunk and delay-line boundaries and
// are no multiple of a vector's width.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "modules/reverb/Reverberation.h"
#include "support/SimdLevels.h"

namespace {

struct Case {
    const char *name;
    int32_t room, damp, wet, dry, width, mode;
    int32_t amplitudeShift;  // 0: full-range words, so that every sum wraps
    int stride;              // 2, or 3 with a third channel left alone
    bool ownCoefficients;    // every comb and allpass its own gains, some negative
    uint32_t seed;
};

void Configure(CRevModel &m, const Case &c) {
    m.SetRoomSize(c.room);
    m.SetDamp(c.damp);
    m.SetWet(c.wet);
    m.SetDry(c.dry);
    m.SetWidth(c.width);
    m.SetMode(c.mode);
    if (!c.ownCoefficients) return;
    for (int i = 0; i < CRevModel::kCombs; ++i) {
        m.combLeft[i].SetFeedback(c.room - 700001 * i);
        m.combRight[i].SetFeedback(-c.room + 500003 * i);
        m.combLeft[i].SetDamp(c.damp + 1300007 * i);
        m.combRight[i].SetDamp(-c.damp - 900001 * i);
    }
    for (int i = 0; i < CRevModel::kAllpasses; ++i) {
        // From the room size, so that the first ones reach -1 and 1 in the wrapping case.
        m.allpassLeft[i].SetFeedback(c.room - 3000017 * i);
        m.allpassRight[i].SetFeedback(-c.room + 2000003 * i);
    }
}

void CheckAgainstPerSample(const Case &c) {
    CRevModel chunked, perSample;
    ASSERT_TRUE(chunked.isReady && perSample.isReady);
    Configure(chunked, c);
    Configure(perSample, c);
    uint32_t state = c.seed;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<int32_t>(state);
    };
    // Around the wide forms' blocks (eight and sixteen frames, taken a pair of
    // frames at a time) and the chunk; the total moves every delay line through
    // many wraps, at all offsets inside a block.
    const int lengths[] = {1, 255, 256, 257, 1024, 3000, 7, 4096, 513, 2, 9, 16, 17, 4095, 8, 15, 31, 32, 33, 47, 271};
    for (int frames : lengths) {
        const size_t stride = static_cast<size_t>(c.stride);
        std::vector<int32_t> interleaved(stride * static_cast<size_t>(frames)), left(frames), right(frames);
        for (int32_t &v : interleaved) v = next() >> c.amplitudeShift;
        for (int n = 0; n < frames; ++n) {
            left[n] = interleaved[stride * n];
            right[n] = interleaved[stride * n + 1];
        }
        const std::vector<int32_t> before = interleaved;
        chunked.ProcessReplace(interleaved.data(), interleaved.data() + 1, frames, c.stride);
        perSample.ProcessReplace(left.data(), right.data(), frames, 1);
        for (int n = 0; n < frames; ++n) {
            ASSERT_EQ(interleaved[stride * n], left[n]) << "frame " << n << " of " << frames;
            ASSERT_EQ(interleaved[stride * n + 1], right[n]) << "frame " << n << " of " << frames;
            for (size_t k = 2; k < stride; ++k) ASSERT_EQ(interleaved[stride * n + k], before[stride * n + k]);
        }
    }
    for (int i = 0; i < CRevModel::kCombs; ++i) {
        EXPECT_EQ(chunked.combLeft[i].bufferPos, perSample.combLeft[i].bufferPos);
        EXPECT_EQ(chunked.combRight[i].bufferPos, perSample.combRight[i].bufferPos);
        EXPECT_EQ(chunked.combLeft[i].lowpassState, perSample.combLeft[i].lowpassState);
        EXPECT_EQ(chunked.combRight[i].lowpassState, perSample.combRight[i].lowpassState);
    }
    for (int i = 0; i < CRevModel::kAllpasses; ++i) {
        EXPECT_EQ(chunked.allpassLeft[i].bufferPos, perSample.allpassLeft[i].bufferPos);
        EXPECT_EQ(chunked.allpassRight[i].bufferPos, perSample.allpassRight[i].bufferPos);
    }
}

const Case kCases[] = {
    {"typical", 8388608, 8388608, 5033165, 11744051, 16777216, 0, 7, 2, false, 1u},
    {"full_scale_wrapping", 16777216, 0, 16777216, 16777216, 0, 0, 0, 2, false, 2u},
    {"frozen_tail", 12000000, 3000000, 9000000, 4194304, 8388608, 16777216, 8, 2, false, 3u},
    {"heavy_damping_wrapping", 16777216, 16777216, 16777216, 16777216, 4194304, 0, 0, 2, false, 4u},
    {"three_channel_frames", 8388608, 8388608, 5033165, 11744051, 16777216, 0, 3, 3, false, 5u},
    {"own_signed_coefficients", 12000000, 6000000, 9000000, 8388608, 12582912, 0, 4, 2, true, 6u},
    {"own_signed_coefficients_wrapping", 16777216, 16777216, 16777216, 16777216, 0, 0, 0, 2, true, 7u},
};

TEST(OptimisedReverb, ChunkedRunMatchesThePerSampleStepAtEveryLevel) {
    dqx::test::ForEachLevel([](dqx::cpu::Level) {
        for (const Case &c : kCases) {
            SCOPED_TRACE(c.name);
            CheckAgainstPerSample(c);
        }
    });
}

}  // namespace
