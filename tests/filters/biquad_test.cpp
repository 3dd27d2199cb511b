/*
 * Checks two fixed-point biquad sections in two ways: exact integer results for chosen
 * coefficients and samples, and the gain in dB of finished designs, measured with a sine.
 * Coefficients are integers in which 16777216 (2^24) means 1.0, and the tests read and write them
 * directly. FixedBiquad design calls take a ramp length first, 0 where the new set must be in
 * place at once; samples then go through ProcessSample one by one. q24::Mul and q24::Add rebuild
 * expected outputs with the sections' own rounding.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "FilterTestUtil.h"
#include "buffers/FixedPoint.h"
#include "filters/FixedBiquad.h"
#include "filters/MultiBiquad.h"

namespace {

using filtertest::GainDb;

const std::vector<int32_t> kProbe = {0, 1, -1, 12345, -12345, 0x7FFFFF, -0x800000, 0x1000000, -0x1000000,
                                     INT32_MAX, INT32_MIN};

TEST(FixedBiquad, FreshSectionPassesEverySampleExactly) {
    FixedBiquad f;
    EXPECT_EQ(f.b0, 16777216);
    EXPECT_EQ(f.b1 | f.b2 | f.negA1 | f.negA2 | f.rampLeft, 0);
    for (int32_t x : kProbe) EXPECT_EQ(f.ProcessSample(x), x);
}

// Reset does not bring back the pass-through state of a new FixedBiquad; it leaves a section that
// gives 0 for every probe. A MultiBiquad starts in that silent state and needs a design before it
// passes sound.
TEST(FixedBiquad, ResetAndFreshMultiBiquadAreSilent) {
    FixedBiquad f;
    f.SetLowPassParameter(0, 1000.0f, 44100.0f, 0.707f);
    f.ProcessSample(5000000);
    f.Reset();
    MultiBiquad m;
    for (int32_t x : kProbe) {
        EXPECT_EQ(f.ProcessSample(x), 0);
        EXPECT_EQ(m.ProcessSample(x), 0);
    }
}

// The conversion is trunc(v * 2^24 + 0.5): half up for positive values, a
// unit nearer zero for negative ones; FixedBiquad negates after converting.
TEST(FixedBiquad, CoefficientConversion) {
    struct Case {
        float a0, a1, a2, b0, b1, b2;
        int32_t eb0, eb1, eb2, enegA1, enegA2;
    };
    // The last row divides by a0 = 4: b1 = -0.25 becomes trunc(-4194304 + 0.5) = -4194303, and a1
    // = -0.5 becomes -8388607, stored negated as 8388607. The positive b0 = 0.25 gives 4194304
    // exactly, as the added half is cut off again.
    const Case cases[] = {
        {2, 0, 0, 1, 0, 0, 8388608, 0, 0, 0, 0},
        {1, 1, 0, 1, 0, 0, 16777216, 0, 0, -16777216, 0},
        {1, -1, 0, 1, 0, 0, 16777216, 0, 0, 16777215, 0},
        {1, 0, 0, -1, 0, 1, -16777215, 0, 16777216, 0, 0},
        // -1.2 units store 0; +1.5 units store 2
        {1, 0, 0, -1.2f / 16777216.0f, 1.5f / 16777216.0f, 0, 0, 2, 0, 0, 0},
        {4, -2, 1, 1, -1, 0.5f, 4194304, -4194303, 2097152, 8388607, -4194304},
    };
    for (const Case &c : cases) {
        FixedBiquad f;
        f.SetCoeffs(0, c.a0, c.a1, c.a2, c.b0, c.b1, c.b2);
        EXPECT_EQ(f.b0, c.eb0);
        EXPECT_EQ(f.b1, c.eb1);
        EXPECT_EQ(f.b2, c.eb2);
        EXPECT_EQ(f.negA1, c.enegA1);
        EXPECT_EQ(f.negA2, c.enegA2);
    }
}

// Coefficients are written straight into the fields, which skips the design. For the second
// sample, rounding only the sum 1.5 + 1.5 + 2.5 = 5.5 would give 6, so the 7 proves that each
// product is rounded on its own.
TEST(FixedBiquad, RecursionRoundsEachProductAndWraps) {
    FixedBiquad f;
    f.b0 = 3 << 23;  // 1.5
    f.b1 = 1 << 23;  // 0.5
    f.b2 = -(1 << 22);
    f.negA1 = 1 << 23;
    f.negA2 = 0;
    // 1.5 * 3 = 4.5 units -> 5 (rounded alone), then the history terms
    EXPECT_EQ(f.ProcessSample(3), 5);
    // 1.5*1 + 0.5*3 + 0.5*5 = 2 + 2 + 3 (each half rounds up) = 7
    EXPECT_EQ(f.ProcessSample(1), 7);
    // Products near the limits wrap in 32 bits instead of saturating.
    FixedBiquad g;
    g.b0 = 3 << 23;
    const int32_t big = 0x60000000;
    // 1.5 * 0x60000000 = 0x90000000 does not fit int32_t, so the result is 2^32 lower,
    // -1879048192. The 64-bit product keeps the test's own arithmetic from overflowing.
    EXPECT_EQ(g.ProcessSample(big), static_cast<int32_t>(static_cast<int64_t>(big) * 3 / 2 - 0x100000000LL));
    g.b1 = 3 << 23;
    // 1.5*big + 1.5*big + 0*... wraps twice into range
    const uint32_t one = static_cast<uint32_t>(static_cast<int64_t>(big) * 3 / 2);
    // x1 still holds big from the call before, so both products are 0x90000000 and the low 32 bits
    // of their sum are 0x20000000. Adding as unsigned makes the wrap well defined here.
    EXPECT_EQ(g.ProcessSample(big), static_cast<int32_t>(one + one));
}

TEST(FixedBiquad, RampOfOneStepSwitchesAfterTheFirstSample) {
    FixedBiquad target;
    target.SetLowPassParameter(0, 2000.0f, 44100.0f, 0.7071f);

    FixedBiquad f;
    f.ProcessSample(777);  // memory that the design call must clear
    f.SetLowPassParameter(1, 2000.0f, 44100.0f, 0.7071f);
    EXPECT_EQ(f.rampLeft, 1);
    EXPECT_EQ(f.b0, 16777216);  // old set still installed
    EXPECT_EQ(f.x1, 0);
    const int32_t x0 = 3000000, x1 = -1000000;
    // The first sample still runs with the old pass-through set, and the step is added after it.
    // One step divides the distance by 1, so it lands on the target exactly.
    EXPECT_EQ(f.ProcessSample(x0), x0);
    EXPECT_EQ(f.b0, target.b0);
    EXPECT_EQ(f.b1, target.b1);
    EXPECT_EQ(f.b2, target.b2);
    EXPECT_EQ(f.negA1, target.negA1);
    EXPECT_EQ(f.negA2, target.negA2);
    // The first output was x0 itself, so negA1 multiplies the same value as b1. The b2 and negA2
    // terms are missing because the memory two samples back is still 0.
    const int32_t expect = q24::Add(q24::Mul(target.b0, x1), q24::Mul(target.b1, x0), q24::Mul(target.negA1, x0));
    EXPECT_EQ(f.ProcessSample(x1), expect);
}

TEST(FixedBiquad, LongRampStepsEvenlyAndStopsShort) {
    FixedBiquad target;
    target.SetBandPassParameter(0, 800.0f, 48000.0f, 2.0f);
    FixedBiquad f;
    const int steps = 7;
    f.SetBandPassParameter(steps, 800.0f, 48000.0f, 2.0f);
    // The increment is an integer division that drops the remainder: a distance of 100 over 7
    // steps would give 14 per sample and end at 98. The old set is pass-through, so b0 starts at
    // 16777216 and negA1 at 0.
    EXPECT_EQ(f.stepB0, (target.b0 - 16777216) / steps);
    EXPECT_EQ(f.stepNegA1, target.negA1 / steps);
    for (int n = 0; n < steps; ++n) {
        EXPECT_EQ(f.b0, 16777216 + n * f.stepB0) << n;
        f.ProcessSample(0);
    }
    EXPECT_EQ(f.rampLeft, 0);
    for (int n = 0; n < 3; ++n) {
        // the end of the ramp is old + steps * increment, short of the design by less than steps units
        EXPECT_EQ(f.b0, 16777216 + steps * f.stepB0);
        EXPECT_EQ(f.negA1, steps * f.stepNegA1);
        EXPECT_LT(std::abs(f.negA1 - target.negA1), steps);
        EXPECT_LT(std::abs(f.b0 - target.b0), steps);
        f.ProcessSample(0);
    }
    // A new set replaces a ramp in progress.
    f.SetBandPassParameter(steps, 800.0f, 48000.0f, 2.0f);
    f.ProcessSample(0);
    f.SetCoeffs(0, 1, 0, 0, 1, 0, 0);
    EXPECT_EQ(f.rampLeft, 0);
    f.ProcessSample(0);
    EXPECT_EQ(f.b0, 16777216);
}

TEST(FixedBiquad, DesignCallClearsTheMemory) {
    FixedBiquad f;
    f.SetLowPassParameter(0, 500.0f, 44100.0f, 0.7f);
    for (int n = 0; n < 100; ++n) f.ProcessSample(4000000);
    // Repeating the same design keeps the coefficients equal, so only a leftover in the memory
    // could change the next output.
    f.SetLowPassParameter(0, 500.0f, 44100.0f, 0.7f);
    EXPECT_EQ(f.ProcessSample(1234567), q24::Mul(f.b0, 1234567));
}

TEST(FixedBiquad, DesignedResponses) {
    const float fs = 44100.0f;
    FixedBiquad lp;
    lp.SetLowPassParameter(0, 1000.0f, fs, 0.70710678f);
    // The section is captured by reference, so copies of the lambda run the same filter. Its state
    // carries over into the next measurement, where the settling samples let it fade before power
    // is summed.
    auto lpStep = [&](int32_t x) { return lp.ProcessSample(x); };
    EXPECT_NEAR(GainDb(lpStep, 50.0, fs), 0.0, 0.05);
    EXPECT_NEAR(GainDb(lpStep, 1000.0, fs), -3.01, 0.1);
    EXPECT_LT(GainDb(lpStep, 10000.0, fs), -38.0);

    // The band-pass peaks at q.
    FixedBiquad bp;
    bp.SetBandPassParameter(0, 2000.0f, fs, 2.0f);
    auto bpStep = [&](int32_t x) { return bp.ProcessSample(x); };
    EXPECT_NEAR(GainDb(bpStep, 2000.0, fs), 20.0 * log10(2.0), 0.1);
    EXPECT_LT(GainDb(bpStep, 200.0, fs), -10.0);

    // "High-pass" is a high shelf plus an output gain.
    FixedBiquad hs;
    hs.SetHighPassParameter(0, 1000.0f, fs, 6.0f, 1.0f, -3.0f);
    auto hsStep = [&](int32_t x) { return hs.ProcessSample(x); };
    // Low tones get only the output gain, 0 - 3 = -3 dB; high tones get the shelf as well, 6 - 3 =
    // 3 dB.
    EXPECT_NEAR(GainDb(hsStep, 20.0, fs), -3.0, 0.1);
    EXPECT_NEAR(GainDb(hsStep, 15000.0, fs), 3.0, 0.15);
}

TEST(MultiBiquad, NegatesBeforeConversion) {
    // At 0 Hz: s = 0, c = 1, alpha = 0, so a1/a0 = -2 and a2/a0 = 1 exactly.
    MultiBiquad m;
    m.RefreshFilter(MultiBiquad::HighPass, 0.0f, 0.0f, 44100.0f, 0.7f, false);
    EXPECT_EQ(m.b0, 16777216);
    // -2.0 converts to trunc(-33554432 + 0.5) = -33554431, while negA1 is made from +2.0 and is
    // exact. FixedBiquad converts first and would store 33554431 there.
    EXPECT_EQ(m.b1, -33554431);
    EXPECT_EQ(m.b2, 16777216);
    EXPECT_EQ(m.negA1, 33554432);
    EXPECT_EQ(m.negA2, -16777215);  // -1.0 converted, not 1.0 negated

    // Low-pass at fs/4 with Q = 0.5: a0 = 2, a1 ~ 0, a2 = 0.
    m.RefreshFilter(MultiBiquad::LowPass, 0.0f, 11025.0f, 44100.0f, 0.5f, false);
    EXPECT_EQ(m.b0, 4194304);
    EXPECT_EQ(m.b1, 8388608);
    EXPECT_EQ(m.b2, 4194304);
    EXPECT_EQ(m.negA1, 0);
    EXPECT_EQ(m.negA2, 0);
}

TEST(MultiBiquad, RefreshClearsTheMemory) {
    MultiBiquad m;
    m.RefreshFilter(MultiBiquad::Peaking, 6.0f, 1000.0f, 44100.0f, 1.0f, false);
    for (int n = 0; n < 50; ++n) m.ProcessSample(3000000);
    m.RefreshFilter(MultiBiquad::Peaking, 6.0f, 1000.0f, 44100.0f, 1.0f, false);
    EXPECT_EQ(m.x1 | m.x2 | m.y1 | m.y2, 0);
    EXPECT_EQ(m.ProcessSample(-2000000), q24::Mul(m.b0, -2000000));
}

TEST(MultiBiquad, ResponsesOfEveryType) {
    struct Case {
        MultiBiquad::FilterType type;
        float gainDb, frequency, q;
        bool bandwidth;
        double probe, expectDb, tolerance;
    };
    const float fs = 48000.0f;
    // A bandwidth of 2 octaves around 1000 Hz reaches one octave each way, to 500 and 2000 Hz,
    // where half of the 12 dB is left. The one-octave band-pass has its edges half an octave out,
    // near 1414 and 2828 Hz.
    const Case cases[] = {
        {MultiBiquad::LowPass, 0, 1000, 0.70710678f, false, 1000, -3.01, 0.1},
        {MultiBiquad::LowPass, 0, 1000, 0.70710678f, false, 30, 0.0, 0.05},
        {MultiBiquad::HighPass, 0, 1000, 0.70710678f, false, 1000, -3.01, 0.1},
        {MultiBiquad::HighPass, 0, 1000, 0.70710678f, false, 12000, 0.0, 0.1},
        {MultiBiquad::BandPass, 0, 2000, 1.0f, false, 2000, 0.0, 0.1},
        {MultiBiquad::BandPass, 0, 2000, 1.0f, true, 2000, 0.0, 0.1},
        {MultiBiquad::Notch, 0, 3000, 2.0f, false, 300, 0.0, 0.1},
        {MultiBiquad::AllPass, 0, 3000, 0.7f, false, 3000, 0.0, 0.05},
        {MultiBiquad::AllPass, 0, 3000, 0.7f, false, 200, 0.0, 0.05},
        {MultiBiquad::Peaking, 12, 1000, 1.0f, false, 1000, 12.0, 0.1},
        {MultiBiquad::Peaking, -9, 1000, 1.0f, true, 1000, -9.0, 0.1},
        {MultiBiquad::Peaking, 12, 1000, 1.0f, true, 8000, 0.0, 0.3},
        // bandwidth in octaves: -3 dB edges of the band-pass, half-gain edges of the peak
        {MultiBiquad::BandPass, 0, 2000, 1.0f, true, 2000 / M_SQRT2, -3.01, 0.1},
        {MultiBiquad::BandPass, 0, 2000, 1.0f, true, 2000 * M_SQRT2, -3.01, 0.1},
        {MultiBiquad::Peaking, 12, 1000, 2.0f, true, 500, 6.0, 0.15},
        {MultiBiquad::Peaking, 12, 1000, 2.0f, true, 2000, 6.0, 0.15},
        {MultiBiquad::LowShelving, 6, 500, 1.0f, false, 20, 6.0, 0.1},
        {MultiBiquad::LowShelving, 6, 500, 1.0f, false, 15000, 0.0, 0.1},
        {MultiBiquad::HighShelving, -6, 2000, 1.0f, false, 20000, -6.0, 0.15},
        {MultiBiquad::HighShelving, -6, 2000, 1.0f, false, 40, 0.0, 0.05},
    };
    for (const Case &c : cases) {
        MultiBiquad m;
        m.RefreshFilter(c.type, c.gainDb, c.frequency, fs, c.q, c.bandwidth);
        auto step = [&](int32_t x) { return m.ProcessSample(x); };
        EXPECT_NEAR(GainDb(step, c.probe, fs), c.expectDb, c.tolerance)
            << "type " << c.type << " probe " << c.probe << " bw " << c.bandwidth;
    }
    // The notch removes its centre.
    MultiBiquad n;
    n.RefreshFilter(MultiBiquad::Notch, 0.0f, 3000.0f, fs, 2.0f, false);
    // Complete silence would make the gain minus infinity, which passes this ceiling too.
    EXPECT_LT(GainDb([&](int32_t x) { return n.ProcessSample(x); }, 3000.0, fs), -40.0);
}

}  // namespace
