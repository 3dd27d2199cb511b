// The differential surround's block forms against a delay line written out
// here: the left channel passes, the right one comes the delay's samples late.
#include <cstdint>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "modules/stereo/DiffSurround.h"
#include "support/SimdLevels.h"

namespace {

// Delays shorter than the vector width, of a few blocks, and longer than a
// block; block lengths around the vector width.
TEST(OptimisedDiffSurround, BlockFormsMatchTheDelayLine) {
    dqx::test::ForEachLevel([](dqx::cpu::Level) {
        for (float ms : {0.0f, 0.1f, 5.0f, 100.0f}) {
            DiffSurround d;
            d.SetDelayTime(ms);
            d.SetEnable(true);
            std::deque<int32_t> line(d.DelaySamples(), 0);
            uint32_t state = 5;
            for (unsigned frames : {1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 1024u, 333u, 4096u}) {
                std::vector<int32_t> got(2 * static_cast<size_t>(frames));
                for (auto &v : got) {
                    state = state * 1664525u + 1013904223u;
                    v = static_cast<int32_t>(state);
                }
                std::vector<int32_t> want = got;
                d.Process(got.data(), frames);
                for (unsigned n = 0; n < frames; ++n) {
                    line.push_back(want[2 * n + 1]);
                    want[2 * n + 1] = line.front();
                    line.pop_front();
                }
                ASSERT_EQ(got, want) << ms << " ms, block of " << frames;
            }
        }
    });
}

}  // namespace
