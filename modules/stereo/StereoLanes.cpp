// The stereo-field kernels on the build's baseline lanes (NEON on ARM, SSE2 on x86).
#include "modules/stereo/StereoLanes.h"

#include <cstddef>

#include "buffers/Q24Lanes.h"
#include "modules/stereo/Crossfeed.h"
#include "modules/stereo/DepthSurround.h"

namespace stereo_lanes::baseline {

namespace {
#include "modules/stereo/StereoLanes.inl"
using L = q24::lanes::Baseline;
}  // namespace

// The templates come in inside an unnamed namespace, so this build of them stays private to the
// translation unit and the linker cannot merge it with the AVX2 build.
uint32_t SplitFrames(const int32_t *in, int32_t *left, int32_t *right, uint32_t frames) {
    return Split<L>(in, left, right, frames);
}

uint32_t MergeFrames(const int32_t *left, const int32_t *right, int32_t *out, uint32_t frames) {
    return Merge<L>(left, right, out, frames);
}

// A true result tells the caller that the kernel ran on the block; on false it must run its own
// loop.
bool CrossfeedFrames(Crossfeed &f, int32_t *buffer, int frames) {
#if DQX_LANES_NEON || DQX_X86
    Crossfeeds<L>(f, buffer, frames);
    return true;
#else
    (void)f, (void)buffer, (void)frames;
    return false;
#endif
}

unsigned WidenFrames(int32_t *buffer, unsigned frames, int32_t midCoeff, int32_t sideCoeff) {
    return Widen<L>(buffer, frames, midCoeff, sideCoeff);
}

// Besides the lane type, the flag differs from the AVX2 wrapper, which passes true.
void DepthFrames(DepthSurround &d, int32_t *buffer, unsigned frames) { DepthBlock<L, false>(d, buffer, frames); }

}  // namespace stereo_lanes::baseline
