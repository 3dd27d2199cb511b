// The baseline vector forms of the first-order cascades (private to
// IIR_1st.cpp and IIR_1stForms.cpp), written over the four-lane types of
// buffers/Q24Lanes.h (NEON, SSE2). The AVX2 forms are in IIR_1stWide.h and
// IIR_1st.cpp.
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

// The three-band split of 1, 3 and 3 + 3 sections per side in five vectors
// of lanes[j] (left a, right a, left b, right b):
//   0  low-pass, band stage 0      (both fed by the input)
//   1  band stages 1, 2            (fed by vector 0's high half and 1's low one)
//   2  high-pass stage 0, band 3   (the input, and vector 1's high half)
//   3  high-pass stage 1, band 4   (vector 2)
//   4  high-pass stage 2, band 5   (vector 3)
// With equalFeeds the first two vectors' sections have b0 == b1.
void RunBandSplit(IIR_1st *const (&lanes)[5][4], bool equalFeeds, const int32_t *src, int32_t *low, int32_t *high,
                  int32_t *band, uint32_t frames);

}  // namespace first_order::baseline
#endif
