/*
 * Checks the reverb at two levels: the Reverberation wrapper, which stores float parameters and
 * hands them to its model in Process, and the CRevModel inside it, which works in Q24 where
 * 16777216 is 1.0. The expected numbers pin down the gain formulas, the delay-line lengths and the
 * first frame at which an impulse comes out. Other cases cover when the delay lines are cleared,
 * how freezing changes that, and what happens when a buffer cannot be allocated. Two helpers fill
 * the delay lines and test them for zeros; the clearing and freezing cases rely on both.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/ModuleTestUtil.h"
#include "modules/reverb/Reverberation.h"
#include "platform/Alloc.h"

namespace {

TEST(Reverberation, DefaultParametersPassTheInputExactly) {
    Reverberation r;
    EXPECT_EQ(r.SetEnable(true), 1);
    const std::vector<int32_t> input = modtest::Noise16(2 * 4000, 11);
    std::vector<int32_t> buf = input;
    r.Process(buf.data(), 4000);
    EXPECT_EQ(buf, input);
    // The dry gain is 1.0 and both wet gains are 0, so the output equals the input word for word.
    // These are the wrapper's defaults; a bare CRevModel starts with a dry gain of 0.5 and an
    // audible wet signal.
    EXPECT_EQ(r.revModel.combFeedback, 11744051);  // 0.7
    EXPECT_EQ(r.revModel.combDamp, 0);
    EXPECT_EQ(r.revModel.wetSame, 0);
    EXPECT_EQ(r.revModel.wetCross, 0);
    EXPECT_EQ(r.revModel.dryGain, 16777216);
}

TEST(Reverberation, ImpulseReachesEachSideThroughItsShortestComb) {
    Reverberation r;
    r.SetEnable(true);
    // Dry 0 removes the direct impulse, and full width makes wetCross 0, so each side carries only
    // its own comb bank.
    r.SetDry(0.0f);
    r.SetWidth(1.0f);
    r.SetWet(0.5f);
    r.SetRoomSize(0.5f);
    const unsigned frames = 1200;
    std::vector<int32_t> buf(2 * frames, 0);
    buf[0] = 0x800000;
    r.Process(buf.data(), frames);
    // The impulse enters on the left alone yet feeds both banks. The shortest left comb holds 1116
    // frames and the shortest right one 1116 + 23 = 1139, so each side stays silent until exactly
    // that frame; the allpasses add no delay before the first output.
    for (unsigned n = 0; n < 1116; ++n) ASSERT_EQ(buf[2 * n], 0) << n;
    EXPECT_NE(buf[2 * 1116], 0);
    for (unsigned n = 0; n < 1139; ++n) ASSERT_EQ(buf[2 * n + 1], 0) << n;
    EXPECT_NE(buf[2 * 1139 + 1], 0);
}

TEST(Reverberation, MonoAndDisabledPassUntouched) {
    const std::vector<int32_t> input = modtest::Noise16(3000, 5);
    Reverberation mono;
    mono.SetChannels(1);
    mono.SetEnable(true);
    // Full wet level would alter the buffer if the model ran, so equality shows that mono input
    // skips it.
    mono.SetWet(1.0f);
    std::vector<int32_t> buf = input;
    mono.Process(buf.data(), 3000);
    EXPECT_EQ(buf, input);

    Reverberation off;
    off.SetWet(1.0f);
    buf = input;
    off.Process(buf.data(), 1500);
    EXPECT_EQ(buf, input);
}

TEST(Reverberation, ParametersReachTheModelOnTheNextProcessEvenWhenDisabled) {
    Reverberation r;
    r.SetRoomSize(1.0f);
    r.SetWet(0.4f);
    // The setters only store their values: the model keeps its 0.7 feedback until Process hands
    // them over, here in a call that leaves the frame itself alone.
    EXPECT_EQ(r.revModel.combFeedback, 11744051);
    EXPECT_EQ(r.appliedRoomSize, 0.0f);
    int32_t frame[2] = {100, 200};
    r.Process(frame, 1);
    EXPECT_EQ(frame[0], 100);
    EXPECT_EQ(r.appliedRoomSize, 1.0f);
    EXPECT_EQ(r.revModel.roomScaled, 16441672);  // 0.98
    EXPECT_EQ(r.revModel.combFeedback, 16441672);
    EXPECT_EQ(r.revModel.wetScaled, 3 * 6710887);  // 0.4f to Q24 rounds up, times 3
}

TEST(CRevModel, WidthSplitsTheWetSignal) {
    CRevModel m;
    ASSERT_EQ(m.isReady, 1);
    m.SetWet(4194304);  // 0.25 -> scaled 0.75
    m.SetWidth(16777216);
    EXPECT_EQ(m.wetScaled, 12582912);
    // wetSame is wet * (1 + width) / 2 and wetCross is wet * (1 - width) / 2, so their sum stays
    // at wetScaled: at half width, 9437184 + 3145728 = 12582912.
    EXPECT_EQ(m.wetSame, 12582912);
    EXPECT_EQ(m.wetCross, 0);
    m.SetWidth(0);
    EXPECT_EQ(m.wetSame, 6291456);
    EXPECT_EQ(m.wetCross, 6291456);
    m.SetWidth(8388608);  // half width: 3/4 and 1/4 of the wet signal
    EXPECT_EQ(m.wetSame, 9437184);
    EXPECT_EQ(m.wetCross, 3145728);
    m.SetRoomSize(0);
    EXPECT_EQ(m.combFeedback, 11744051);
    m.SetDamp(16777216);
    // Damping 1.0 scales to 0.4. The combs take that as dampKeep and its complement to 1.0 as
    // dampTake, so the two weights add up to one.
    EXPECT_EQ(m.combDamp, 6710887);
    EXPECT_EQ(m.combLeft[3].dampKeep, 6710887);
    EXPECT_EQ(m.combRight[7].dampTake, 16777216 - 6710887);
    // Extreme values wrap instead of overflowing.
    m.SetWet(INT32_MAX);
    m.SetDry(INT32_MAX);
    m.SetWidth(INT32_MIN);
}

TEST(CRevModel, ConstructionDefaults) {
    CRevModel m;
    EXPECT_EQ(m.inputGain, 251658);
    EXPECT_EQ(m.wetScaled, 3 * 2801795);
    EXPECT_EQ(m.roomScaled, 11744051 + 2348811);  // 0.7 + 0.28 * 0.5
    EXPECT_EQ(m.dryGain, 8388608);
    EXPECT_EQ(m.dampScaled, 3355444);  // 0.5 * 0.4, the half rounding up
    EXPECT_EQ(m.GetMode(), 0);
    // Lengths are in samples of one channel, and each right line is 23 longer than its left
    // partner.
    const int left[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
    const int allpass[4] = {556, 441, 341, 225};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(m.combLeft[i].bufferSize, left[i]);
        EXPECT_EQ(m.combRight[i].bufferSize, left[i] + 23);
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m.allpassLeft[i].bufferSize, allpass[i]);
        EXPECT_EQ(m.allpassRight[i].bufferSize, allpass[i] + 23);
        EXPECT_EQ(m.allpassLeft[i].feedbackGain, 8388608);
    }
}

TEST(CRevModel, AnyFailedBufferLeavesTheModelInert) {
    const std::vector<int32_t> input = modtest::Noise16(400, 9);
    // Eight combs and four allpasses on two sides make 24 buffers, so the loop covers a failure at
    // each one. FailAfter(0) directly after the constructor keeps the forced failure to the
    // construction.
    for (unsigned failing = 1; failing <= 24; ++failing) {
        dqx::alloc::FailAfter(failing);
        Reverberation r;
        dqx::alloc::FailAfter(0);
        EXPECT_EQ(r.revModel.isReady, 0) << failing;
        r.SetEnable(true);
        r.SetWet(1.0f);
        // A dry gain of 0.1 would scale the samples if the model ran, so an unchanged buffer shows
        // that even the dry path is skipped. Reset must also cope with the lacking buffer.
        r.SetDry(0.1f);
        r.Reset();
        std::vector<int32_t> buf = input;
        r.Process(buf.data(), 200);
        EXPECT_EQ(buf, input) << failing;
    }
}

// Feeds an impulse so that every delay line holds a tail.
void Excite(Reverberation &r) {
    // 600 frames are fewer than the shortest comb's 1116, so the impulse is still inside the comb
    // lines when the call returns.
    std::vector<int32_t> buf(2 * 600, 0);
    buf[0] = buf[1] = 0x1000000;
    r.Process(buf.data(), 600);
}

// Looks at the delay buffers only, not at the combs' low-pass memory, and reads each through its
// pointer, so the model must have all its buffers.
bool DelayLinesEmpty(const CRevModel &m) {
    auto empty = [](const int32_t *b, int n) {
        for (int i = 0; i < n; ++i)
            if (b[i] != 0) return false;
        return true;
    };
    for (int i = 0; i < 8; ++i)
        if (!empty(m.combLeft[i].delayBuffer, m.combLeft[i].bufferSize) ||
            !empty(m.combRight[i].delayBuffer, m.combRight[i].bufferSize))
            return false;
    for (int i = 0; i < 4; ++i)
        if (!empty(m.allpassLeft[i].delayBuffer, m.allpassLeft[i].bufferSize) ||
            !empty(m.allpassRight[i].delayBuffer, m.allpassRight[i].bufferSize))
            return false;
    return true;
}

TEST(Reverberation, DelayLinesClearOnEnableAndRateChangeOnly) {
    Reverberation r;
    r.SetEnable(true);
    r.SetWet(0.3f);
    Excite(r);
    ASSERT_FALSE(DelayLinesEmpty(r.revModel));
    // Enabling twice is no change: it returns 0 and keeps the tail. Disabling keeps it too; the
    // clearing happens on the step from disabled to enabled.
    EXPECT_EQ(r.SetEnable(true), 0);
    r.SetSamplingRate(44100);
    r.SetChannels(2);
    r.SetRoomSize(0.9f);
    EXPECT_FALSE(DelayLinesEmpty(r.revModel));
    EXPECT_EQ(r.SetEnable(false), 1);
    EXPECT_FALSE(DelayLinesEmpty(r.revModel));
    EXPECT_EQ(r.SetEnable(true), 1);
    EXPECT_TRUE(DelayLinesEmpty(r.revModel));

    // The enable above emptied the lines, so they are filled again; otherwise the check after the
    // rate change would prove nothing.
    Excite(r);
    r.revModel.combLeft[0].lowpassState = 777;
    r.SetSamplingRate(48000);
    EXPECT_TRUE(DelayLinesEmpty(r.revModel));
    EXPECT_EQ(r.revModel.combLeft[0].lowpassState, 777);  // the low-pass memory is kept
}

TEST(CRevModel, FreezeHoldsTheTailThroughReset) {
    Reverberation r;
    r.SetEnable(true);
    r.SetWet(0.3f);
    Excite(r);
    // Freezing sets feedback to 1.0 and damping and input gain to 0, so the tail circulates
    // without loss and no new input joins it. Reset then leaves the delay lines alone.
    r.revModel.SetMode(16777216);
    EXPECT_EQ(r.revModel.GetMode(), 16777216);
    EXPECT_EQ(r.revModel.combFeedback, 16777216);
    EXPECT_EQ(r.revModel.combDamp, 0);
    EXPECT_EQ(r.revModel.inputGain, 0);
    r.Reset();
    EXPECT_FALSE(DelayLinesEmpty(r.revModel));
    // 8388607 is one step below 0.5 in Q24 and already counts as not frozen; the input gain
    // returns and Reset clears again.
    r.revModel.SetMode(8388607);
    EXPECT_EQ(r.revModel.GetMode(), 0);
    EXPECT_EQ(r.revModel.inputGain, 251658);
    r.Reset();
    EXPECT_TRUE(DelayLinesEmpty(r.revModel));
}

TEST(Reverberation, StridedProcessingMatchesSeparateChannels) {
    // The model takes left and right through their own pointers and a stride.
    CRevModel a, b;
    for (CRevModel *m : {&a, &b}) {
        // A width of 0.25 keeps wetCross above 0, so both comb banks reach both outputs and a
        // mix-up of the two sides would show.
        m->SetWet(8388608);
        m->SetWidth(4194304);
    }
    // More than the longest comb, 1617 + 23 = 1640, so every delay line wraps at least once.
    const size_t frames = 2500;
    std::vector<int32_t> inter = modtest::Noise16(2 * frames, 21);
    std::vector<int32_t> left(frames), right(frames);
    for (size_t n = 0; n < frames; ++n) {
        left[n] = inter[2 * n];
        right[n] = inter[2 * n + 1];
    }
    a.ProcessReplace(inter.data(), inter.data() + 1, static_cast<int>(frames), 2);
    b.ProcessReplace(left.data(), right.data(), static_cast<int>(frames), 1);
    for (size_t n = 0; n < frames; ++n) {
        ASSERT_EQ(inter[2 * n], left[n]) << n;
        ASSERT_EQ(inter[2 * n + 1], right[n]) << n;
    }
}

}  // namespace
