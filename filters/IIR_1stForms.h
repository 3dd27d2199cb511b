// The baseline vector forms of the first-order cascades (private to
// IIR_1st.cpp and IIR_1stForms.cpp), written over the four-lane types of
// buffers/Q24Lanes.h (NEON, SSE2). The AVX2 forms are in IIR_1stWide.h.
//
// A vector holds two sections of each side, lanes (left a, right a, left b,
// right b). Sections in series become a wavefront: a section of stage s works
// on frame t - s at step t, on what its feeding section gave at step t - 1.
// At the ends of a block the sections whose frame lies outside it keep their
// memory, so a block leaves every section where the per-sample cascade does.
#pragma once

#include <cstdint>

#include "buffers/Q24Lanes.h"
#include "filters/IIR_1st.h"

// Whether the build has a four-lane type for these forms.
#define DQX_FIRST_ORDER_LANES (DQX_LANES_NEON || DQX_X86)

#if DQX_FIRST_ORDER_LANES
namespace first_order::baseline {

// The wavefront takes cascades of up to this many sections.
constexpr int32_t kLongestChain = 8;

// count (2 to kLongestChain) sections of each side in series, as
// RunStereoChain.
void RunChain(IIR_1st *const *left, IIR_1st *const *right, int32_t count, const int32_t *src, int32_t *dst,
              uint32_t frames);

// The three-band split of 1, 3 and 3 + 3 sections per side: low[s] the
// low-pass, high[s] the high-pass stages, band[s] the band-pass ones (its
// low-pass stages first), s = 0 left and 1 right.
void RunBandSplit(IIR_1st *const (&low)[2], IIR_1st *const (&high)[2][3], IIR_1st *const (&band)[2][6],
                  const int32_t *src, int32_t *lowOut, int32_t *highOut, int32_t *bandOut, uint32_t frames);

}  // namespace first_order::baseline
#endif
