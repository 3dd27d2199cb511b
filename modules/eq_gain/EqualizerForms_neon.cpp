// The equalizer's recurrence on NEON: pairs on ARMv7, quads on AArch64.
#include <cstring>

#include "modules/eq_gain/EqualizerForms.h"

#if DQX_LANES_NEON
namespace {
#if defined(__aarch64__)
using NeonUnit = q24::lanes::QuadNeon;
#else
using NeonUnit = q24::lanes::PairNeonSticky;
#endif
}  // namespace

void eqforms::RunChunkNeon(Lanes &s, int lanes, int channels, int32_t *chunk, int count) {
    // The state the plain form starts from, should the chunk go out of range.
    const size_t bytes = static_cast<size_t>((lanes + 3) & ~3) * sizeof(int64_t);  // whole units
    int64_t saved[5][kLaneSlots];
    int64_t *const state[5] = {s.p1, s.p2, s.y1, s.y2, s.y3};
    for (int i = 0; i < 5; ++i) memcpy(saved[i], state[i], bytes);
    if (RunChunk<NeonUnit, kNeonPass>(s, lanes, channels, chunk, count)) return;
    for (int i = 0; i < 5; ++i) memcpy(state[i], saved[i], bytes);
    RunChunkPlain(s, lanes, channels, chunk, count);
}
#endif
