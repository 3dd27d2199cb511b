/*
 * Checks how a cap on the instruction-set level changes what Active and Has report, how
 * ForEachLevel walks the levels, and how level names convert to and from text. The cap outlives
 * the call that sets it, so tests that set one keep the value SetLimit returns and put it back at
 * the end. A cap left behind would affect whatever runs later in the same process.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/Cpu.h"
#include "support/SimdLevels.h"

using dqx::cpu::Level;

TEST(CpuLevels, CapNarrowsAndLiftRestoresTheDetectedLevel) {
    const Level detected = dqx::cpu::Detected();
    EXPECT_TRUE(dqx::cpu::Has(Level::Baseline));
    const Level previous = dqx::cpu::SetLimit(Level::Baseline);
    EXPECT_EQ(dqx::cpu::Active(), Level::Baseline);
    EXPECT_FALSE(dqx::cpu::Has(Level::Avx2));
    dqx::cpu::SetLimit(Level::Avx512);
    // A cap above the detected level does not raise it; Active stays at what was detected.
    EXPECT_EQ(dqx::cpu::Active(), detected);
    dqx::cpu::SetLimit(previous);
}

TEST(CpuLevels, EachAvailableLevelIsVisitedOnceAndTheCapIsLiftedAfter) {
    std::vector<Level> seen;
    dqx::test::ForEachLevel([&](Level level) {
        EXPECT_EQ(dqx::cpu::Active(), level);
        seen.push_back(level);
    });
    EXPECT_EQ(seen, dqx::test::AvailableLevels());
    EXPECT_EQ(dqx::cpu::Active(), dqx::cpu::Detected());
#if !DQX_X86
    EXPECT_EQ(seen, (std::vector<Level>{Level::Scalar, Level::Baseline}));
#endif
}

TEST(CpuLevels, ScalarCapTakesEveryVectorFormAway) {
    const Level previous = dqx::cpu::SetLimit(Level::Scalar);
    EXPECT_EQ(dqx::cpu::Active(), Level::Scalar);
    EXPECT_FALSE(dqx::cpu::Has(Level::Baseline));
    dqx::cpu::SetLimit(previous);
    EXPECT_TRUE(dqx::cpu::Has(Level::Baseline));
}

TEST(CpuLevels, EnvironmentNamesParseAndOthersAreRefused) {
    const std::pair<const char *, Level> named[] = {
        {"scalar", Level::Scalar}, {"baseline", Level::Baseline}, {"avx2", Level::Avx2}, {"avx512", Level::Avx512}};
    for (const auto &[text, level] : named) {
        Level parsed = Level::Avx512;
        EXPECT_TRUE(dqx::cpu::Parse(text, &parsed)) << text;
        EXPECT_EQ(parsed, level) << text;
        EXPECT_STREQ(dqx::cpu::Name(level), text);
    }
    // Matching is exact: a capital letter, a trailing space or a mere prefix of avx2 is refused.
    for (const char *text : {"", "Scalar", "sse2 ", "avx", "none"}) {
        Level parsed = Level::Avx2;
        EXPECT_FALSE(dqx::cpu::Parse(text, &parsed)) << text;
        EXPECT_EQ(parsed, Level::Avx2) << "left as it was";
    }
}
