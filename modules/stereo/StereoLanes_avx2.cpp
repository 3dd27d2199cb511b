// The stereo-field kernels on eight AVX2 lanes (x86 only).
#include "modules/stereo/StereoLanes.h"

#if DQX_X86

#include <cstddef>

#include "buffers/Q24Lanes.h"
#include "modules/stereo/Crossfeed.h"
#include "modules/stereo/DepthSurround.h"

// Opened after the includes, so the functions those headers define stay outside the region, while
// the kernel templates included below fall inside it.
DQX_BEGIN_AVX2
namespace stereo_lanes::avx2 {

namespace {
#include "modules/stereo/StereoLanes.inl"
using L = q24::lanes::Avx2;
}  // namespace

// Nothing here tests the processor: the caller must have checked Has(Level::Avx2) first.
uint32_t SplitFrames(const int32_t *in, int32_t *left, int32_t *right, uint32_t frames) {
    return Split<L>(in, left, right, frames);
}

uint32_t MergeFrames(const int32_t *left, const int32_t *right, int32_t *out, uint32_t frames) {
    return Merge<L>(left, right, out, frames);
}

// Frames from the returned count onwards are still unwidened.
unsigned WidenFrames(int32_t *buffer, unsigned frames, int32_t midCoeff, int32_t sideCoeff) {
    return Widen<L>(buffer, frames, midCoeff, sideCoeff);
}

void DepthFrames(DepthSurround &d, int32_t *buffer, unsigned frames) { DepthBlock<L, true>(d, buffer, frames); }

}  // namespace stereo_lanes::avx2
DQX_END_AVX2

#endif
