/*
 * Checks that a settable limit lowers the active CPU level without ever raising it past the
 * detected one, and that visiting the levels leaves no limit behind.
 */
#include <gtest/gtest.h>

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
    EXPECT_EQ(dqx::cpu::Active(), detected);
    // The limit outlives the test body, so it is put back; the non-fatal checks above let this
    // line run even after a failure.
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
    EXPECT_EQ(seen.size(), 1u);
#endif
}
