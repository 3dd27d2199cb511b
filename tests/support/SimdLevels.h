// Runs a check once per instruction-set level this processor has, with the
// block loops capped at that level, so that every form of a loop is compared
// with the same reference. The cap is lifted again afterwards.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "platform/Cpu.h"

namespace dqx::test {

inline std::vector<dqx::cpu::Level> AvailableLevels() {
    std::vector<dqx::cpu::Level> levels{dqx::cpu::Level::Scalar, dqx::cpu::Level::Baseline};
    for (auto level : {dqx::cpu::Level::Avx2, dqx::cpu::Level::Avx512})
        if (static_cast<int>(dqx::cpu::Detected()) >= static_cast<int>(level)) levels.push_back(level);
    return levels;
}

template <class Check>
void ForEachLevel(Check check) {
    for (dqx::cpu::Level level : AvailableLevels()) {
        SCOPED_TRACE(dqx::cpu::Name(level));
        const dqx::cpu::Level previous = dqx::cpu::SetLimit(level);
        check(level);
        dqx::cpu::SetLimit(previous);
    }
}

}  // namespace dqx::test
