/*
 * Does the inner loops of a frequency-domain convolution: it pulls one channel out of interleaved
 * samples, separates spectra into real and imaginary arrays, sums complex products, and adds time
 * output to the saved overlap on the way back to the frames. The same loops exist here one element
 * at a time, in fixed-size blocks and in AVX2 vectors, and the functions in active choose one per
 * call from the processor level. The wider forms take whole groups first and finish the remainder
 * singly, keeping the scalar order of float operations so that the choice does not change the
 * rounding. The loops keep no state between calls: they work on the caller's buffers, plus stack
 * scratch in SumProducts.
 */
#include "convolution/ConvLoops.h"

#if DQX_X86
#include <immintrin.h>
#endif

// The reference must stay one element per step even at -O3, or the benchmark
// would compare vector code with vector code.
#if defined(__GNUC__) && !defined(__clang__)
#define DQX_ONE_PER_STEP __attribute__((optimize("no-tree-vectorize")))
#else
#define DQX_ONE_PER_STEP
#endif

namespace convloops {

namespace scalar {

// The last read is src[2n - 2], so src needs 2n - 1 floats, not 2n. That lets src point at the
// second channel: with n = 4 and src one past the start of the frames, the last read is float 7 of
// the 8.
DQX_ONE_PER_STEP void GatherStride2(const float *src, float *dst, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = src[2 * i];
}

DQX_ONE_PER_STEP void SplitComplex(const float *spectrum, float *re, float *im, size_t bins) {
    for (size_t k = 0; k < bins; ++k) {
        re[k] = spectrum[2 * k];
        im[k] = spectrum[2 * k + 1];
    }
}

DQX_ONE_PER_STEP void MergeComplex(const float *re, const float *im, float *spectrum, size_t bins) {
    for (size_t k = 0; k < bins; ++k) {
        spectrum[2 * k] = re[k];
        spectrum[2 * k + 1] = im[k];
    }
}

// Adds the complex product to what is already there, so the caller must clear or seed the
// accumulators. From zero, (1 + 2i)(3 + 4i) gives re = 3 - 8 = -5 and im = 4 + 6 = 10.
DQX_ONE_PER_STEP void ComplexMac(float *accRe, float *accIm, const float *xRe, const float *xIm, const float *hRe, const float *hIm,
                size_t bins) {
    for (size_t k = 0; k < bins; ++k) {
        accRe[k] += xRe[k] * hRe[k] - xIm[k] * hIm[k];
        accIm[k] += xRe[k] * hIm[k] + xIm[k] * hRe[k];
    }
}

DQX_ONE_PER_STEP void OverlapAdd(const float *time, const float *overlap, float *dst, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = time[i] + overlap[i];
}

DQX_ONE_PER_STEP void OverlapAddStride2(const float *time, const float *overlap, float *dst, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[2 * i] = time[i] + overlap[i];
}

DQX_ONE_PER_STEP void CrossMix(float *frames, size_t count, float amount) {
    for (size_t i = 0; i < count; ++i) {
        // Both samples are copied before either is written, because each output needs the other's
        // old value. With l = 1, r = 2 and amount 0.5 the results are 2 and 2.5; reading l back
        // after the first write would make the second one 3.
        const float l = frames[2 * i];
        const float r = frames[2 * i + 1];
        frames[2 * i] = l + amount * r;
        frames[2 * i + 1] = r + amount * l;
    }
}

DQX_ONE_PER_STEP void SumProducts(const float *const *xRe, const float *const *xIm, const float *const *hRe,
                                  const float *const *hIm, size_t terms, float *spectrum, size_t bins) {
    SumProductsFrom(xRe, xIm, hRe, hIm, terms, spectrum, 0, bins);
}

// Indices stay absolute: spectrum and the term arrays are passed from bin 0 and only the loop
// begins at from, so a vector form can hand over its own k unchanged. Nothing is written when from
// has reached bins.
DQX_ONE_PER_STEP void SumProductsFrom(const float *const *xRe, const float *const *xIm, const float *const *hRe,
                                      const float *const *hIm, size_t terms, float *spectrum, size_t from,
                                      size_t bins) {
    for (size_t k = from; k < bins; ++k) {
        // The sum starts at +0 rather than at the first product, as in the other forms. It matters
        // for signed zeros: a lone product of -0 ends as +0. With no terms the bins are written as
        // zeros.
        float re = 0.0f;
        float im = 0.0f;
        for (size_t t = 0; t < terms; ++t) {
            re += xRe[t][k] * hRe[t][k] - xIm[t][k] * hIm[t][k];
            im += xRe[t][k] * hIm[t][k] + xIm[t][k] * hRe[t][k];
        }
        spectrum[2 * k] = re;
        spectrum[2 * k + 1] = im;
    }
}

}  // namespace scalar

// Fixed trip counts inside each block let the compiler vectorise at -O2.
namespace blocked {

// The __restrict promise means src and dst must not overlap. Whole blocks of 32 go first, then the
// rest: n = 70 takes two blocks and leaves 6 single samples.
void GatherStride2(const float *__restrict src, float *__restrict dst, size_t n) {
    size_t i = 0;
    for (; i + kSampleBlock <= n; i += kSampleBlock)
        for (size_t j = 0; j < kSampleBlock; ++j) dst[i + j] = src[2 * (i + j)];
    for (; i < n; ++i) dst[i] = src[2 * i];
}

void SplitComplex(const float *__restrict spectrum, float *__restrict re, float *__restrict im, size_t bins) {
    size_t k = 0;
    for (; k + kSampleBlock <= bins; k += kSampleBlock)
        for (size_t j = 0; j < kSampleBlock; ++j) {
            re[k + j] = spectrum[2 * (k + j)];
            im[k + j] = spectrum[2 * (k + j) + 1];
        }
    for (; k < bins; ++k) {
        re[k] = spectrum[2 * k];
        im[k] = spectrum[2 * k + 1];
    }
}

void MergeComplex(const float *__restrict re, const float *__restrict im, float *__restrict spectrum, size_t bins) {
    size_t k = 0;
    for (; k + kSampleBlock <= bins; k += kSampleBlock)
        for (size_t j = 0; j < kSampleBlock; ++j) {
            spectrum[2 * (k + j)] = re[k + j];
            spectrum[2 * (k + j) + 1] = im[k + j];
        }
    for (; k < bins; ++k) {
        spectrum[2 * k] = re[k];
        spectrum[2 * k + 1] = im[k];
    }
}

// The accumulators must not overlap each other or the factors. The x and h arrays are only read,
// so they may be the same memory.
void ComplexMac(float *__restrict accRe, float *__restrict accIm, const float *xRe, const float *xIm,
                const float *hRe, const float *hIm, size_t bins) {
    size_t k = 0;
    for (; k + kBinBlock <= bins; k += kBinBlock)
        for (size_t j = 0; j < kBinBlock; ++j) {
            accRe[k + j] += xRe[k + j] * hRe[k + j] - xIm[k + j] * hIm[k + j];
            accIm[k + j] += xRe[k + j] * hIm[k + j] + xIm[k + j] * hRe[k + j];
        }
    for (; k < bins; ++k) {
        accRe[k] += xRe[k] * hRe[k] - xIm[k] * hIm[k];
        accIm[k] += xRe[k] * hIm[k] + xIm[k] * hRe[k];
    }
}

// Only dst is marked __restrict, so it must be separate from both inputs; writing the sum over
// time or overlap in place breaks that promise.
void OverlapAdd(const float *time, const float *overlap, float *__restrict dst, size_t n) {
    size_t i = 0;
    for (; i + kSampleBlock <= n; i += kSampleBlock)
        for (size_t j = 0; j < kSampleBlock; ++j) dst[i + j] = time[i + j] + overlap[i + j];
    for (; i < n; ++i) dst[i] = time[i] + overlap[i];
}

void OverlapAddStride2(const float *time, const float *overlap, float *__restrict dst, size_t n) {
    size_t i = 0;
    for (; i + kSampleBlock <= n; i += kSampleBlock)
        for (size_t j = 0; j < kSampleBlock; ++j) dst[2 * (i + j)] = time[i + j] + overlap[i + j];
    for (; i < n; ++i) dst[2 * i] = time[i] + overlap[i];
}

void CrossMix(float *frames, size_t count, float amount) {
    size_t i = 0;
    // The step counts frames, not floats: 16 stereo frames fill the 32 floats of one sample block.
    // With count = 40, two blocks run and 8 frames remain.
    for (; i + kSampleBlock / 2 <= count; i += kSampleBlock / 2)
        for (size_t j = 0; j < kSampleBlock / 2; ++j) {
            const float l = frames[2 * (i + j)];
            const float r = frames[2 * (i + j) + 1];
            frames[2 * (i + j)] = l + amount * r;
            frames[2 * (i + j) + 1] = r + amount * l;
        }
    for (; i < count; ++i) {
        const float l = frames[2 * i];
        const float r = frames[2 * i + 1];
        frames[2 * i] = l + amount * r;
        frames[2 * i + 1] = r + amount * l;
    }
}

// Works through the bins in chunks, adding every term to the scratch sums before moving on. Each
// bin still receives its terms in order from zero, so it rounds as the scalar loop, which finishes
// one bin before the next.
void SumProducts(const float *const *xRe, const float *const *xIm, const float *const *hRe, const float *const *hIm,
                 size_t terms, float *spectrum, size_t bins) {
    alignas(64) float re[kSumChunk];
    alignas(64) float im[kSumChunk];
    for (size_t k = 0; k < bins; k += kSumChunk) {
        // The last chunk may be short: 1025 bins run as 512, 512 and 1.
        const size_t m = bins - k < kSumChunk ? bins - k : kSumChunk;
        for (size_t j = 0; j < m; ++j) re[j] = im[j] = 0.0f;
        // The term pointers advance by k while the scratch sums start at 0 in each chunk. The
        // spectrum below advances by 2 * k, as it holds two floats per bin.
        for (size_t t = 0; t < terms; ++t) ComplexMac(re, im, xRe[t] + k, xIm[t] + k, hRe[t] + k, hIm[t] + k, m);
        MergeComplex(re, im, spectrum + 2 * k, m);
    }
}

}  // namespace blocked

#if DQX_X86
// Eight bins per step in 256-bit vectors, each product and sum a separate
// instruction in the scalar order (the build never contracts to FMA, and the
// intrinsics below are plain multiplies and adds).
namespace avx2 {

namespace {

// The even floats of a[0..8) and b[0..8) in order (odd = 0xDD: the odd ones).
template <int kSelect>
DQX_TARGET_AVX2 inline __m256 Deinterleave(__m256 a, __m256 b) {
    // a0 a2 b0 b2 | a4 a6 b4 b6, then the 64-bit pairs put in order.
    const __m256 mixed = _mm256_shuffle_ps(a, b, kSelect);
    // The shuffle works within 128-bit halves, which leaves the pairs as a, b, a, b. Selector 0xD8
    // takes pairs 0, 2, 1, 3, giving a0 a2 a4 a6 b0 b2 b4 b6.
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(mixed), 0xD8));
}

// Requires re and im on 32-byte boundaries, since the aligned loads fault otherwise; spectrum may
// lie anywhere.
DQX_TARGET_AVX2 inline void Merge(const float *re, const float *im, float *spectrum, size_t bins) {
    size_t k = 0;
    for (; k + 8 <= bins; k += 8) {
        const __m256 r = _mm256_load_ps(re + k), i = _mm256_load_ps(im + k);
        const __m256 lo = _mm256_unpacklo_ps(r, i);  // bins 0 1 | 4 5
        const __m256 hi = _mm256_unpackhi_ps(r, i);  // bins 2 3 | 6 7
        // The unpacks also stay within 128-bit halves, so 0x20 joins the two low halves into bins
        // 0 to 3 and 0x31 the two high halves into bins 4 to 7.
        _mm256_storeu_ps(spectrum + 2 * k, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(spectrum + 2 * k + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
    for (; k < bins; ++k) {
        spectrum[2 * k] = re[k];
        spectrum[2 * k + 1] = im[k];
    }
}

}  // namespace

DQX_TARGET_AVX2 void GatherStride2(const float *src, float *dst, size_t n) {
    size_t i = 0;
    // Whole pairs are loaded, the other channel's samples too, but never stored.
    // The odd channel's last pair ends one float past its last sample, so the
    // last eight samples always go one by one.
    for (; i + 8 < n; i += 8)
        _mm256_storeu_ps(dst + i, Deinterleave<0x88>(_mm256_loadu_ps(src + 2 * i), _mm256_loadu_ps(src + 2 * i + 8)));
    // Takes the remaining one to eight samples: n = 16 leaves eight, since 8 + 8 < 16 fails, and n
    // = 17 leaves one.
    for (; i < n; ++i) dst[i] = src[2 * i];
}

DQX_TARGET_AVX2 void SplitComplex(const float *spectrum, float *re, float *im, size_t bins) {
    size_t k = 0;
    // Here <= is enough, unlike in the gather: the spectrum holds 2 * bins floats, so the last
    // pair is complete and the loads end at or before its end.
    for (; k + 8 <= bins; k += 8) {
        const __m256 a = _mm256_loadu_ps(spectrum + 2 * k), b = _mm256_loadu_ps(spectrum + 2 * k + 8);
        _mm256_storeu_ps(re + k, Deinterleave<0x88>(a, b));
        _mm256_storeu_ps(im + k, Deinterleave<0xDD>(a, b));
    }
    for (; k < bins; ++k) {
        re[k] = spectrum[2 * k];
        im[k] = spectrum[2 * k + 1];
    }
}

// The blocked loop accepts re and im at any float alignment, which Merge above does not.
void MergeComplex(const float *re, const float *im, float *spectrum, size_t bins) {
    blocked::MergeComplex(re, im, spectrum, bins);
}

DQX_TARGET_AVX2 void ComplexMac(float *accRe, float *accIm, const float *xRe, const float *xIm, const float *hRe,
                                const float *hIm, size_t bins) {
    size_t k = 0;
    for (; k + 8 <= bins; k += 8) {
        const __m256 xr = _mm256_loadu_ps(xRe + k), xi = _mm256_loadu_ps(xIm + k);
        const __m256 hr = _mm256_loadu_ps(hRe + k), hi = _mm256_loadu_ps(hIm + k);
        // The difference is formed before it meets the accumulator, as in the scalar statement.
        // Adding the products one at a time would round differently: 16777216 + (1 - 1) stays
        // 16777216, but (16777216 + 1) - 1 gives 16777215.
        const __m256 re = _mm256_sub_ps(_mm256_mul_ps(xr, hr), _mm256_mul_ps(xi, hi));
        const __m256 im = _mm256_add_ps(_mm256_mul_ps(xr, hi), _mm256_mul_ps(xi, hr));
        _mm256_storeu_ps(accRe + k, _mm256_add_ps(_mm256_loadu_ps(accRe + k), re));
        _mm256_storeu_ps(accIm + k, _mm256_add_ps(_mm256_loadu_ps(accIm + k), im));
    }
    for (; k < bins; ++k) {
        accRe[k] += xRe[k] * hRe[k] - xIm[k] * hIm[k];
        accIm[k] += xRe[k] * hIm[k] + xIm[k] * hRe[k];
    }
}

void OverlapAdd(const float *time, const float *overlap, float *dst, size_t n) {
    blocked::OverlapAdd(time, overlap, dst, n);
}

DQX_TARGET_AVX2 void OverlapAddStride2(const float *time, const float *overlap, float *dst, size_t n) {
    // Masked stores, so that the other channel's samples are never written.
    // The odd channel's last store would span one float past its last sample
    // (masked, but still the range of the store), so the last eight samples
    // always go one by one.
    const __m256i even = _mm256_setr_epi32(-1, 0, -1, 0, -1, 0, -1, 0);
    size_t i = 0;
    for (; i + 8 < n; i += 8) {
        // Each sum is then doubled into neighbouring lanes so that one copy falls on an even
        // position; the mask drops the other copy, where the other channel's sample lies.
        const __m256 y = _mm256_add_ps(_mm256_loadu_ps(time + i), _mm256_loadu_ps(overlap + i));
        const __m256 lo = _mm256_unpacklo_ps(y, y);  // y0 y0 y1 y1 | y4 y4 y5 y5
        const __m256 hi = _mm256_unpackhi_ps(y, y);  // y2 y2 y3 y3 | y6 y6 y7 y7
        _mm256_maskstore_ps(dst + 2 * i, even, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_maskstore_ps(dst + 2 * i + 8, even, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
    for (; i < n; ++i) dst[2 * i] = time[i] + overlap[i];
}

void CrossMix(float *frames, size_t count, float amount) { blocked::CrossMix(frames, count, amount); }

DQX_TARGET_AVX2 void SumProducts(const float *const *xRe, const float *const *xIm, const float *const *hRe,
                                 const float *const *hIm, size_t terms, float *spectrum, size_t bins) {
    // The alignment is required, not just helpful: the clearing stores below and the loads in
    // Merge are the aligned kind.
    alignas(64) float re[kSumChunk];
    alignas(64) float im[kSumChunk];
    for (size_t k = 0; k < bins; k += kSumChunk) {
        const size_t m = bins - k < kSumChunk ? bins - k : kSumChunk;
        // Clears whole vectors even when m is not a multiple of eight. For m = 1 it clears eight
        // lanes, and it cannot pass the end of the scratch because 512 is a multiple of eight.
        for (size_t j = 0; j < m; j += 8) {
            _mm256_store_ps(re + j, _mm256_setzero_ps());
            _mm256_store_ps(im + j, _mm256_setzero_ps());
        }
        for (size_t t = 0; t < terms; ++t)
            ComplexMac(re, im, xRe[t] + k, xIm[t] + k, hRe[t] + k, hIm[t] + k, m);
        Merge(re, im, spectrum + 2 * k, m);
    }
}

}  // namespace avx2
#endif  // DQX_X86

#if DQX_CONV_LOOPS_NEON
namespace chosen = neon;
#else
namespace chosen = blocked;
#endif

namespace active {

// At the scalar level, one element per step.
#define DQX_PLAIN(call) \
    if (!dqx::cpu::Has(dqx::cpu::Level::Baseline)) return scalar::call
#if DQX_X86
// Expands to two if statements that return from the enclosing function, so it must stand directly
// in a function body, not under an unbraced if. AVX2 is asked for first; the scalar form serves
// only when the baseline level is not allowed either.
#define DQX_WIDER(call)                                                \
    if (dqx::cpu::Has(dqx::cpu::Level::Avx2)) return avx2::call;       \
    if (!dqx::cpu::Has(dqx::cpu::Level::Baseline)) return scalar::call
#else
#define DQX_WIDER(call) \
    if (!dqx::cpu::Has(dqx::cpu::Level::Baseline)) return scalar::call
#endif

void GatherStride2(const float *src, float *dst, size_t n) {
    DQX_WIDER(GatherStride2(src, dst, n));
    // Reached only when the macro above has not returned, that is, at the baseline level without
    // AVX2.
    chosen::GatherStride2(src, dst, n);
}
void SplitComplex(const float *spectrum, float *re, float *im, size_t bins) {
    DQX_WIDER(SplitComplex(spectrum, re, im, bins));
    chosen::SplitComplex(spectrum, re, im, bins);
}
void MergeComplex(const float *re, const float *im, float *spectrum, size_t bins) {
    // The plain macro skips the AVX2 question because the avx2 form of this loop only forwards to
    // the blocked one, which is what chosen means on x86. OverlapAdd and CrossMix below are the
    // same; a real AVX2 body for one of them would need DQX_WIDER here to be used.
    DQX_PLAIN(MergeComplex(re, im, spectrum, bins));
    chosen::MergeComplex(re, im, spectrum, bins);
}
void ComplexMac(float *accRe, float *accIm, const float *xRe, const float *xIm, const float *hRe, const float *hIm,
                size_t bins) {
    DQX_WIDER(ComplexMac(accRe, accIm, xRe, xIm, hRe, hIm, bins));
    chosen::ComplexMac(accRe, accIm, xRe, xIm, hRe, hIm, bins);
}
void OverlapAdd(const float *time, const float *overlap, float *dst, size_t n) {
    DQX_PLAIN(OverlapAdd(time, overlap, dst, n));
    chosen::OverlapAdd(time, overlap, dst, n);
}
void OverlapAddStride2(const float *time, const float *overlap, float *dst, size_t n) {
    DQX_WIDER(OverlapAddStride2(time, overlap, dst, n));
    chosen::OverlapAddStride2(time, overlap, dst, n);
}
void CrossMix(float *frames, size_t count, float amount) {
    DQX_PLAIN(CrossMix(frames, count, amount));
    chosen::CrossMix(frames, count, amount);
}

void SumProducts(const float *const *xRe, const float *const *xIm, const float *const *hRe, const float *const *hIm,
                 size_t terms, float *spectrum, size_t bins) {
    // The level is checked once for the whole sum: the chosen form calls helpers of its own kind
    // for each chunk, not the functions in active.
    DQX_WIDER(SumProducts(xRe, xIm, hRe, hIm, terms, spectrum, bins));
    chosen::SumProducts(xRe, xIm, hRe, hIm, terms, spectrum, bins);
}

#undef DQX_WIDER
#undef DQX_PLAIN

}  // namespace active

}  // namespace convloops
