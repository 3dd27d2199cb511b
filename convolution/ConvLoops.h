// The per-block loops of the convolution engine and the convolver, with a
// NEON form on ARM and the portable loops elsewhere. Every form gives the
// same floats as the scalar statements in the comments, operation for
// operation in the same order (no fused multiply-add). ARMv7 NEON flushes
// subnormals to zero; the float stage runs under DenormalGuard, which makes
// the scalar unit flush the same way, so the forms agree there too.
#pragma once

#include <cstddef>

#include "platform/Cpu.h"

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#define DQX_CONV_LOOPS_NEON 1
#else
#define DQX_CONV_LOOPS_NEON 0
#endif

namespace convloops {

// Samples per vector step of the gather, scatter and overlap-add loops, and
// bins per step of the multiply-accumulate; remainders run one by one.
constexpr size_t kSampleBlock = 32;
constexpr size_t kBinBlock = 8;

#define DQX_CONV_LOOP_FORM(ns)                                                                     \
    namespace ns {                                                                                 \
    /* dst[i] = src[2i], i < n (src points at the channel's first sample) */                       \
    void GatherStride2(const float *src, float *dst, size_t n);                                    \
    /* re[k] = spectrum[2k], im[k] = spectrum[2k + 1], k < bins */                                 \
    void SplitComplex(const float *spectrum, float *re, float *im, size_t bins);                   \
    /* spectrum[2k] = re[k], spectrum[2k + 1] = im[k], k < bins */                                 \
    void MergeComplex(const float *re, const float *im, float *spectrum, size_t bins);             \
    /* accRe[k] += xRe[k] * hRe[k] - xIm[k] * hIm[k];                                              \
       accIm[k] += xRe[k] * hIm[k] + xIm[k] * hRe[k], k < bins */                                  \
    void ComplexMac(float *accRe, float *accIm, const float *xRe, const float *xIm, const float *hRe, \
                    const float *hIm, size_t bins);                                                \
    /* dst[i] = time[i] + overlap[i], i < n */                                                     \
    void OverlapAdd(const float *time, const float *overlap, float *dst, size_t n);                \
    /* dst[2i] = time[i] + overlap[i], i < n; dst[2i + 1] keeps its value (NEON stores it back) */ \
    void OverlapAddStride2(const float *time, const float *overlap, float *dst, size_t n);         \
    /* l = f[2i], r = f[2i + 1]: f[2i] = l + a * r, f[2i + 1] = r + a * l, i < frames */          \
    void CrossMix(float *frames, size_t count, float amount);                                      \
    }

// scalar: one element per step, never vectorised (the reference);
// blocked: fixed-size blocks that the compiler vectorises, then a scalar tail;
// neon: intrinsics in the same blocks;
// avx2 (x86, for processors that have it): 256-bit intrinsics for the loops of
// the stereo block path (gather, split, multiply-accumulate, interleaved
// overlap-add), the blocked loops for the rest.
DQX_CONV_LOOP_FORM(scalar)
DQX_CONV_LOOP_FORM(blocked)
#if DQX_CONV_LOOPS_NEON
DQX_CONV_LOOP_FORM(neon)
#endif
#if DQX_X86
DQX_CONV_LOOP_FORM(avx2)
#endif
// The form for this process: NEON where there is one; on x86 the AVX2 form
// where dqx::cpu allows it (checked once per call), the blocked loops otherwise.
DQX_CONV_LOOP_FORM(active)

#undef DQX_CONV_LOOP_FORM

// Bins per pass over the terms of SumProducts: the partial sums of one pass
// (re and im) stay in the first-level cache while every term streams by.
constexpr size_t kSumChunk = 512;

// The sum of `terms` complex products, bin by bin, in the order of the terms,
// written interleaved:
//   re = 0, im = 0; for t < terms:
//     re += xRe[t][k] * hRe[t][k] - xIm[t][k] * hIm[t][k];
//     im += xRe[t][k] * hIm[t][k] + xIm[t][k] * hRe[t][k];
//   spectrum[2k] = re, spectrum[2k + 1] = im, k < bins
// (each term the ComplexMac statement on an accumulator that starts at 0).
#define DQX_CONV_SUM_FORM(ns)                                                                            \
    namespace ns {                                                                                       \
    void SumProducts(const float *const *xRe, const float *const *xIm, const float *const *hRe,          \
                     const float *const *hIm, size_t terms, float *spectrum, size_t bins);               \
    }

// scalar and blocked as above; avx2 (x86 only, for processors that have it);
// active picks the widest this process may use, once per call.
DQX_CONV_SUM_FORM(scalar)
namespace scalar {
// The same for the bins from `from` up to `bins` alone (the vector forms' tails).
void SumProductsFrom(const float *const *xRe, const float *const *xIm, const float *const *hRe,
                     const float *const *hIm, size_t terms, float *spectrum, size_t from, size_t bins);
}  // namespace scalar
DQX_CONV_SUM_FORM(blocked)
#if DQX_X86
DQX_CONV_SUM_FORM(avx2)
#endif
#if DQX_CONV_LOOPS_NEON
DQX_CONV_SUM_FORM(neon)
#endif
DQX_CONV_SUM_FORM(active)

#undef DQX_CONV_SUM_FORM

}  // namespace convloops
