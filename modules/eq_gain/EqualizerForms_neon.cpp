// The equalizer's recurrence on NEON pairs (ARMv7 NEON and AArch64).
#include <cstring>

#include "modules/eq_gain/EqualizerForms.h"

#if DQX_LANES_NEON
void eqforms::RunChunkNeon(Lanes &s, int lanes, int channels, int32_t *chunk, int count) {
    // The state the plain form starts from, should the chunk go out of range.
    const size_t bytes = static_cast<size_t>(lanes + 1) * sizeof(int64_t);  // whole pairs
    int64_t saved[5][kLaneSlots];
    int64_t *const state[5] = {s.p1, s.p2, s.y1, s.y2, s.y3};
    for (int i = 0; i < 5; ++i) memcpy(saved[i], state[i], bytes);
    if (RunChunk<q24::lanes::PairNeonSticky, kNeonPass>(s, lanes, channels, chunk, count)) return;
    for (int i = 0; i < 5; ++i) memcpy(state[i], saved[i], bytes);
    RunChunkPlain(s, lanes, channels, chunk, count);
}
#endif
