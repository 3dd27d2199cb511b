// The bass enhancer's delayed-bass mode at every instruction-set level
// against the scalar level, whose loops take one frame at a time: mono and
// stereo, call lengths that are not multiples of the vector width, loud input
// and a large bass factor so that the added bass wraps.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "modules/bass_clarity/DrelmBass.h"
#include "support/SimdLevels.h"

namespace {

std::vector<int32_t> RunStream(unsigned channels, float factor) {
    DrelmBass bass;
    bass.SetChannels(channels);
    bass.SetProcessMode(1);
    bass.SetBassFactor(factor);
    bass.SetEnable(true);
    std::vector<int32_t> out;
    uint32_t state = 7;
    for (int call : {1008, 3, 1, 4, 5, 1023, 1024, 2000, 7, 4096, 61}) {
        std::vector<int32_t> block(static_cast<size_t>(call) * channels);
        for (auto &v : block) {
            state = state * 1664525u + 1013904223u;
            const int32_t r = static_cast<int32_t>(state);
            v = (state >> 30) == 0 ? (r < 0 ? INT32_MIN : INT32_MAX) : r >> 3;
        }
        bass.Process(block.data(), call);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

TEST(OptimisedDrelmBass, DelayedBassMatchesTheScalarLevel) {
    for (unsigned channels : {1u, 2u}) {
        for (float factor : {0.6f, 100.0f}) {
            dqx::cpu::Level previous = dqx::cpu::SetLimit(dqx::cpu::Level::Scalar);
            const std::vector<int32_t> want = RunStream(channels, factor);
            dqx::cpu::SetLimit(previous);
            dqx::test::ForEachLevel([&](dqx::cpu::Level) {
                const std::vector<int32_t> got = RunStream(channels, factor);
                ASSERT_EQ(got.size(), want.size());
                for (size_t i = 0; i < want.size(); ++i)
                    ASSERT_EQ(got[i], want[i]) << channels << " channels, factor " << factor << ", sample " << i;
            });
        }
    }
}

}  // namespace
