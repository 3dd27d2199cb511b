// The cross builds are what they claim to be: a toolchain that lost its
// flags would still pass every other test, on the portable loops.
#include <gtest/gtest.h>

#include "buffers/SampleConvertForms.h"
#include "convolution/ConvLoops.h"

#if defined(__arm__) || defined(__aarch64__)
TEST(Target, ArmBuildsRunTheNeonLoops) {
    EXPECT_EQ(DQX_HAVE_NEON, 1);
    EXPECT_EQ(DQX_CONV_LOOPS_NEON, 1);
}
#endif

#if defined(__arm__)
TEST(Target, Armv7IsThirtyTwoBitHardFloat) {
    EXPECT_EQ(sizeof(void *), 4u);
#if !defined(__ARM_PCS_VFP)
    ADD_FAILURE() << "soft-float calling convention";
#endif
#if !defined(__ARM_ARCH_7A__)
    ADD_FAILURE() << "not built for ARMv7-A";
#endif
}
#endif

#if defined(__aarch64__)
TEST(Target, Aarch64IsSixtyFourBit) { EXPECT_EQ(sizeof(void *), 8u); }
#endif

TEST(Target, FusedMultiplyAddIsOff) {
    // a * b = 1 + 2^-11 + 2^-24 exactly, which rounds to 1 + 2^-11 alone; a
    // fused multiply-add would keep the 2^-24.
    volatile float a = 1.0f + 0x1p-12f, b = 1.0f + 0x1p-12f, c = -1.0f;
    const float r = a * b + c;
    EXPECT_EQ(r, 0x1p-11f) << "a * b + c was fused";
}
