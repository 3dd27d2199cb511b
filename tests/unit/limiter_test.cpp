#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "modules/eq_gain/SoftwareLimiter.h"

namespace {

// The gain is updated from the first call on, although the output stays zero until the 256th. By
// then it is about 0.998, so the 1000 put in first comes out as roughly 998.
TEST(SoftwareLimiter, DelaysBy255AndSettlesJustBelowUnity) {
    SoftwareLimiter l;
    for (int n = 0; n < 255; ++n) EXPECT_EQ(l.Process(1000 + n), 0) << n;
    EXPECT_EQ(l.appliedGain, 16743704);  // fixed point of smoothing and release at target 1.0
    EXPECT_NE(l.Process(5), 0);          // the first input comes out now

    // One call takes the gain 3355 below 16777216, about a tenth of the 33512 it loses in the end,
    // so this pins the speed of the approach as well as its end point.
    SoftwareLimiter fresh;
    fresh.Process(0);
    EXPECT_EQ(fresh.appliedGain, 16773861);
}

TEST(SoftwareLimiter, NoOutputAboveTheGate) {
    for (float gate : {1.0f, 0.5f, 0.1f}) {
        SoftwareLimiter l;
        l.SetGate(gate);
        uint32_t seed = 12345;
        int32_t worst = 0;
        for (int n = 0; n < 20000; ++n) {
            seed = seed * 1664525u + 1013904223u;
            // loud noise with isolated spikes well above full scale
            int32_t x = static_cast<int32_t>(seed >> 8) - (1 << 23);
            // 997 is odd, so successive spikes alternate in sign. Each is 7 times full scale, and
            // 21 times after the factor 3 below: 352321536, which still fits an int32_t.
            if (n % 997 == 0) x = (n & 1) ? 0x7000000 : -0x7000000;
            int32_t y = l.Process(x * 3);
            worst = std::max(worst, std::abs(y));
        }
        EXPECT_LE(worst, l.gateLevel) << gate;
    }
}

// A peak counts on the call that brings it in and on the 255 after it. With a delay of 255 the
// peak itself leaves on the last of those calls, so limiting covers it until it is out.
TEST(SoftwareLimiter, LimitingWindowIs256Calls) {
    SoftwareLimiter l;
    l.Process(16777216);  // full scale is above the default gate
    EXPECT_TRUE(l.limiting);
    for (int n = 1; n < 256; ++n) l.Process(100);
    EXPECT_TRUE(l.limiting);  // 256 calls, the peak's included
    l.Process(100);
    EXPECT_FALSE(l.limiting);
}

TEST(SoftwareLimiter, GateValuesAndReset) {
    SoftwareLimiter l;
    // The default gate is one below unity, so a sample of exactly 1 << 24 starts limiting by
    // default but not after SetGate(1.0f).
    EXPECT_EQ(l.gateLevel, 16777215);
    l.SetGate(0.5f);
    EXPECT_EQ(l.gateLevel, 8388608);
    l.SetGate(1.0f);
    EXPECT_EQ(l.gateLevel, 16777216);
    l.SetGate(-0.3f);
    EXPECT_EQ(l.gateLevel, 0);
    for (int n = 0; n < 300; ++n) EXPECT_EQ(l.Process(n % 2 ? 5000 : 0), 0);  // gate 0 silences, never divides by 0
    l.SetGate(1.0f);
    l.ResetLimiter();
    EXPECT_EQ(l.appliedGain, 16777216);
    EXPECT_FALSE(l.limiting);
    EXPECT_EQ(l.gateLevel, 16777216);
    // This is the 301st call, on which the 5000 put in at n = 45 would be due. Zero is expected
    // because the reset starts the delay afresh.
    EXPECT_EQ(l.Process(999), 0);
}

}  // namespace
