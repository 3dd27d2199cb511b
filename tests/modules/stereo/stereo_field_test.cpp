/*
 * Checks the stereo widening matrix, the depth surround with its two cross-fed delay lines, and
 * ColorfulMusic, which runs the depth stage and then the matrix. Coefficients are compared as Q24
 * integers, where 16777216 is 1.0, and many tests read or set the stages' fields directly. Depth
 * strength is taken up in two steps: the setter stores it and the next Process call applies it, so
 * some tests run a tiny or empty block before they look at the gain.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/ModuleTestUtil.h"
#include "buffers/FixedPoint.h"
#include "modules/stereo/ColorfulMusic.h"
#include "platform/Alloc.h"

namespace {

// The outputs are mid - side and mid + side, with mid = (L + R) * midCoeff and side = (R - L) *
// sideCoeff. With both coefficients at 0.5 (8388608) these reduce to L and R.
TEST(Stereo3DSurround, DefaultMatrixIsTheIdentity) {
    Stereo3DSurround s;
    EXPECT_EQ(s.midCoeff, 8388608);
    EXPECT_EQ(s.sideCoeff, 8388608);
    s.SetStereoWiden(0.0f);
    s.SetMiddleImage(1.0f);
    EXPECT_EQ(s.normaliser, 8388608);
    EXPECT_EQ(s.midCoeff, 8388608);
    EXPECT_EQ(s.sideCoeff, 8388608);
    // samples from 16 bits: exact
    const std::vector<int32_t> input = modtest::Noise16(4000, 2);
    std::vector<int32_t> buf = input;
    s.Process(buf.data(), 2000, 2);
    EXPECT_EQ(buf, input);
    // one even and one odd sample: within one unit
    std::vector<int32_t> odd = {1001, 2000, -7, 4, 0x7FFFFFF, -0x7FFFFF0};
    const std::vector<int32_t> before = odd;
    s.Process(odd.data(), 3, 2);
    // The pair 1001, 2000 has the sum 3001 and the difference 999, whose halves are not whole, so
    // rounding may cost a unit. The 64-bit subtraction keeps the comparison itself from
    // overflowing.
    for (size_t i = 0; i < odd.size(); ++i) EXPECT_LE(std::abs(int64_t{odd[i]} - before[i]), 1) << i;
}

TEST(Stereo3DSurround, Coefficients) {
    struct Case {
        float widen, image;
        int32_t normaliser, mid, side;
    };
    // For widen of zero or more the normaliser is 1 / (2 + widen), mid is image * normaliser and
    // side is (1 + widen) * normaliser. Widen 2 and image 2 give 0.25, then 0.5 and 0.75, or
    // 4194304, 8388608 and 12582912.
    const Case cases[] = {
        {1.0f, 1.0f, 5592405, 5592405, 11184810},  // 1/3 and 2/3
        // negative widen: normaliser fixed at 0.5; -0.5 converts to one unit nearer zero
        {-0.5f, 1.0f, 8388608, 8388608, 4194305},
        {-0.5f, 0.5f, 8388608, 4194304, 4194305},
        {0.0f, 0.0f, 8388608, 0, 8388608},
        {2.0f, 2.0f, 4194304, 8388608, 12582912},
    };
    for (const Case &c : cases) {
        Stereo3DSurround s;
        s.SetMiddleImage(c.image);
        s.SetStereoWiden(c.widen);
        EXPECT_EQ(s.normaliser, c.normaliser) << c.widen << " " << c.image;
        EXPECT_EQ(s.midCoeff, c.mid) << c.widen << " " << c.image;
        EXPECT_EQ(s.sideCoeff, c.side) << c.widen << " " << c.image;
    }
    // Widen values whose Q24 form wraps past 1.0 take the negative branch, never a zero divisor.
    Stereo3DSurround s;
    // A signed 32-bit Q24 value spans -128 to just under 128, so 200 comes round as 200 - 256 =
    // -56 and gets the fixed 0.5 normaliser.
    s.SetStereoWiden(200.0f);
    EXPECT_EQ(s.normaliser, 8388608);
    // These two have no expectation of their own; the calls only have to return.
    s.SetStereoWiden(1e30f);
    s.SetStereoWiden(-1e30f);
}

TEST(Stereo3DSurround, MiddleImageZeroLeavesOnlyTheSide) {
    Stereo3DSurround s;
    s.SetMiddleImage(0.0f);
    // Without a mid signal the left output is -side and the right one is side. The second frame,
    // -512 and 512, is already pure side and so comes back unchanged.
    std::vector<int32_t> buf = {3000, 1000, -512, 512};
    s.Process(buf.data(), 2, 2);
    EXPECT_EQ(buf[0], 1000);  // side = (R - L)/2 = -1000
    EXPECT_EQ(buf[1], -1000);
    EXPECT_EQ(buf[2], -512);
    EXPECT_EQ(buf[3], 512);
}

TEST(DepthSurround, StrengthToFeedbackGain) {
    struct Case {
        short strength;
        int32_t gain;
        bool inverted;
    };
    // The gain follows 10^((strength / 100 - 15) / 20): 500 means -10 dB, or 0.3162, and 1500
    // means 0 dB, exactly 1.0. Inversion starts at 500, hence the pair 499 and 500.
    const Case cases[] = {
        {1, 2986894, false},    {100, 3347494, false},  {499, 5299316, false}, {500, 5305421, true},
        {1000, 9434521, true},  {1500, 16777216, true}, {-100, 2659009, false},
    };
    DepthSurround d;
    EXPECT_FALSE(d.isActive);
    EXPECT_EQ(d.feedbackGain, 0);
    for (const Case &c : cases) {
        // RefreshStrength is called directly because it takes strengths beyond the setter's limit
        // of 1499, such as 1500 here.
        d.RefreshStrength(c.strength);
        EXPECT_EQ(d.feedbackGain, c.gain) << c.strength;
        EXPECT_EQ(d.isInverted, c.inverted) << c.strength;
        EXPECT_TRUE(d.isActive);
    }
    d.RefreshStrength(32767);  // far past 1.0: capped, not an undefined conversion
    EXPECT_EQ(d.feedbackGain, 0x7FFFFFFF);
    d.RefreshStrength(0);
    EXPECT_FALSE(d.isActive);
    EXPECT_EQ(d.feedbackGain, 0);
}

TEST(DepthSurround, SetterKeepsTheEchoLoopDecaying) {
    DepthSurround d;
    // At a gain of 1.0 or more the echoes would circulate without dying away. The cap of 1499
    // gives -0.01 dB, just under 1.0.
    for (short s : {short(1499), short(1500), short(2000), short(32767)}) {
        d.SetStrength(s);
        EXPECT_EQ(d.strength, 1499) << s;
    }
    int32_t frame[2] = {0, 0};
    // The setter only stores the strength; one silent frame makes Process apply it, so the gain
    // can be checked.
    d.Process(frame, 1, 2);
    EXPECT_EQ(d.appliedStrength, 1499);
    EXPECT_LT(d.feedbackGain, 16777216);
    // Only the upper end is capped, since a negative strength just means a smaller gain.
    d.SetStrength(-5);
    EXPECT_EQ(d.strength, -5);
}

TEST(DepthSurround, DelayLengthsPerRate) {
    struct Case {
        unsigned rate;
        int32_t a, b;
    };
    // The lines last 20 ms and 14 ms, rounded to the nearest sample: 14 ms is 617.4 samples at
    // 44100 Hz, giving 617, and 308.7 at 22050 Hz, giving 309.
    for (const Case &c : {Case{22050, 441, 309}, Case{32000, 640, 448}, Case{44100, 882, 617},
                          Case{48000, 960, 672}, Case{96000, 1920, 1344}}) {
        DepthSurround d;
        d.SetSamplingRate(c.rate);
        EXPECT_EQ(d.delayA.length, c.a) << c.rate;
        EXPECT_EQ(d.delayB.length, c.b) << c.rate;
    }
}

TEST(TimeConstDelay, DelaysByItsLengthAndIsSilentWithoutAStore) {
    TimeConstDelay t;
    // Before SetParameters there is no store to read, and the line must answer with silence.
    EXPECT_EQ(t.ProcessSample(5), 0);
    t.SetParameters(1000, 0.003f);
    ASSERT_EQ(t.length, 3);
    std::vector<int> out;
    for (int x : {1, 2, 3, 4, 5, 6, 7}) out.push_back(t.ProcessSample(x));
    // A length of 3 means that three zeros come out before the first input does.
    EXPECT_EQ(out, (std::vector<int>{0, 0, 0, 1, 2, 3, 4}));
    t.SetParameters(1000, 0.002f);  // a new store, empty
    EXPECT_EQ(t.ProcessSample(9), 0);
    // A zero-length line and a failed allocation both leave a silent line.
    t.SetParameters(0, 0.02f);
    EXPECT_EQ(t.length, 0);
    EXPECT_EQ(t.ProcessSample(9), 0);
    dqx::alloc::FailAfter(1);
    t.SetParameters(44100, 0.02f);
    dqx::alloc::FailAfter(0);
    EXPECT_EQ(t.samples, nullptr);
    EXPECT_EQ(t.ProcessSample(9), 0);
}

// The sum of the two outputs is twice the halved mid signal: the side shelf
// does not touch it, so the echo timing shows there alone.
std::vector<int32_t> MidOfImpulse(short strength, unsigned frames) {
    DepthSurround d;
    d.SetStrength(strength);
    std::vector<int32_t> buf(2 * frames, 0);
    buf[0] = 1 << 22;
    d.Process(buf.data(), frames, 2);
    std::vector<int32_t> mid(frames);
    // The outputs are S + D2 and S - D2, so their sum is 2 * S whatever the shelf did to the side.
    // S was halved by a shift, so its lowest bit is lost and the sum is always even.
    for (unsigned n = 0; n < frames; ++n) mid[n] = buf[2 * n] + buf[2 * n + 1];
    return mid;
}

TEST(DepthSurround, EchoTimingAndSign) {
    const int32_t x = 1 << 22;
    for (short strength : {short(499), short(500)}) {
        DepthSurround ref;
        ref.RefreshStrength(strength);
        const int32_t g = ref.feedbackGain;
        // 1600 frames take in the echoes at 882 and 1500 but end before the next one, which enters
        // delay A at 1501 and returns at 2383.
        const std::vector<int32_t> mid = MidOfImpulse(strength, 1600);
        EXPECT_EQ(mid[0], x);
        for (unsigned n = 1; n < 1600; ++n) {
            int32_t expect = 0;
            // The expected echo goes through the same Q24 multiply as the stage, so rounding
            // matches exactly; & ~1 stands for the bit lost in the halving.
            const int32_t leftEcho = q24::Mul(g, x);
            if (n == 882) expect = leftEcho & ~1;  // delay A, then the echo into the left output
            // the left echo enters delay B one frame later and returns 617 frames after that
            if (n == 1500) expect = q24::Mul(g, strength >= 500 ? -leftEcho : leftEcho) & ~1;
            ASSERT_EQ(mid[n], expect) << strength << " frame " << n;
        }
    }
}

TEST(DepthSurround, SideLowsAreRemoved) {
    // A side-only tone: (1 - shelf) is near zero below the corner, about 0.72 above.
    auto sideGain = [](double frequency) {
        DepthSurround d;
        // Strength 0 would silence the echoes but also switch the stage off, so both fields are
        // set by hand. The strength itself stays unchanged, so Process has nothing new to apply
        // over them.
        d.isActive = true;  // active, but with the echoes silenced
        d.feedbackGain = 0;
        const size_t frames = 20000;
        // Opposite amplitudes leave no mid signal, so the ratio of output to input level is the
        // gain of the side path alone.
        std::vector<int32_t> buf = modtest::StereoSine(frames, frequency, 44100.0, 0.25, -0.25);
        const std::vector<int32_t> in = buf;
        d.Process(buf.data(), static_cast<unsigned>(frames), 2);
        return modtest::Rms(buf, 2, 0, 10000) / modtest::Rms(in, 2, 0, 10000);
    };
    EXPECT_LT(sideGain(20.0), 0.04);
    EXPECT_LT(sideGain(40.0), 0.07);
    // High up the shelf passes -11 dB, a factor of 0.282, and subtracting that from the side
    // leaves 0.718. Far below the corner it passes nearly everything, so almost nothing is left.
    EXPECT_NEAR(sideGain(3000.0), 0.718, 0.01);  // 1 - 10^(-11/20)
    EXPECT_NEAR(sideGain(12000.0), 0.718, 0.01);
}

TEST(DepthSurround, StrengthZeroSkipsTheStageAndChangesKeepTheLines) {
    DepthSurround d;
    // Leftover echoes are planted so that the output would change if the stage ran at strength 0.
    d.leftEcho = 12345;
    d.rightEcho = -999;
    const std::vector<int32_t> input = modtest::Noise16(600, 4);
    std::vector<int32_t> buf = input;
    d.Process(buf.data(), 300, 2);
    EXPECT_EQ(buf, input);

    d.SetStrength(800);
    d.Process(buf.data(), 300, 2);
    const int32_t echo = d.leftEcho;
    const int32_t pos = d.delayA.position;
    // Going from 800 to 300 crosses the inversion threshold at 500, so gain and sign both change
    // while the line's position must stay put; clearing it would cut off the echoes.
    d.SetStrength(300);
    int32_t none[2] = {0, 0};
    d.Process(none, 0, 2);  // applies the strength only
    EXPECT_EQ(d.appliedStrength, 300);
    EXPECT_EQ(d.leftEcho, echo);
    EXPECT_EQ(d.delayA.position, pos);
    EXPECT_FALSE(d.isInverted);
}

TEST(ColorfulMusic, UntouchedWhenDisabledOrNotStereo) {
    const std::vector<int32_t> input = modtest::Noise16(1200, 8);
    struct Case {
        bool enable;
        unsigned channels;
    };
    for (const Case &c : {Case{false, 2}, Case{true, 1}, Case{true, 3}}) {
        ColorfulMusic m;
        m.SetEnable(c.enable);
        m.SetChannels(c.channels);
        // These values are far from neutral, so any processing that slipped through would alter
        // the buffer.
        m.SetWidenValue(1.5f);
        m.SetMidImageValue(0.3f);
        m.SetDepthValue(700);
        std::vector<int32_t> buf = input;
        m.Process(buf.data(), c.channels == 1 ? 1200 : 600);
        EXPECT_EQ(buf, input) << c.enable << " " << c.channels;
    }
    // Enabled with the defaults: depth off, identity matrix.
    ColorfulMusic m;
    EXPECT_EQ(m.SetEnable(true), 1);
    EXPECT_EQ(m.SetEnable(true), 0);
    std::vector<int32_t> buf = input;
    m.Process(buf.data(), 600);
    EXPECT_EQ(buf, input);
}

TEST(ColorfulMusic, RunsDepthThenWidening) {
    const std::vector<int32_t> input = modtest::Noise16(2000, 6);
    ColorfulMusic m;
    m.SetEnable(true);
    m.SetWidenValue(0.8f);
    m.SetMidImageValue(1.2f);
    m.SetDepthValue(600);
    // The reference chains separate stages with the same settings. Order matters because the depth
    // stage reshapes the very mid and side that the matrix then scales.
    DepthSurround depth;
    depth.SetStrength(600);
    Stereo3DSurround widen;
    widen.SetStereoWiden(0.8f);
    widen.SetMiddleImage(1.2f);
    std::vector<int32_t> buf = input, ref = input;
    m.Process(buf.data(), 1000);
    depth.Process(ref.data(), 1000, 2);
    widen.Process(ref.data(), 1000, 2);
    EXPECT_EQ(buf, ref);
}

TEST(ColorfulMusic, ResetAndRateRebuildTheDepthLinesEnableDoesNot) {
    ColorfulMusic m;
    m.SetEnable(true);
    m.SetDepthValue(900);
    std::vector<int32_t> buf = modtest::Noise16(2000, 3);
    // 1000 frames outlast the 882 samples of delay A, so an echo has returned and leftEcho is
    // non-zero, which gives the later reset something to clear.
    m.Process(buf.data(), 1000);
    const int32_t pos = m.depthSurround.delayA.position;
    ASSERT_NE(pos, 0);
    m.SetEnable(false);
    m.SetEnable(true);
    // The rate is already 44100, so this call must leave the running lines alone, just as
    // switching off and on does.
    m.SetSamplingRate(44100);
    EXPECT_EQ(m.depthSurround.delayA.position, pos);
    EXPECT_NE(m.depthSurround.leftEcho, 0);
    m.Reset();
    EXPECT_EQ(m.depthSurround.delayA.position, 0);
    EXPECT_EQ(m.depthSurround.leftEcho, 0);
    EXPECT_EQ(m.depthSurround.rightEcho, 0);
    EXPECT_EQ(m.depthSurround.sideShelf.x1, 0);
    for (int i = 0; i < m.depthSurround.delayA.length; ++i) ASSERT_EQ(m.depthSurround.delayA.samples[i], 0);
    // A real rate change gives the lines new lengths: 20 ms and 14 ms at 48000 Hz are 960 and 672
    // samples.
    m.SetSamplingRate(48000);
    EXPECT_EQ(m.depthSurround.delayA.length, 960);
    EXPECT_EQ(m.depthSurround.delayB.length, 672);
}

}  // namespace
