/*
 * Checks the equalizer's band design, its gain settings and the running filter. A filter owns a
 * designer, which turns a band count and a sample rate into coefficients; Process then runs
 * interleaved Q24 samples through the bands in place, using ring memory that carries over from
 * call to call. The tests read the designer and that memory directly, which shows which setters
 * clear the rings and which leave them alone. A band count, channel count or rate the filter
 * cannot handle shows up as a buffer left as it was.
 */
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/ModuleTestUtil.h"
#include "buffers/FixedPoint.h"
#include "modules/eq_gain/IIRFilter.h"
#include "platform/Alloc.h"

namespace {

// A 10-band filter, enabled, at 44100 Hz, stereo.
struct EnabledFilter : IIRFilter {
    EnabledFilter() : IIRFilter(10) { SetEnable(true); }
};

TEST(MinPhaseIIRCoeffs, WorkedBandCoefficientsAt44100) {
    IIRFilter f(10);
    const MinPhaseIIRCoeffs::Band *b = f.designer.GetCoefficients();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(f.designer.bandCount, 10);
    EXPECT_EQ(f.designer.sampleRate, 44100);
    struct Expect {
        int band;
        int32_t beta2, alpha2, gamma2;
    };
    // Coefficients are fractions of 2^24. In each row alpha2 is (2^24 - beta2) / 2 up to rounding:
    // band 0 has (16777216 - 16724901) / 2 = 26157.5, stored as 26158. gamma2 weighs the previous
    // output and equals twice the pole radius times the cosine of the pole angle, so it is
    // negative for band 9, whose resonance lies above a quarter of the sample rate.
    for (const Expect &e : {Expect{0, 16724901, 26158, 33501790}, Expect{5, 15169339, 803938, 31622856},
                            Expect{9, 4059771, 6358723, -13563554}}) {
        EXPECT_EQ(b[e.band].beta2, e.beta2) << e.band;
        EXPECT_EQ(b[e.band].alpha2, e.alpha2) << e.band;
        EXPECT_EQ(b[e.band].gamma2, e.gamma2) << e.band;
    }
}

TEST(MinPhaseIIRCoeffs, DesignRules) {
    double f1 = 0, f2 = 0;
    MinPhaseIIRCoeffs::Find_F1_F2(1000.0, 1.0, &f1, &f2);
    EXPECT_DOUBLE_EQ(f1, 1000.0 / sqrt(2.0));
    EXPECT_DOUBLE_EQ(f2, 1000.0 * sqrt(2.0));

    // 42 marks the output as unwritten: with a negative discriminant (0 - 4) the call fails and
    // leaves the root alone.
    double root = 42.0;
    EXPECT_EQ(MinPhaseIIRCoeffs::SolveRoot(1.0, 0.0, 1.0, &root), -1);  // x^2 + 1
    EXPECT_EQ(root, 42.0);
    EXPECT_EQ(MinPhaseIIRCoeffs::SolveRoot(1.0, -3.0, 2.0, &root), 0);  // roots 1 and 2
    EXPECT_DOUBLE_EQ(root, 1.0);
    // Flipping all signs keeps the roots 1 and 2 but swaps which branch of the quadratic formula
    // yields which, so the smaller root has to be picked by value.
    EXPECT_EQ(MinPhaseIIRCoeffs::SolveRoot(-1.0, 3.0, -2.0, &root), 0);
    EXPECT_DOUBLE_EQ(root, 1.0);

    MinPhaseIIRCoeffs d;
    EXPECT_EQ(d.UpdateCoeffs(12, 44100), 0);
    EXPECT_EQ(d.GetCoefficients(), nullptr);
    for (int bands : {10, 15, 25, 31}) {
        ASSERT_EQ(d.UpdateCoeffs(bands, 48000), 1) << bands;
        EXPECT_EQ(d.bandCount, bands);
        // every band of every table has a real design at 48 kHz
        for (int i = 0; i < bands; ++i) EXPECT_GT(d.GetCoefficients()[i].beta2, 0) << bands << " " << i;
    }
    // Copied by value, because a pointer would read the live table and could not show a change.
    const MinPhaseIIRCoeffs::Band kept = d.GetCoefficients()[3];
    EXPECT_EQ(d.UpdateCoeffs(31, 32000), 0);  // low rate: the design stays
    EXPECT_EQ(d.sampleRate, 48000);
    EXPECT_EQ(d.GetCoefficients()[3].beta2, kept.beta2);

    dqx::alloc::FailAfter(1);
    // A failed allocation returns 0 like a refused rate, but here the old table is gone, so a
    // caller has to test GetCoefficients for null.
    EXPECT_EQ(d.UpdateCoeffs(10, 44100), 0);
    dqx::alloc::FailAfter(0);
    EXPECT_EQ(d.GetCoefficients(), nullptr);
}

TEST(IIRFilter, BandLevels) {
    IIRFilter f(10);
    // 0 dB is stored as about 0.636 of 2^24, not as 1, since overlapping neighbours add their
    // share to the sum.
    for (int32_t g : f.bandGain) EXPECT_EQ(g, 10671297);
    struct Case {
        int band;
        float db;
        int32_t gain;
    };
    // Levels scale that base: 20 dB is a factor of 10, -12 dB about 0.2512. Band 30 lies outside
    // the ten in use, yet its gain is stored.
    for (const Case &c : {Case{0, 0.0f, 10671297}, Case{0, 20.0f, 106712973}, Case{0, -12.0f, 2680509},
                          Case{30, -12.0f, 2680509}}) {
        f.SetBandLevel(c.band, c.db);
        EXPECT_EQ(f.bandGain[c.band], c.gain) << c.band << " " << c.db;
    }
    int32_t before[IIRFilter::kMaxBands];
    std::copy(std::begin(f.bandGain), std::end(f.bandGain), before);
    f.SetBandLevel(31, 6.0f);
    f.SetBandLevel(-1, 6.0f);
    EXPECT_TRUE(std::equal(std::begin(before), std::end(before), std::begin(f.bandGain)));
    // No clamping, but no undefined conversion either.
    f.SetBandLevel(1, 400.0f);
    // 400 dB is a factor of 10^20, far beyond 32 bits, so the gain stops at the largest value.
    EXPECT_EQ(f.bandGain[1], INT32_MAX);
    f.SetBandLevel(1, -400.0f);
    EXPECT_EQ(f.bandGain[1], 0);
}

TEST(IIRFilter, ImpulseIntoAFreshFilter) {
    EnabledFilter f;
    const int32_t x = 1 << 23;
    std::vector<int32_t> buf = {x, -x, 0, 0};
    f.Process(buf.data(), 2);
    const MinPhaseIIRCoeffs::Band *b = f.designer.GetCoefficients();
    auto expect = [&](int64_t v) {
        int64_t acc = 0;
        // With the rings at zero a band's first output is just alpha2 * v, which its gain then
        // scales. Both products are rounded before they enter the sum. For band 9 the first is
        // 6358723 * 2^23 / 2^24 = 3179361.5, a tie, so rounding once at the end could give another
        // result.
        for (int j = 0; j < 10; ++j) acc += q24::Round64(q24::Round64(b[j].alpha2 * v) * 10671297);
        return static_cast<int32_t>(acc);
    };
    EXPECT_EQ(buf[0], expect(x));
    EXPECT_EQ(buf[1], expect(-x));  // each channel from its own memory
    EXPECT_NE(expect(x), -expect(-x));  // rounding makes the two differ: the check sees each product rounded
}

TEST(IIRFilter, UntouchedWhenItCannotProcess) {
    const std::vector<int32_t> input = modtest::Noise16(512);
    struct Case {
        const char *what;
        int bands;
        bool enable;
        int channels;
        int rate;
    };
    // Each row breaks a single condition and keeps the others valid, so one check cannot cover for
    // another.
    const Case cases[] = {
        {"disabled", 10, false, 2, 44100}, {"12 bands", 12, true, 2, 44100}, {"three channels", 10, true, 3, 44100},
        {"no channels", 10, true, 0, 44100}, {"22050 Hz", 10, true, 2, 22050},
    };
    for (const Case &c : cases) {
        IIRFilter f(c.bands);
        f.SetEnable(c.enable);
        f.SetChannels(c.channels);
        f.SetSamplingRate(c.rate);
        std::vector<int32_t> buf = input;
        f.Process(buf.data(), 256);
        EXPECT_EQ(buf, input) << c.what;
    }
    IIRFilter twelve(12);
    EXPECT_EQ(twelve.bandCount, 0);
    EXPECT_EQ(twelve.designer.GetCoefficients(), nullptr);
}

TEST(IIRFilter, LowRateKeepsTheOldDesignUntilAUsableRate) {
    EnabledFilter f;
    const int32_t beta44 = f.designer.GetCoefficients()[5].beta2;
    f.SetSamplingRate(22050);
    // The two rates may differ: the filter records what was asked for, the designer the last rate
    // it could design for.
    EXPECT_EQ(f.sampleRate, 22050);
    EXPECT_EQ(f.designer.sampleRate, 44100);
    EXPECT_EQ(f.designer.GetCoefficients()[5].beta2, beta44);
    f.SetSamplingRate(48000);
    EXPECT_EQ(f.designer.sampleRate, 48000);
    EXPECT_NE(f.designer.GetCoefficients()[5].beta2, beta44);
    std::vector<int32_t> buf = {1 << 20, 1 << 20};
    f.Process(buf.data(), 1);
    EXPECT_NE(buf[0], 1 << 20);
}

TEST(IIRFilter, StereoChannelsKeepSeparateMemory) {
    const size_t frames = 3000;
    std::vector<int32_t> stereo = modtest::Noise16(2 * frames, 7);
    std::vector<int32_t> left(frames), right(frames);
    for (size_t n = 0; n < frames; ++n) {
        left[n] = stereo[2 * n];
        right[n] = stereo[2 * n + 1];
    }
    EnabledFilter s, l, r;
    for (IIRFilter *f : {&s, &l, &r}) f->SetBandLevel(2, 9.0f);
    l.SetChannels(1);
    r.SetChannels(1);
    // uneven blocks: the ring positions carry over between calls
    size_t done = 0;
    // The blocks start at frames 0, 1, 8, 308 and 1308, which modulo 3 are 0, 1, 2, 2 and 0, so
    // each rotation of the three-slot rings is met at a block start.
    for (size_t block : {1, 7, 300, 1000, 1692}) {
        s.Process(stereo.data() + 2 * done, static_cast<int>(block));
        l.Process(left.data() + done, static_cast<int>(block));
        r.Process(right.data() + done, static_cast<int>(block));
        done += block;
    }
    ASSERT_EQ(done, frames);
    for (size_t n = 0; n < frames; ++n) {
        ASSERT_EQ(stereo[2 * n], left[n]) << n;
        ASSERT_EQ(stereo[2 * n + 1], right[n]) << n;
    }
}

TEST(IIRFilter, MemoryClearsOnEnableChannelsAndRateOnly) {
    // 100 frames leave the ring positions one step on (100 mod 3 = 1), so quiet fails on the
    // positions even if the stored samples were zero.
    auto run = [](IIRFilter &f) {
        std::vector<int32_t> buf = modtest::Noise16(200, 3);
        f.Process(buf.data(), 100);
    };
    auto quiet = [](const IIRFilter &f) {
        for (const auto &band : f.history)
            for (const auto &ch : band)
                for (int k = 0; k < 3; ++k)
                    if (ch.input[k] != 0 || ch.output[k] != 0) return false;
        return f.posCurrent == 2 && f.posPrev == 1 && f.posPrev2 == 0;
    };
    EnabledFilter f;
    run(f);
    EXPECT_EQ(f.SetEnable(true), 0);
    EXPECT_FALSE(quiet(f));
    f.SetBandLevel(3, 5.0f);
    EXPECT_FALSE(quiet(f));
    // Setting values already in force does not count as a change and keeps the memory.
    f.SetChannels(2);
    f.SetSamplingRate(44100);
    EXPECT_FALSE(quiet(f));
    // Switching off keeps the old samples; switching on again is what clears them.
    EXPECT_EQ(f.SetEnable(false), 1);
    EXPECT_FALSE(quiet(f));
    EXPECT_EQ(f.SetEnable(true), 1);
    EXPECT_TRUE(quiet(f));
    run(f);
    f.SetChannels(1);
    EXPECT_TRUE(quiet(f));
    run(f);
    f.SetSamplingRate(48000);
    EXPECT_TRUE(quiet(f));
}

double BandGainDb(IIRFilter &f, double frequency) {
    const double rate = 44100.0;
    const size_t frames = 44100;
    std::vector<int32_t> buf = modtest::StereoSine(frames, frequency, rate, 0.1, 0.1);
    const std::vector<int32_t> in = buf;
    // Reset drops the memory of the previous tone but keeps the band levels, so measurements do
    // not depend on their order.
    f.Reset();
    f.Process(buf.data(), static_cast<int>(frames));
    return 20.0 * log10(modtest::Rms(buf, 2, 0, frames / 2) / modtest::Rms(in, 2, 0, frames / 2));
}

TEST(IIRFilter, BoostedBandAtItsCentre) {
    EnabledFilter f;
    // flat settings stay near 0 dB at every centre
    const double centres[] = {62, 125, 250, 500, 1000, 2000, 4000, 8000};
    for (double fc : centres) EXPECT_NEAR(BandGainDb(f, fc), 0.0, 1.5) << fc;
    const double flat = BandGainDb(f, 1000.0);
    f.SetBandLevel(5, 12.0f);
    const double boosted = BandGainDb(f, 1000.0);
    // The rise stays below 12 dB because only one band is boosted. If the flat sum is 1, the band
    // gives 0.636 and its neighbours 0.364; boosted it gives 0.636 * 3.98 = 2.53, in all about
    // 2.9, or 9.2 dB.
    EXPECT_GT(boosted - flat, 9.0);
    EXPECT_LT(boosted - flat, 12.5);
    // the boost is centred on its band
    EXPECT_GT(boosted, BandGainDb(f, 500.0) + 3.0);
    EXPECT_GT(boosted, BandGainDb(f, 2000.0) + 3.0);
    // a band turned far down takes its part out of the signal
    f.SetBandLevel(5, -60.0f);
    // By the same sum only the neighbours' 0.364 remains, about -8.8 dB.
    EXPECT_LT(BandGainDb(f, 1000.0), flat - 6.0);
}

}  // namespace
