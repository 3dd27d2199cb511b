// The convolution modules' fixed numbers: the block both the convolver and
// headphone surround work in, and the bounds on a kernel. The block size sets
// the delay and the start-up silence callers see; the bounds are what the
// controlling application's kernels are checked against.
#pragma once

#include <cstdint>

namespace tuning::convolution {

// Segment size of every engine and the frames the FIFOs hand them at a time;
// each engine transforms twice as many points.
constexpr int kBlockFrames = 4096;
static_assert((kBlockFrames & (kBlockFrames - 1)) == 0, "the engines take power-of-two segments");

// The shortest kernel taken from a file or an array, in frames.
constexpr int kMinKernelFrames = 16;
// The longest kernel taken from a file or a stream, in frames per channel
// (2^24: about 349 s at 48000 Hz, 87 s at 192000 Hz).
constexpr int kMaxKernelFrames = 1 << 24;
// A kernel file is first read in this many frames; the buffer then doubles.
constexpr int kFirstReadFrames = 65536;
static_assert(kFirstReadFrames <= kMaxKernelFrames);

// Cross-channel amounts up to this leave the mix off.
constexpr float kCrossChannelOnAbove = 0.0001f;

// Headphone surround has built-in sets for these two rates only.
constexpr uint32_t kSurroundRateLow = 44100;
constexpr uint32_t kSurroundRateHigh = 48000;

}  // namespace tuning::convolution
