// The playback gain's vector forms (private to PlaybackGain.cpp and
// PlaybackGainForms.cpp), written once over the lane types of
// buffers/Q24Lanes.h (PlaybackGainKernels.inl) and compiled for the baseline
// lane type (NEON, SSE2) and, on x86, for AVX2.
//
// Analysis: the two weighting filters over interleaved stereo frames, each
// output's square added to sum[0] (left) or sum[1] (right). The feed-forward
// terms of a chunk of frames come in vectors, the lanes holding left and right
// samples as they lie in memory; the recursion then has one product per
// sample on its path, the older output's product lying off it:
//
//     u[n] = Mul(b0, x[n]) + Mul(b1, x[n-1]) + Mul(b2, x[n-2])       (vectors)
//     y[n] = (u[n] + Mul(negA2, y[n-2])) + Mul(negA1, y[n-1])          (scalar)
//
// which is the section's sum, the 32-bit sums wrapping in any order. Neither
// filter may be ramping its coefficients.
//
// Ramps: the gains of both channels applied to interleaved stereo frames. From
// the second frame on, a gain within [-maxGain, maxGain] plus a constant step,
// clamped into the same range, is the clamp of the first one plus k steps (the
// ramp moves one way only and stays at the limit it reaches), so the gains of
// many frames come at once from that closed form. Returns false, touching
// nothing, where maxGain is negative or the closed form leaves 32 bits; the
// caller then runs the rule.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"
#include "filters/FixedBiquad.h"
#include "platform/Cpu.h"

namespace playback_gain {

namespace baseline {
void AnalyseStereo(const int32_t *frames, unsigned count, FixedBiquad &left, FixedBiquad &right, uint64_t sum[2]);
bool ApplyRamps(int32_t *frames, unsigned count, dqx::q24 gain[2], const int64_t delta[2], dqx::q24 maxGain);
}  // namespace baseline

#if DQX_X86
namespace avx2 {  // only where dqx::cpu::Has(Level::Avx2)
void AnalyseStereo(const int32_t *frames, unsigned count, FixedBiquad &left, FixedBiquad &right, uint64_t sum[2]);
bool ApplyRamps(int32_t *frames, unsigned count, dqx::q24 gain[2], const int64_t delta[2], dqx::q24 maxGain);
}  // namespace avx2
#endif

}  // namespace playback_gain
