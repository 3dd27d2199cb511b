// The stereo-field modules' lane kernels, internal to the library. Each is a
// template over the lane types of buffers/Q24Lanes.h (StereoLanes.inl),
// compiled for the build's baseline (StereoLanes.cpp: NEON on ARM, SSE2 on
// x86) and for AVX2 (StereoLanes_avx2.cpp, x86 only, to be called when the
// processor has it). The modules' own files hold the plain per-frame loops
// these reproduce bit for bit, and choose the form per block.
#pragma once

#include <cstdint>

#include "platform/Cpu.h"

class Crossfeed;
class DepthSurround;

namespace stereo_lanes {

#define DQX_STEREO_LANES_FORM(ns)                                                                        \
    namespace ns {                                                                                       \
    /* Interleaved frames to a left and a right array, and back; each returns the frames done (a */      \
    /* whole number of registers), the rest being the caller's. */                                       \
    uint32_t SplitFrames(const int32_t *in, int32_t *left, int32_t *right, uint32_t frames);             \
    uint32_t MergeFrames(const int32_t *left, const int32_t *right, int32_t *out, uint32_t frames);      \
    /* The depth surround's block loop (DepthSurround::Process), for both lines present and the */     \
    /* side shelf's coefficients holding still. */                                                       \
    void DepthFrames(DepthSurround &d, int32_t *buffer, unsigned frames);                                \
    /* The widening matrix on interleaved frames; returns the frames done. */                          \
    unsigned WidenFrames(int32_t *buffer, unsigned frames, int32_t midCoeff, int32_t sideCoeff);        \
    }

DQX_STEREO_LANES_FORM(baseline)

namespace baseline {
// The crossfeed's block loop where the baseline has four lanes (false, the
// frames untouched, where it has one).
bool CrossfeedFrames(Crossfeed &f, int32_t *buffer, int frames);
}  // namespace baseline
#if DQX_X86
DQX_STEREO_LANES_FORM(avx2)
#endif

#undef DQX_STEREO_LANES_FORM

}  // namespace stereo_lanes
