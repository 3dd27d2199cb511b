/*
 * Checks a level-driven playback gain and a fixed speaker correction filter, both working in place
 * on interleaved Q24 samples. The gain derives a target from the weighted power of a block, scales
 * it by a warm-up share that grows block by block, and moves each channel's gain towards it in
 * small steps below a ceiling. Its setters only store values, which the next Process call takes
 * over, so tests run a block before reading the applied ones. The correction filter is judged by
 * its output alone: level at a few frequencies, decay of a constant input, and buffers that have
 * to stay untouched.
 */
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/BassGainTestUtil.h"
#include "buffers/FixedPoint.h"
#include "modules/eq_gain/PlaybackGain.h"
#include "modules/eq_gain/SpeakerCorrection.h"

namespace {

// Rebuilds the target in floating point for an inverse ratio of 0.5: half the distance from 0 dB
// is made up, scaled by the warm-up share, then lowered by a square term. For -77 dB and full
// share x = 38.5 and g = 38.5 - 50 * 0.385^2 = 31.09 dB, a factor of about 35.8.
double ExpectedTarget(double level, double warmupShare) {
    const double x = (level * 0.5 - level) * warmupShare;
    const double g = x - 50.0 * (x / 100.0) * (x / 100.0);
    return pow(10.0, g / 20.0) * 16777216.0;
}

// Silence is -77 dB, a weighted power of -23 dB relative to full scale is 0 dB.
TEST(PlaybackGain, TargetFromTheBlockPower) {
    PlaybackGain p;
    const double minus23 = pow(10.0, -2.3) * 281474976710656.0;  // in squared Q24 units
    const struct {
        uint64_t power;
        int warmup;
        double want;
    } cases[] = {{0, 100, ExpectedTarget(-77.0, 1.0)},  // about +31.09 dB
                 {0, 50, ExpectedTarget(-77.0, 0.5)},
                 {static_cast<uint64_t>(minus23), 100, 16777216.0},
                 {281474976710656ull, 100, ExpectedTarget(23.0, 1.0)}};
    // Setting warmup by hand saves running that many blocks. The last row's power, 2^48, is full
    // scale squared, so its level is 23 dB: x = -11.5 and g = -12.16 dB, a cut.
    for (const auto &c : cases) {
        p.warmup = c.warmup;
        EXPECT_NEAR(static_cast<double>(p.TargetGain(c.power)), c.want, c.want * 2e-5) << c.power << " " << c.warmup;
    }
    EXPECT_NEAR(20.0 * log10(ExpectedTarget(-77.0, 1.0) / 16777216.0), 31.089, 0.001);
    // Ratio 1 (SetRatio(0)): no correction, the target is unity for any power.
    p.SetRatio(0.0f);
    // One silent frame has to run before TargetGain sees the new ratio.
    std::vector<int32_t> one(2, 0);
    p.Process(one.data(), 1);
    EXPECT_FLOAT_EQ(p.invRatio, 1.0f);
    for (uint64_t power : {0ull, 12345678901ull, 281474976710656ull}) EXPECT_EQ(p.TargetGain(power), q24::kOne);
}

// After a reset each channel's gain starts at 0 and rises by a constant step per sample.
TEST(PlaybackGain, FadesInLinearlyAfterReset) {
    PlaybackGain p;
    p.SetMaxGainFactor(10.0f);
    p.SetEnable(true);
    const std::vector<int32_t> in = bgtest::Noise(2 * 1024, 1 << 21, 8);
    std::vector<int32_t> out = in;
    p.Process(out.data(), 1024);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    for (int c = 0; c < 2; ++c) {
        const int32_t gain = p.channelGain[c];
        ASSERT_GT(gain, 0);
        // The gain rises from 0 by a whole-number step, so after 1024 frames it is a multiple of
        // 1024 and the step can be read back from it.
        ASSERT_EQ(gain % 1024, 0);
        // With the target at the ceiling of 10 the step is at most 10 * 2^24 / (1102 * 16) = 9515.
        const int32_t delta = gain / 1024;
        // steps = 1102 at 44100 Hz; rising takes a sixteenth of the per-step share
        EXPECT_LE(static_cast<int64_t>(delta) * 1102 * 16, 10ll * q24::kOne);
        // Frame k is scaled by the gain reached before its own step, hence k * delta and a silent
        // first frame.
        for (int k = 0; k < 1024; ++k) ASSERT_EQ(out[2 * k + c], q24::Mul(k * delta, in[2 * k + c])) << c << " " << k;
    }
    // Warm-up counts blocks, not samples.
    EXPECT_EQ(p.warmup, 1);
}

// The gain never leaves +-maxGain: with the defaults quiet material is not
// amplified, a larger ceiling lets the control amplify it; a volume scales the target.
TEST(PlaybackGain, SteadyStateGain) {
    // The third row's lower bound comes from whole-number steps: a rise step is the remaining
    // distance divided by 16 * 1102 = 17632, which gives 0 once less than that is left, so the
    // gain may stop just short of 0.5 * 2^24 = 8388608.
    const struct {
        float ratio, volume, maxGain;
        int32_t lowest, highest;  // of the final gain
    } cases[] = {
        {1.0f, 1.0f, 1.0f, q24::kOne, q24::kOne},               // climbs to the ceiling
        {1.0f, 1.0f, 4.0f, 2 * q24::kOne, 4 * q24::kOne},       // quiet: amplified up to 4
        {0.0f, 0.5f, 1.0f, 8388608 - 16 * 1102, 8388608},       // no compression: the volume itself
    };
    for (const auto &c : cases) {
        PlaybackGain p;
        p.SetRatio(c.ratio);
        p.SetVolume(c.volume);
        p.SetMaxGainFactor(c.maxGain);
        p.SetEnable(true);
        std::vector<int32_t> buf;
        int32_t highest = 0;
        // 400 blocks are 409600 frames, over nine seconds at 44100 Hz, which lets the slow rise
        // level off.
        for (int block = 0; block < 400; ++block) {
            buf = bgtest::Noise(2 * 1024, 1 << 17, 100 + block);  // about -45 dB
            p.Process(buf.data(), 1024);
            // Tracked over all blocks, since an overshoot on the way up would not show in the
            // final gain.
            highest = std::max(highest, std::max(p.channelGain[0], p.channelGain[1]));
        }
        EXPECT_LE(highest, q24::FromFloat(c.maxGain)) << c.maxGain;
        EXPECT_GE(p.channelGain[0], c.lowest) << c.ratio << " " << c.volume << " " << c.maxGain;
        EXPECT_LE(p.channelGain[0], c.highest) << c.ratio << " " << c.volume << " " << c.maxGain;
    }
}

TEST(PlaybackGain, MonoUsesOnlyTheFirstChannel) {
    PlaybackGain p;
    p.SetChannels(1);
    p.SetEnable(true);
    std::vector<int32_t> buf = bgtest::Noise(4096, 1 << 22);
    p.Process(buf.data(), 4096);
    EXPECT_GT(p.channelGain[0], 0);
    EXPECT_EQ(p.channelGain[1], 0);
    // The OR is zero only if both stored values are zero.
    EXPECT_EQ(p.weighting[1].x1 | p.weighting[1].y1, 0);
    EXPECT_NE(p.weighting[0].y1, 0);
}

// Settings are taken over at the next block even while disabled; enabling resets.
TEST(PlaybackGain, SettingsAndEnable) {
    PlaybackGain p;
    p.SetVolume(0.3f);
    p.SetMaxGainFactor(2.5f);
    p.SetRatio(3.0f);
    const std::vector<int32_t> in = bgtest::Noise(2 * 256, 1 << 22);
    std::vector<int32_t> out = in;
    p.Process(out.data(), 256);
    EXPECT_EQ(out, in);
    // 0.3 * 2^24 = 5033164.8 is rounded to 5033165.
    EXPECT_EQ(p.appliedVolume, 5033165);
    EXPECT_EQ(p.appliedMaxGain, 41943040);
    // The applied ratio is the setting plus 1, so 3 becomes 4 and its inverse 0.25.
    EXPECT_FLOAT_EQ(p.appliedRatio, 4.0f);
    EXPECT_FLOAT_EQ(p.invRatio, 0.25f);
    EXPECT_EQ(p.SetEnable(true), 1);
    p.Process(out.data(), 256);
    EXPECT_EQ(p.warmup, 1);
    EXPECT_EQ(p.SetEnable(true), 0);
    p.SetEnable(false);
    p.SetEnable(true);
    EXPECT_EQ(p.warmup, 0);
    EXPECT_EQ(p.channelGain[0], 0);
}

// Odd settings and shapes give no undefined arithmetic and keep the gain bounded.
TEST(PlaybackGain, OddSettingsStaySafe) {
    // Ratio -1 gives an applied ratio of 0, whose inverse is not finite, and -1.5 gives a negative
    // one. 127 is the largest whole gain that fits in 32 bits, as 128 * 2^24 is 2^31.
    const struct {
        float ratio, volume, maxGain;
        unsigned channels;
    } cases[] = {{-1.0f, 1.0f, 1.0f, 2}, {-1.5f, 100.0f, 100.0f, 2}, {1.0f, -3.0f, 1.0f, 1},
                 {1.0f, 1.0f, -1.0f, 2}, {1e6f, 1.0f, 127.0f, 1}};
    for (const auto &c : cases) {
        PlaybackGain p;
        p.SetRatio(c.ratio);
        p.SetVolume(c.volume);
        p.SetMaxGainFactor(c.maxGain);
        p.SetChannels(c.channels);
        p.SetEnable(true);
        for (int block = 0; block < 50; ++block) {
            // Silence and full-scale noise alternate, starting with silence, to swing the target
            // as far as possible.
            std::vector<int32_t> buf = bgtest::Noise(c.channels * 512, block % 2 ? 1 << 24 : 0, block + 1);
            p.Process(buf.data(), 512);
            // Widened to 64 bits before abs, which would overflow on INT32_MIN; the ceiling itself
            // may be negative here.
            const int64_t ceiling = std::abs(static_cast<int64_t>(p.appliedMaxGain));
            EXPECT_LE(std::abs(static_cast<int64_t>(p.channelGain[0])), ceiling);
        }
        p.Process(nullptr, 0);
    }
    PlaybackGain three;
    three.SetChannels(3);
    three.SetEnable(true);
    const std::vector<int32_t> in = bgtest::Noise(3 * 100, 1 << 22);
    std::vector<int32_t> out = in;
    three.Process(out.data(), 100);
    EXPECT_EQ(out, in);
}

TEST(SpeakerCorrection, FirstSampleAfterResetIsZero) {
    for (int32_t x : {1, -1, 1 << 22, -(1 << 24), INT32_MAX, INT32_MIN}) {
        SpeakerCorrection s;
        s.SetEnable(true);
        // Plain minus would overflow for INT32_MIN, hence q24::Neg. The second frame only fills
        // the block and is not checked.
        std::vector<int32_t> buf = {x, q24::Neg(x), x / 2, x / 3};
        s.Process(buf.data(), 2);
        EXPECT_EQ(buf[0], 0) << x;
        EXPECT_EQ(buf[1], 0) << x;
    }
}

TEST(SpeakerCorrection, ResponseAndDcDecay) {
    // 2.44 is about 7.7 dB and -6.02 dB is a half. The 30 Hz row is loose: anything from -60 to 0
    // dB passes, so it mainly rules out a boost.
    const struct {
        double hz, db, tolerance;
    } cases[] = {{420.0, 20.0 * log10(2.44), 0.3}, {5000.0, -6.02, 0.5}, {30.0, -30.0, 30.0}};
    for (unsigned rate : {44100u, 48000u}) {
        for (const auto &c : cases) {
            SpeakerCorrection s;
            s.SetSamplingRate(rate);
            s.SetChannels(1);
            s.SetEnable(true);
            const std::vector<int32_t> in = bgtest::Sine(rate, 1, c.hz, rate, 0.1 * q24::kOne);
            std::vector<int32_t> out = in;
            s.Process(out.data(), rate);
            EXPECT_NEAR(bgtest::GainDb(in, out, 1, rate / 2), c.db, c.tolerance) << rate << " " << c.hz;
        }
        SpeakerCorrection s;
        s.SetSamplingRate(rate);
        s.SetEnable(true);
        std::vector<int32_t> dc(2 * rate, 1 << 23);
        s.Process(dc.data(), rate);
        // The last 200 samples are 100 stereo frames. The limit is 2^23 / 100000 = 83, some 100 dB
        // below the constant input.
        for (size_t i = dc.size() - 200; i < dc.size(); ++i) ASSERT_LE(q24::Abs(dc[i]), (1 << 23) / 100000) << i;
    }
}

TEST(SpeakerCorrection, UntouchedWhenDisabledBelow44100OrWithThreeChannels) {
    const std::vector<int32_t> in = bgtest::Noise(600, 1 << 22);
    const struct {
        unsigned rate, channels;
        bool enable;
    } cases[] = {{44100, 2, false}, {22050, 2, true}, {32000, 1, true}, {44100, 3, true}};
    for (const auto &c : cases) {
        SpeakerCorrection s;
        s.SetSamplingRate(c.rate);
        s.SetChannels(c.channels);
        s.SetEnable(c.enable);
        std::vector<int32_t> out = in;
        // Dividing by the channel count gives 300, 600 or 200 frames, so the call covers exactly
        // the 600 samples.
        s.Process(out.data(), static_cast<unsigned>(in.size() / c.channels));
        EXPECT_EQ(out, in) << c.rate << " " << c.channels;
    }
    // Stereo channels are independent.
    SpeakerCorrection s;
    s.SetEnable(true);
    std::vector<int32_t> buf(2 * 500, 0);
    // Left gets a sawtooth of period 7 while right stays silent, so any leak between channels
    // shows as a nonzero right sample.
    for (size_t i = 0; i < 500; ++i) buf[2 * i] = (i % 7) << 20;
    s.Process(buf.data(), 500);
    for (size_t i = 0; i < 500; ++i) ASSERT_EQ(buf[2 * i + 1], 0);
}

}  // namespace
