/*
 * Checks the three-band split filter alone, then the dynamic bass as driven through DynamicSystem,
 * mostly by rebuilding the expected output sample by sample with separately designed filters and
 * demanding exact equality. Setters only record a request, and the next Process call copies it
 * into the applied settings, so tests that look at derived values run a block first. The lower X
 * frequency picks the path: the default of 120 uses the resonant low-pass, while 121 uses the two
 * splits. Gains and samples are Q24 integers, with 2^24 standing for 1.0.
 */
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/BassGainTestUtil.h"
#include "buffers/FixedPoint.h"
#include "filters/FixedBiquad.h"
#include "modules/bass_clarity/DynamicSystem.h"

namespace {

// The expected values follow 2 * sin(pi * hz / 44100) in Q24. At 11025 Hz the angle is a quarter
// of pi, so the coefficient is the square root of 2 times 2^24, or 23726566.
TEST(PolesFilter, CoefficientsAt44100) {
    const struct {
        int hz;
        int32_t coeff;
    } cases[] = {{40, 95614}, {80, 191227}, {120, 286838}, {160, 382447}, {8000, 18104319}, {11025, 23726566}};
    for (const auto &c : cases) {
        PolesFilter f;
        f.SetPassFilter(c.hz, c.hz);
        EXPECT_EQ(f.left.lowCoeff, c.coeff) << c.hz;
        EXPECT_EQ(f.left.highCoeff, c.coeff) << c.hz;
        EXPECT_EQ(f.right.lowCoeff, c.coeff) << c.hz;
    }
    // A filter that was never given frequencies holds the 160 Hz and 8000 Hz coefficients from the
    // table above.
    PolesFilter defaults;
    EXPECT_EQ(defaults.left.lowCoeff, 382447);
    EXPECT_EQ(defaults.left.highCoeff, 18104319);
}

// low + mid + high is the input three samples earlier, exactly, also when the
// sums wrap; the channels keep separate states.
TEST(PolesFilter, BandsSumToTheInputDelayedByThree) {
    PolesFilter f;
    f.SetPassFilter(300, 5000);
    // Noise over the full int32 range makes the band sums overflow, which the wrapping q24::Add
    // must undo exactly.
    const std::vector<int32_t> x = bgtest::Noise(4000, INT32_MAX, 3);
    for (size_t n = 0; n < x.size(); ++n) {
        int low, high, mid;
        f.DoFilterLeft(x[n], &low, &high, &mid);
        const int32_t want = n >= 3 ? x[n - 3] : 0;
        ASSERT_EQ(q24::Add(low, mid, high), want) << n;
    }
    // The right channel starts fresh, as a new filter's left channel would.
    PolesFilter fresh;
    fresh.SetPassFilter(300, 5000);
    for (int32_t x : {1000000, -3, 77777}) {
        int l1, h1, m1, l2, h2, m2;
        f.DoFilterRight(x, &l1, &h1, &m1);
        fresh.DoFilterLeft(x, &l2, &h2, &m2);
        EXPECT_EQ(l1, l2);
        EXPECT_EQ(h1, h2);
        EXPECT_EQ(m1, m2);
    }
    int low, high, mid;
    f.Reset();
    f.DoFilterLeft(0, &low, &high, &mid);
    // The OR is zero only when all three bands are zero, so any state that survived Reset would
    // show here.
    EXPECT_EQ(low | high | mid, 0);
}

// The step is 80 * (gain - 1), capped at 1600, and Q is 0.5 plus about 0.0015 per step. A gain of
// 4 gives 240 and so 0.5 + 0.3604 = 0.8604; a gain of 50 would give 3920 and is held at 1600.
TEST(DynamicBass, ResonanceStepAndQ) {
    const struct {
        float gain;
        int32_t step;
        float q;
    } cases[] = {{0.5f, -40, 0.4399f}, {1.0f, 0, 0.5f},    {2.0f, 80, 0.6201f},    {4.0f, 240, 0.8604f},
                 {6.0f, 400, 1.1006f}, {11.0f, 800, 1.7012f}, {21.0f, 1600, 2.9024f}, {50.0f, 1600, 2.9024f}};
    for (const auto &c : cases) {
        DynamicSystem d;
        d.SetEnable(true);
        d.SetBassGain(c.gain);
        // One silent stereo frame is enough to have the requested gain applied and the step
        // computed.
        std::vector<int32_t> buf(2, 0);
        d.Process(buf.data(), 1);
        EXPECT_EQ(d.bass.resonanceStep, c.step) << c.gain;
        EXPECT_NEAR(DynamicBass::ResonanceQ(d.bass.resonanceStep), c.q, 1e-4) << c.gain;
    }
}

// Gains that would wrap the 16-bit step or turn Q to zero or below keep the
// resonant low-pass designed and stable.
TEST(DynamicBass, ExtremeBassGainsStaySafe) {
    const struct {
        float gain;
        int32_t step;
    } cases[] = {{410.0f, 1600}, {420.0f, 1600}, {1e9f, 1600}, {-3.15f, -332}, {-3.2f, -332}, {-1e9f, -332}};
    for (const auto &c : cases) {
        DynamicSystem d;
        d.SetEnable(true);
        d.SetChannels(1);
        d.SetBassGain(c.gain);
        // The sine sits at the low-pass's own 55 Hz, where a high Q raises the level most.
        std::vector<int32_t> buf = bgtest::Sine(20000, 1, 55.0, 44100.0, 0.25 * q24::kOne);
        d.Process(buf.data(), 20000);
        EXPECT_NEAR(d.bass.resonanceStep, c.step, 1) << c.gain;
        EXPECT_GT(DynamicBass::ResonanceQ(d.bass.resonanceStep), 0.0f) << c.gain;
        int32_t peak = 0;
        // The first 10000 samples are left out so that the start-up transient doesn't count
        // towards the peak.
        for (size_t i = 10000; i < buf.size(); ++i) peak = std::max(peak, q24::Abs(buf[i]));
        EXPECT_LT(peak, 4 * q24::kOne) << c.gain;  // no runaway low-pass
    }
    DynamicSystem d;
    d.SetBassGain(2.0f);
    // A NaN gain is ignored, and the earlier request of 2.0 stays in place.
    d.SetBassGain(NAN);
    EXPECT_EQ(d.bass.requested.bassGain, 2 * q24::kOne);
}

TEST(DynamicBass, ResonantPathAddsTheLowPassedSignal) {
    for (unsigned channels : {1u, 2u}) {
        DynamicSystem d;
        d.SetChannels(channels);
        d.SetEnable(true);
        std::vector<int32_t> in = bgtest::Noise(3000 * channels, 1 << 22, 11);
        std::vector<int32_t> out = in;
        d.Process(out.data(), 3000);
        FixedBiquad lp;
        // A Q of 0.5 belongs to the default bass gain of 1.0, whose resonance step is 0.
        lp.SetLowPassParameter(0, 55.0f, 44100.0f, 0.5f);
        for (size_t n = 0; n < 3000; ++n) {
            if (channels == 1) {
                ASSERT_EQ(out[n], q24::Add(in[n], lp.ProcessSample(in[n]))) << n;
            } else {
                // In stereo one filter serves both channels: it takes the wrapped sum of the pair,
                // and its output is added to each side.
                const int32_t y = lp.ProcessSample(q24::Add(in[2 * n], in[2 * n + 1]));
                ASSERT_EQ(out[2 * n], q24::Add(in[2 * n], y)) << n;
                ASSERT_EQ(out[2 * n + 1], q24::Add(in[2 * n + 1], y)) << n;
            }
        }
    }
}

// Above 120 Hz the band path runs: with unity gains the output is the input
// three samples late, minus the low band, plus the low band three samples late;
// side gains scale the second split's outer bands.
TEST(DynamicBass, BandPath) {
    const struct {
        // The second case drops the second split's low band and doubles its high band, so swapped
        // side gains would be caught.
        float high, low;
    } gains[] = {{1.0f, 1.0f}, {2.0f, 0.0f}};
    for (const auto &g : gains) {
        DynamicSystem d;
        d.SetEnable(true);
        d.SetXCoeffs(121, 11025);
        d.SetSideGain(g.high, g.low);
        const std::vector<int32_t> in = bgtest::Noise(2 * 2000, 1 << 22, 5);
        std::vector<int32_t> out = in;
        d.Process(out.data(), 2000);
        PolesFilter first, second;
        first.SetPassFilter(121, 11025);
        // The Y frequencies are never set in this test, so the second split runs at its defaults
        // of 40 and 80 Hz.
        second.SetPassFilter(40, 80);
        std::vector<int32_t> lows;
        for (size_t n = 0; n < 2000; ++n) {
            int low, high, mid, ylow, yhigh, ymid;
            first.DoFilterRight(in[2 * n + 1], &low, &high, &mid);
            // The low band goes in unscaled because the bass gain is still 1.0.
            second.DoFilterRight(low, &ylow, &yhigh, &ymid);
            const int32_t want = q24::Add(q24::Add(q24::Mul(q24::FromFloat(g.low), ylow), q24::Mul(q24::FromFloat(g.high), yhigh)),
                                          q24::Add(ymid, mid, high));
            ASSERT_EQ(out[2 * n + 1], want) << n;
            lows.push_back(low);
            if (g.high == 1.0f && g.low == 1.0f) {
                // The first split's middle and high bands sum to x3 - low, and the second split's
                // three bands sum to low3, which together give the expression below. Before the
                // third frame both delayed terms are zero.
                const int32_t x3 = n >= 3 ? in[2 * (n - 3) + 1] : 0, low3 = n >= 3 ? lows[n - 3] : 0;
                ASSERT_EQ(out[2 * n + 1], q24::Add(q24::Sub(x3, low), low3)) << n;
            }
        }
    }
}

TEST(DynamicBass, TubeHalvesTheRemainingDifference) {
    DynamicSystem d;
    d.SetChannels(1);
    d.SetXCoeffs(121, 11025);
    d.SetTubeEnable(true);
    d.SetEnable(true);
    // A split through the band path is not a pass-through; compare against the path without the tube.
    DynamicSystem plain;
    plain.SetChannels(1);
    plain.SetXCoeffs(121, 11025);
    plain.SetEnable(true);
    std::vector<int32_t> a(400, 1 << 22), b(400, 1 << 22);
    d.Process(a.data(), 400);
    plain.Process(b.data(), 400);
    int32_t prev = 0;
    for (size_t n = 0; n < a.size(); ++n) {
        // The tube's rule: each output is the mean of the input and the previous output, with the
        // shift rounding down.
        prev = q24::Add(b[n], prev) >> 1;
        ASSERT_EQ(a[n], prev) << n;
    }
    TubeSimulator t;
    std::vector<int32_t> c(2 * 30, 1000);
    t.TubeProcess(c.data(), 30, 2);
    EXPECT_EQ(c[0], 500);
    EXPECT_EQ(c[1], 500);
    EXPECT_EQ(c[2], 750);
    // Sample 58 is the left side of frame 29. From 500 and 750 the output climbs to 999 and stays
    // there, since (1000 + 999) >> 1 is 999 again.
    EXPECT_EQ(c[58], 999);
    std::vector<int32_t> d3(9, 1000);
    // With three channels the tube leaves the buffer untouched.
    t.TubeProcess(d3.data(), 3, 3);
    EXPECT_EQ(d3, std::vector<int32_t>(9, 1000));
}

TEST(DynamicSystem, RunsOnlyWhenEnabledAt22050OrMoreWithOneOrTwoChannels) {
    const struct {
        unsigned rate, channels;
        bool enabled, changes;
    } cases[] = {{44100, 2, false, false}, {22050, 2, true, true}, {22049, 2, true, false},
                 {48000, 1, true, true},   {44100, 3, true, false}};
    for (const auto &c : cases) {
        DynamicSystem d;
        d.SetSamplingRate(c.rate);
        d.SetChannels(c.channels);
        d.SetTubeEnable(true);
        d.SetEnable(c.enabled);
        const std::vector<int32_t> in = bgtest::Noise(600, 1 << 22);
        std::vector<int32_t> out = in;
        // 600 samples divide evenly into frames of one, two or three channels.
        d.Process(out.data(), static_cast<unsigned>(in.size() / c.channels));
        EXPECT_EQ(out != in, c.changes) << c.rate << " " << c.channels;
    }
}

// Settings wait for the next block; enabling clears the filters.
TEST(DynamicSystem, SettingsApplyAtTheNextBlockAndEnableResets) {
    DynamicSystem d;
    EXPECT_EQ(d.SetEnable(true), 1);
    // SetEnable returns 1 only when the state changes, so a repeated call gives 0 here.
    EXPECT_EQ(d.SetEnable(true), 0);
    d.SetXCoeffs(200, 9000);
    d.SetYCoeffs(50, 100);
    d.SetBassGain(3.0f);
    d.SetSideGain(1.5f, 0.5f);
    // No block has run yet, so the applied settings still hold the defaults.
    EXPECT_EQ(d.bass.applied.xLower, 120);
    EXPECT_EQ(d.bass.applied.bassGain, q24::kOne);
    std::vector<int32_t> buf(2 * 64, 1 << 20);
    d.Process(buf.data(), 64);
    EXPECT_EQ(d.bass.applied.xLower, 200);
    EXPECT_EQ(d.bass.applied.xUpper, 9000);
    EXPECT_EQ(d.bass.applied.yUpper, 100);
    EXPECT_EQ(d.bass.applied.bassGain, 50331648);
    EXPECT_EQ(d.bass.applied.highSideGain, 25165824);
    EXPECT_EQ(d.bass.applied.lowSideGain, 8388608);
    // The constant input has charged the first split, so the zero found after enabling again must
    // come from the reset.
    EXPECT_NE(d.bass.firstSplit.left.lowStage[0], 0);
    d.SetEnable(false);
    d.SetEnable(true);
    EXPECT_EQ(d.bass.firstSplit.left.lowStage[0], 0);
    EXPECT_EQ(d.bass.resonantLowPass.y1, 0);
    // The first split's upper default stays a quarter of the construction rate.
    DynamicSystem e;
    e.SetSamplingRate(48000);
    // 11025 is 44100 / 4; a value that followed the new rate would be 12000.
    EXPECT_EQ(e.bass.applied.xUpper, 11025);
}

}  // namespace
