// The stereo-field kernels on the build's baseline lanes (NEON on ARM, SSE2 on x86).
#include "modules/stereo/StereoLanes.h"

#include <cstddef>

#include "buffers/Q24Lanes.h"

namespace stereo_lanes::baseline {

namespace {
#include "modules/stereo/StereoLanes.inl"
using L = q24::lanes::Baseline;
}  // namespace

uint32_t SplitFrames(const int32_t *in, int32_t *left, int32_t *right, uint32_t frames) {
    return Split<L>(in, left, right, frames);
}

uint32_t MergeFrames(const int32_t *left, const int32_t *right, int32_t *out, uint32_t frames) {
    return Merge<L>(left, right, out, frames);
}

}  // namespace stereo_lanes::baseline
