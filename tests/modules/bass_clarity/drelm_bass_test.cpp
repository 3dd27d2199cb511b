/*
 * Checks the bass enhancer's three modes, its fade-in and its setters by comparing Process output
 * with models made from the same fixed-point filters, or with measured gains. Enabling starts a
 * fade from silence, so EnableAndFinishFade first runs zeros until the gain is exactly one. Those
 * zeros also leave no signal in the filters, which lets a model start from fresh ones. Noise or a
 * sine then goes through in place. The remaining tests read public fields to see which settings
 * are kept, what a mode change resets and how failed allocations are handled.
 */
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/BassGainTestUtil.h"
#include "buffers/FixedPoint.h"
#include "filters/FixedBiquad.h"
#include "modules/bass_clarity/DrelmBass.h"
#include "platform/Alloc.h"

namespace {

// The gain grows by 380 per frame: 44150 x 380 = 16777000 is still below one, 2^24 = 16777216,
// while 44151 steps pass it and the gain is held at one.
constexpr int kFadeFrames = 44151;  // at 44100 Hz from silence

// An enabled enhancer whose fade-in has finished on silence.
void EnableAndFinishFade(DrelmBass &b, int mode, float factor, unsigned channels = 2, int call = 1008) {
    b.SetChannels(channels);
    b.SetProcessMode(mode);
    b.SetBassFactor(factor);
    b.SetEnable(true);
    std::vector<int32_t> zeros(static_cast<size_t>(call) * channels, 0);
    // Only whole calls are made, so the fade length is slightly overrun: with 1008 frames, 44
    // calls give 44352. The mode is set before this loop because a change of mode puts the fade
    // back to 0.
    for (int done = 0; done <= kFadeFrames; done += call) b.Process(zeros.data(), call);
    ASSERT_EQ(b.fadeGain, q24::kOne);
}

TEST(DrelmBass, FadeStepAndLength) {
    DrelmBass b;
    // The step is 2^24 / rate rounded down: 380.4 becomes 380 at 44100 Hz and 349.5 becomes 349 at
    // 48000 Hz.
    EXPECT_EQ(b.fadeStep, 380);
    b.SetSamplingRate(48000);
    EXPECT_EQ(b.fadeStep, 349);
    b.SetSamplingRate(44100);
    b.SetChannels(1);
    b.SetEnable(true);
    const int32_t x = 1 << 22;
    std::vector<int32_t> buf(kFadeFrames + 10, x);
    EXPECT_EQ(b.Process(buf.data(), static_cast<int>(buf.size())), static_cast<int>(buf.size()));
    EXPECT_EQ(buf[0], 0) << "the first sample after enabling is silent";
    for (int i = 0; i < kFadeFrames; ++i) ASSERT_EQ(buf[i], q24::Mul(i * 380, x)) << i;
    for (size_t i = kFadeFrames; i < buf.size(); ++i) ASSERT_EQ(buf[i], x) << i;
    // A rate that is not positive gives no division by zero and no endless fade.
    b.SetSamplingRate(0);
    EXPECT_EQ(b.fadeStep, q24::kOne);
}

TEST(DrelmBass, BassFactorThreshold) {
    const struct {
        float set;
        int32_t factor;
    } steps[] = {{0.05f, 0}, {0.15f, 2516583}, {0.5f, 8388608}, {0.55f, 8388608}, {0.61f, 10234102}, {-1.0f, -16777215}};
    DrelmBass b;
    for (const auto &s : steps) {
        b.SetBassFactor(s.set);
        EXPECT_EQ(b.bassFactor, s.factor) << s.set;
    }
}

TEST(DrelmBass, ModeChangesAndResets) {
    DrelmBass b;
    b.SetEnable(true);
    std::vector<int32_t> buf(2 * 500, 1000);
    b.Process(buf.data(), 500);
    const int32_t fade = b.fadeGain;
    ASSERT_GT(fade, 0);
    for (int mode : {3, -1, 0}) {
        b.SetProcessMode(mode);  // out of range or unchanged: no reset
        EXPECT_EQ(b.processMode, 0);
        EXPECT_EQ(b.fadeGain, fade) << mode;
    }
    b.SetProcessMode(2);
    EXPECT_EQ(b.processMode, 2);
    EXPECT_EQ(b.fadeGain, 0);
    // A change of mode leaves the bass queue holding 63 frames, the same lag that the mode 1 test
    // expects between bass and filtered signal.
    EXPECT_EQ(b.bassFifo->GetBufferOffset(), 63u);
    EXPECT_EQ(b.SetEnable(true), 0);
    EXPECT_EQ(b.SetEnable(false), 1);
}

TEST(DrelmBass, LeavesTheBufferWhenDisabledOrNotReady) {
    const std::vector<int32_t> in = bgtest::Noise(900, 1 << 22);
    // The stereo case is ready but not enabled, the three-channel case enabled but not ready, so
    // the two conditions are tested separately. 900 samples divide evenly by both channel counts.
    for (unsigned channels : {2u, 3u}) {
        DrelmBass b;
        b.SetChannels(channels);
        if (channels == 3) b.SetEnable(true);
        EXPECT_EQ(b.ready, channels == 2);
        std::vector<int32_t> out = in;
        EXPECT_EQ(b.Process(out.data(), static_cast<int>(in.size() / channels)), static_cast<int>(in.size() / channels));
        EXPECT_EQ(out, in);
    }
}

// Mode 0: both channels receive the same bass, low-passed from half their sum.
TEST(DrelmBass, Mode0AddsTheSameBassToBothChannels) {
    DrelmBass b;
    EnableAndFinishFade(b, 0, 1.5f);
    const std::vector<int32_t> in = bgtest::Noise(2 * 3000, 1 << 22, 9);
    std::vector<int32_t> out = in;
    b.Process(out.data(), 3000);
    FixedBiquad lp;
    lp.SetLowPassParameter(0, 60.0f, 44100.0f, 0.53f);
    const int32_t factor = q24::FromFloat(1.5f);
    for (size_t n = 0; n < 3000; ++n) {
        // One filter runs once per frame for both channels. The sum is halved before filtering,
        // and the products must be taken in this order for the result to match exactly.
        const int32_t add = q24::Mul(factor, lp.ProcessSample(q24::Mul(q24::Add(in[2 * n], in[2 * n + 1]), q24::kHalf)));
        ASSERT_EQ(out[2 * n], q24::Add(in[2 * n], add)) << n;
        ASSERT_EQ(out[2 * n + 1], q24::Add(in[2 * n + 1], add)) << n;
    }
}

// Mode 1: the bass reaches the output 63 frames after the bass-cut signal, and
// every starved polyphase call delays both paths alike.
TEST(DrelmBass, Mode1BassTrailsTheFilteredPathBy63) {
    const struct {
        unsigned channels;
        int call;
        int delay;  // buffering delay of the filtered path once settled
    } cases[] = {{2, 1008, 0}, {1, 256, 1024}, {2, 256, 1024}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        DrelmBass b;
        EnableAndFinishFade(b, 1, 0.8f, c.channels, c.call);
        const int calls = 12;
        const size_t frames = static_cast<size_t>(calls) * c.call;
        const std::vector<int32_t> in = bgtest::Noise(frames * c.channels, 1 << 22, 4);
        std::vector<int32_t> out = bgtest::InBlocks(in, c.channels, c.call, [&](int32_t *p, size_t n) {
            ASSERT_EQ(b.Process(p, static_cast<int>(n)), static_cast<int>(n));
        });
        FixedBiquad lp;
        lp.SetLowPassParameter(0, 60.0f, 44100.0f, 0.53f);
        std::vector<int32_t> bass(frames);
        for (size_t n = 0; n < frames; ++n) {
            const int32_t m = c.channels == 1 ? in[n] : q24::Mul(q24::Add(in[2 * n], in[2 * n + 1]), q24::kHalf);
            bass[n] = lp.ProcessSample(m);
        }
        const int32_t factor = q24::FromFloat(0.8f);
        for (unsigned ch = 0; ch < c.channels; ++ch) {
            const std::vector<int32_t> cut = bgtest::BassCut(in, c.channels, ch, Polyphase::kBassCutTable);
            for (size_t n = c.delay; n < frames; ++n) {
                // With calls of 256 the comparison starts at frame 1024, where src is 0; the bass
                // joins at frame 1087, where src is 63 and bass[0] is due.
                const size_t src = n - c.delay;
                const int32_t add = src >= 63 ? q24::Mul(factor, bass[src - 63]) : 0;
                ASSERT_EQ(out[n * c.channels + ch], q24::Add(cut[src], add)) << "channel " << ch << " frame " << n;
            }
        }
    }
}

TEST(DrelmBass, Mode2AtFactorZeroHalvesTheSignal) {
    DrelmBass b;
    EnableAndFinishFade(b, 2, 0.0f);
    const std::vector<int32_t> in = bgtest::Sine(8000, 2, 997.0, 44100.0, 0.5 * q24::kOne);
    std::vector<int32_t> out = in;
    b.Process(out.data(), 8000);
    int32_t worst = 0;
    for (size_t i = 0; i < in.size(); ++i) worst = std::max(worst, q24::Abs(q24::Sub(out[i], q24::Mul(in[i], q24::kHalf))));
    // The sine peaks at 2^23, so the limit is a thousandth of the input peak, 8388 steps of Q24.
    EXPECT_LE(worst, (1 << 23) / 1000) << "flat peaks leave only coefficient rounding";
    EXPECT_NEAR(bgtest::GainDb(in, out, 2, 0), -6.0206, 0.01);

    // With a factor, 44 Hz is lifted well above half level and 2 kHz stays at half.
    DrelmBass lifted;
    EnableAndFinishFade(lifted, 2, 1.0f);
    // The 44 Hz figure is a lower bound, while the 2 kHz one is a target within 0.2 dB. Both
    // probes use one instance, so the second starts from the state the first left.
    for (const auto &probe : {std::pair{44.0, 1.0}, std::pair{2000.0, -6.02}}) {
        const std::vector<int32_t> s = bgtest::Sine(44100, 2, probe.first, 44100.0, 0.1 * q24::kOne);
        std::vector<int32_t> o = s;
        lifted.Process(o.data(), 44100);
        const double db = bgtest::GainDb(s, o, 2, 22050);
        if (probe.first < 100)
            EXPECT_GT(db, probe.second);
        else
            EXPECT_NEAR(db, probe.second, 0.2);
    }
}

// Speaker frequencies that are not positive or not below half the rate are
// refused; a rate lowered later still gives a stable design.
TEST(DrelmBass, SpeakerFrequencyRange) {
    DrelmBass b;
    // Half of 44100 is 22050, itself refused, so 22049 is the highest value taken. A refused value
    // leaves the earlier one in force, which makes the order of the rows matter.
    const struct {
        int set, kept;
    } cases[] = {{100, 100}, {0, 100}, {-5, 100}, {22050, 100}, {30000, 100}, {22049, 22049}, {60, 60}};
    for (const auto &c : cases) {
        b.SetSpeaker(c.set);
        EXPECT_EQ(b.speakerFrequency, c.kept) << c.set;
    }
    // 15000 has to be set while the rate is still 44100; once the rate is 22050 it lies above half
    // of it, 11025.
    b.SetSpeaker(15000);
    b.SetSamplingRate(22050);
    b.SetChannels(1);
    b.SetBassFactor(1.0f);
    b.SetEnable(true);
    std::vector<int32_t> buf = bgtest::Noise(20000, 1 << 22);
    b.Process(buf.data(), 20000);
    int32_t peak = 0;
    for (int32_t v : buf) peak = std::max(peak, q24::Abs(v));
    EXPECT_LT(peak, 2 * q24::kOne);
}

TEST(DrelmBass, AllocationFailuresPassAudioThrough) {
    const std::vector<int32_t> in = bgtest::Noise(2 * 1200, 1 << 22);
    for (unsigned long n = 1; n <= 24; ++n) {
        for (int mode : {0, 1, 2}) {
            // Memory fails only inside the constructor; the setters and Process run with it
            // restored. The full count must come back either way, but samples are compared only
            // when not ready, since a ready enhancer fades its output in.
            dqx::alloc::FailAfter(n);
            DrelmBass b;
            dqx::alloc::FailAfter(0);
            b.SetProcessMode(mode);
            b.SetEnable(true);
            std::vector<int32_t> out = in;
            EXPECT_EQ(b.Process(out.data(), 1200), 1200);
            if (!b.ready) {
                EXPECT_EQ(out, in) << n;
            }
        }
    }
}

}  // namespace
