/*
 * Checks a first-order filter section and the cascades built from it, first on exact coefficients
 * and outputs, then on measured gain. A section has three coefficients and one memory word, z1; a
 * design call replaces the coefficients and Mute clears only the memory. Cascades run their
 * sections one after another, and one with no sections, whether by order or by a failed
 * allocation, hands samples through unchanged.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "FilterTestUtil.h"
#include "buffers/FixedPoint.h"
#include "filters/IIR_1st.h"
#include "platform/Alloc.h"

namespace {

using filtertest::GainDb;

TEST(IIR_1st, QuarterRateDesigns) {
    IIR_1st lp;
    lp.setLPF_BW(11025.0f, 44100.0f);
    EXPECT_EQ(lp.b0, 8388608);
    EXPECT_EQ(lp.b1, 8388608);
    EXPECT_EQ(lp.poleCoeff, 0);

    IIR_1st hp;
    hp.setHPF_BW(12000.0f, 48000.0f);
    EXPECT_EQ(hp.b0, 8388608);
    EXPECT_EQ(hp.b1, -8388607);
    EXPECT_EQ(hp.poleCoeff, 0);

    // two-tap average and half difference
    EXPECT_EQ(lp.Process(1000), 500);
    EXPECT_EQ(lp.Process(3000), 2000);
    EXPECT_EQ(hp.Process(1000), 500);
    EXPECT_EQ(hp.Process(3000), 1500 - 500);  // m(-8388607, 1000) = -500
}

TEST(IIR_1st, UndesignedSectionIsSilentAndFirstSampleIsTheFeedForward) {
    IIR_1st s;
    EXPECT_EQ(s.Process(5000000), 0);
    // A design call keeps z1, so Mute is what guarantees that the next output has no history term.
    s.Mute();
    s.setLPF_BW(300.0f, 44100.0f);
    EXPECT_EQ(s.Process(5000000), q24::Mul(s.b0, 5000000));
}

TEST(IIR_1st, DesignKeepsMemoryAndMuteKeepsDesign) {
    IIR_1st s;
    s.setLPF_BW(1000.0f, 44100.0f);
    s.Process(8000000);
    const int32_t memory = s.z1;
    // With an empty memory the comparison after the redesign would pass without proving anything.
    ASSERT_NE(memory, 0);
    s.setHPF_BW(2000.0f, 44100.0f);
    EXPECT_EQ(s.z1, memory);
    const int32_t b0 = s.b0, b1 = s.b1, pole = s.poleCoeff;
    s.Mute();
    EXPECT_EQ(s.z1, 0);
    EXPECT_EQ(s.b0, b0);
    EXPECT_EQ(s.b1, b1);
    EXPECT_EQ(s.poleCoeff, pole);
}

TEST(IIR_1st, RecursionWrapsInsteadOfOverflowing) {
    IIR_1st s;
    s.b0 = 0x7FFFFFFF;  // ~128
    s.b1 = 0x7FFFFFFF;
    s.poleCoeff = 0x7FFFFFFF;
    // Each coefficient is close to 128, so the products go far beyond 32 bits. No output is
    // compared; the test fails only if a sanitizer build reports signed overflow.
    for (int n = 0; n < 8; ++n) s.Process(INT32_MAX);  // must stay defined under the sanitizer
    SUCCEED();
}

TEST(IIR_1st, CornerResponse) {
    const float fs = 44100.0f;
    IIR_1st lp, hp;
    lp.setLPF_BW(1000.0f, fs);
    hp.setHPF_BW(1000.0f, fs);
    EXPECT_NEAR(GainDb([&](int32_t x) { return lp.Process(x); }, 1000.0, fs), -3.01, 0.05);
    EXPECT_NEAR(GainDb([&](int32_t x) { return hp.Process(x); }, 1000.0, fs), -3.01, 0.05);
    EXPECT_NEAR(GainDb([&](int32_t x) { return hp.Process(x); }, 15000.0, fs), 0.0, 0.05);
}

TEST(IIRCascades, EmptyCascadesPassThroughAndIgnoreCalls) {
    for (int order : {0, -1, -100}) {
        IIR_NOrder_BW_LH lh(order);
        IIR_NOrder_BW_BP bp(order);
        EXPECT_EQ(lh.sections, nullptr);
        EXPECT_EQ(lh.sectionCount, 0);
        EXPECT_EQ(bp.lowSections, nullptr);
        EXPECT_EQ(bp.highSections, nullptr);
        EXPECT_EQ(bp.sectionCount, 0);
        lh.setLPF(100.0f, 44100.0f);
        lh.setHPF(100.0f, 44100.0f);
        bp.setBPF(100.0f, 1000.0f, 44100.0f);
        lh.Mute();
        bp.Mute();
        for (int32_t x : {0, 7, -7, INT32_MAX, INT32_MIN}) {
            EXPECT_EQ(lh.Process(x), x);
            EXPECT_EQ(bp.Process(x), x);
        }
    }
}

TEST(IIRCascades, FailedAllocationLeavesAnEmptyCascade) {
    dqx::alloc::FailAfter(1);
    IIR_NOrder_BW_LH lh(3);
    dqx::alloc::FailAfter(0);
    EXPECT_EQ(lh.sectionCount, 0);
    EXPECT_EQ(lh.Process(1234), 1234);

    // The band-pass has two section arrays, and the counts 1 and 2 cover a failure of either. Both
    // pointers must end up null with a count of 0, so that no half-built cascade runs.
    for (unsigned failing : {1u, 2u}) {
        dqx::alloc::FailAfter(failing);
        IIR_NOrder_BW_BP bp(2);
        dqx::alloc::FailAfter(0);
        EXPECT_EQ(bp.sectionCount, 0) << failing;
        EXPECT_EQ(bp.lowSections, nullptr);
        EXPECT_EQ(bp.highSections, nullptr);
        bp.setBPF(100.0f, 1000.0f, 44100.0f);
        EXPECT_EQ(bp.Process(-4321), -4321);
    }
}

TEST(IIRCascades, SectionsRunInOrderLowHalfFirst) {
    const float fs = 44100.0f;
    IIR_NOrder_BW_BP bp(3);
    bp.setBPF(120.0f, 1200.0f, fs);  // lower edge first
    ASSERT_EQ(bp.sectionCount, 3);
    IIR_1st lows[3], highs[3];
    for (int i = 0; i < 3; ++i) {
        lows[i].setLPF_BW(1200.0f, fs);
        highs[i].setHPF_BW(120.0f, fs);
        // Only b0 is compared here; the sample loop below covers the other coefficients through
        // the output.
        EXPECT_EQ(bp.lowSections[i].b0, lows[i].b0);
        EXPECT_EQ(bp.highSections[i].b0, highs[i].b0);
    }
    IIR_NOrder_BW_LH lh(2);
    lh.setHPF(300.0f, fs);
    IIR_1st h[2];
    for (IIR_1st &s : h) s.setHPF_BW(300.0f, fs);

    uint32_t seed = 99;
    for (int n = 0; n < 2000; ++n) {
        seed = seed * 1664525u + 1013904223u;
        // The shift leaves 0 to 2^25 - 1, so x runs from -2^24 to 2^24 - 1. The fixed seed repeats
        // the same sequence in each run.
        const int32_t x = static_cast<int32_t>(seed >> 7) - (1 << 24);
        int32_t ref = x;
        // Each section rounds its output, so another order can differ in the last bits; exact
        // equality pins the low-pass half first.
        for (IIR_1st &s : lows) ref = s.Process(ref);
        for (IIR_1st &s : highs) ref = s.Process(ref);
        ASSERT_EQ(bp.Process(x), ref) << n;
        ASSERT_EQ(lh.Process(x), h[1].Process(h[0].Process(x))) << n;
    }
    bp.Mute();
    lh.Mute();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bp.lowSections[i].z1 | bp.highSections[i].z1, 0);
    EXPECT_EQ(lh.sections[0].z1 | lh.sections[1].z1, 0);
}

TEST(IIRCascades, SlopeAddsUpPerSection) {
    const float fs = 44100.0f;
    IIR_NOrder_BW_LH lp(3);
    lp.setLPF(1000.0f, fs);
    EXPECT_NEAR(GainDb([&](int32_t x) { return lp.Process(x); }, 1000.0, fs), -9.03, 0.1);
    IIR_NOrder_BW_BP bp(1);
    bp.setBPF(200.0f, 5000.0f, fs);
    // 1000 Hz is a factor of 5 from both edges, and each half costs about 10 * log10(1 + 1/25) =
    // 0.17 dB.
    EXPECT_NEAR(GainDb([&](int32_t x) { return bp.Process(x); }, 1000.0, fs), -0.3, 0.3);
}

}  // namespace
