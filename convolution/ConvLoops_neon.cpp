// NEON forms of the convolution loops, for ARMv7 NEON and AArch64 alike.
// Products and sums are separate vmulq/vaddq/vsubq in the scalar order, never
// vmla or vfma, so each lane rounds exactly as the scalar statement does.
#include "convolution/ConvLoops.h"

#if DQX_CONV_LOOPS_NEON

#include <arm_neon.h>

namespace convloops::neon {

// vld2q_f32 separates eight floats by even and odd position, so val[0] holds this channel's four
// samples.
void GatherStride2(const float *src, float *dst, size_t n) {
    size_t i = 0;
    // The pair loads read the other channel's samples too but never store them.
    // The odd channel's last pair ends one float past its last sample, so the
    // last block always goes one by one.
    for (; i + kSampleBlock < n; i += kSampleBlock)
        for (size_t j = 0; j < kSampleBlock; j += 4) vst1q_f32(dst + i + j, vld2q_f32(src + 2 * (i + j)).val[0]);
    // With n = 4096 the vector loop stops at i = 4064 and the last 32 samples are copied here.
    for (; i < n; ++i) dst[i] = src[2 * i];
}

// The bound is inclusive because each load covers only bins that are also stored. 4097 bins make
// 128 blocks and leave one bin for the tail loop.
void SplitComplex(const float *spectrum, float *re, float *im, size_t bins) {
    size_t k = 0;
    for (; k + kSampleBlock <= bins; k += kSampleBlock)
        for (size_t j = 0; j < kSampleBlock; j += 4) {
            float32x4x2_t z = vld2q_f32(spectrum + 2 * (k + j));
            vst1q_f32(re + k + j, z.val[0]);
            vst1q_f32(im + k + j, z.val[1]);
        }
    for (; k < bins; ++k) {
        re[k] = spectrum[2 * k];
        im[k] = spectrum[2 * k + 1];
    }
}

// Inverse of SplitComplex. spectrum must not overlap re or im, since it is written while later
// bins are still to be read.
void MergeComplex(const float *re, const float *im, float *spectrum, size_t bins) {
    size_t k = 0;
    for (; k + kSampleBlock <= bins; k += kSampleBlock)
        for (size_t j = 0; j < kSampleBlock; j += 4) {
            float32x4x2_t z;
            z.val[0] = vld1q_f32(re + k + j);
            z.val[1] = vld1q_f32(im + k + j);
            vst2q_f32(spectrum + 2 * (k + j), z);
        }
    for (; k < bins; ++k) {
        spectrum[2 * k] = re[k];
        spectrum[2 * k + 1] = im[k];
    }
}

// Each step of eight bins is two vectors. For x = 1 + 2i and h = 3 + 4i the accumulators gain 3 -
// 8 = -5 and 4 + 6 = 10.
void ComplexMac(float *accRe, float *accIm, const float *xRe, const float *xIm, const float *hRe, const float *hIm,
                size_t bins) {
    size_t k = 0;
    for (; k + kBinBlock <= bins; k += kBinBlock)
        for (size_t j = 0; j < kBinBlock; j += 4) {
            const float32x4_t xr = vld1q_f32(xRe + k + j), xi = vld1q_f32(xIm + k + j);
            const float32x4_t hr = vld1q_f32(hRe + k + j), hi = vld1q_f32(hIm + k + j);
            // The two products are combined before the accumulator is touched; adding them to it
            // one after the other would round differently from the scalar form.
            const float32x4_t re = vsubq_f32(vmulq_f32(xr, hr), vmulq_f32(xi, hi));
            const float32x4_t im = vaddq_f32(vmulq_f32(xr, hi), vmulq_f32(xi, hr));
            vst1q_f32(accRe + k + j, vaddq_f32(vld1q_f32(accRe + k + j), re));
            vst1q_f32(accIm + k + j, vaddq_f32(vld1q_f32(accIm + k + j), im));
        }
    for (; k < bins; ++k) {
        accRe[k] += xRe[k] * hRe[k] - xIm[k] * hIm[k];
        accIm[k] += xRe[k] * hIm[k] + xIm[k] * hRe[k];
    }
}

void OverlapAdd(const float *time, const float *overlap, float *dst, size_t n) {
    size_t i = 0;
    for (; i + kSampleBlock <= n; i += kSampleBlock)
        for (size_t j = 0; j < kSampleBlock; j += 4)
            vst1q_f32(dst + i + j, vaddq_f32(vld1q_f32(time + i + j), vld1q_f32(overlap + i + j)));
    for (; i < n; ++i) dst[i] = time[i] + overlap[i];
}

void OverlapAddStride2(const float *time, const float *overlap, float *dst, size_t n) {
    size_t i = 0;
    // Whole pairs loaded and stored, the other channel's samples stored back
    // as they were (one instruction per four pairs, where lane stores take
    // four). As in the gather, the odd channel's last pair ends one float past
    // its last sample, so the last block always goes one by one.
    for (; i + kSampleBlock < n; i += kSampleBlock)
        for (size_t j = 0; j < kSampleBlock; j += 4) {
            float *d = dst + 2 * (i + j);
            float32x4x2_t pair = vld2q_f32(d);
            pair.val[0] = vaddq_f32(vld1q_f32(time + i + j), vld1q_f32(overlap + i + j));
            vst2q_f32(d, pair);
        }
    for (; i < n; ++i) dst[2 * i] = time[i] + overlap[i];
}

// Steps of 16 frames are 32 samples. With amount 0.5 the frame (0.5, 0.2) becomes (0.6, 0.45).
void CrossMix(float *frames, size_t count, float amount) {
    const float32x4_t a = vdupq_n_f32(amount);
    size_t i = 0;
    for (; i + kSampleBlock / 2 <= count; i += kSampleBlock / 2)
        for (size_t j = 0; j < kSampleBlock / 2; j += 4) {
            float32x4x2_t lr = vld2q_f32(frames + 2 * (i + j));
            // Results go to a second pair so that the right channel is mixed from the old left
            // value, not from the one just computed.
            float32x4x2_t mixed;
            mixed.val[0] = vaddq_f32(lr.val[0], vmulq_f32(a, lr.val[1]));
            mixed.val[1] = vaddq_f32(lr.val[1], vmulq_f32(a, lr.val[0]));
            vst2q_f32(frames + 2 * (i + j), mixed);
        }
    for (; i < count; ++i) {
        const float l = frames[2 * i];
        const float r = frames[2 * i + 1];
        frames[2 * i] = l + amount * r;
        frames[2 * i + 1] = r + amount * l;
    }
}

namespace {

// SumProducts keeps the sums of a chunk of bins (re and im) in registers while
// every term streams by. A chunk is one load of each factor: sixteen bins on
// AArch64 (eight sums of its 32 registers), eight on ARMv7, whose sixteen
// registers hold no more beside the factors and their products. The lanes
// are in an order of the target's choosing: the products and sums are lane by
// lane, and the store puts the bins back in order.
#if defined(__aarch64__)
constexpr int kChunkVectors = 4;
struct Chunk {
    float32x4_t v[kChunkVectors];
};
// In order, one load of four registers.
inline Chunk LoadChunk(const float *p) {
    const float32x4x4_t q = vld1q_f32_x4(p);
    return Chunk{{q.val[0], q.val[1], q.val[2], q.val[3]}};
}
inline void StoreChunk(float *spectrum, const Chunk &re, const Chunk &im) {
#pragma GCC unroll 4
    for (int v = 0; v < kChunkVectors; ++v) vst2q_f32(spectrum + 8 * v, float32x4x2_t{{re.v[v], im.v[v]}});
}
#else
constexpr int kChunkVectors = 2;
struct Chunk {
    float32x4_t v[kChunkVectors];
};
// ARMv7 loads two registers in one instruction only deinterleaved: the even
// bins, then the odd ones; four-way interleaving stores them back in order.
inline Chunk LoadChunk(const float *p) {
    const float32x4x2_t q = vld2q_f32(p);
    return Chunk{{q.val[0], q.val[1]}};
}
inline void StoreChunk(float *spectrum, const Chunk &re, const Chunk &im) {
    vst4q_f32(spectrum, float32x4x4_t{{re.v[0], im.v[0], re.v[1], im.v[1]}});
}
#endif
constexpr size_t kChunkBins = 4 * kChunkVectors;

// The sums of one chunk from bin k on, stored interleaved.
inline void SumChunk(const float *const *xRe, const float *const *xIm, const float *const *hRe,
                     const float *const *hIm, size_t terms, float *spectrum, size_t k) {
    Chunk re, im;
#pragma GCC unroll 4
    for (int v = 0; v < kChunkVectors; ++v) re.v[v] = im.v[v] = vdupq_n_f32(0.0f);
    for (size_t t = 0; t < terms; ++t) {
        const Chunk a = LoadChunk(xRe[t] + k), b = LoadChunk(xIm[t] + k);
        const Chunk c = LoadChunk(hRe[t] + k), d = LoadChunk(hIm[t] + k);
#pragma GCC unroll 4
        for (int v = 0; v < kChunkVectors; ++v) {
            re.v[v] = vaddq_f32(re.v[v], vsubq_f32(vmulq_f32(a.v[v], c.v[v]), vmulq_f32(b.v[v], d.v[v])));
            im.v[v] = vaddq_f32(im.v[v], vaddq_f32(vmulq_f32(a.v[v], d.v[v]), vmulq_f32(b.v[v], c.v[v])));
        }
    }
    StoreChunk(spectrum + 2 * k, re, im);
}

// The same for four bins.
inline void Sum4(const float *const *xRe, const float *const *xIm, const float *const *hRe, const float *const *hIm,
                 size_t terms, float *spectrum, size_t k) {
    float32x4_t re = vdupq_n_f32(0.0f), im = re;
    for (size_t t = 0; t < terms; ++t) {
        const float32x4_t a = vld1q_f32(xRe[t] + k), b = vld1q_f32(xIm[t] + k);
        const float32x4_t c = vld1q_f32(hRe[t] + k), d = vld1q_f32(hIm[t] + k);
        re = vaddq_f32(re, vsubq_f32(vmulq_f32(a, c), vmulq_f32(b, d)));
        im = vaddq_f32(im, vaddq_f32(vmulq_f32(a, d), vmulq_f32(b, c)));
    }
    vst2q_f32(spectrum + 2 * k, float32x4x2_t{{re, im}});
}

}  // namespace

void SumProducts(const float *const *xRe, const float *const *xIm, const float *const *hRe, const float *const *hIm,
                 size_t terms, float *spectrum, size_t bins) {
    size_t k = 0;
    for (; k + kChunkBins <= bins; k += kChunkBins) SumChunk(xRe, xIm, hRe, hIm, terms, spectrum, k);
    for (; k + 4 <= bins; k += 4) Sum4(xRe, xIm, hRe, hIm, terms, spectrum, k);
    scalar::SumProductsFrom(xRe, xIm, hRe, hIm, terms, spectrum, k, bins);
}

}  // namespace convloops::neon

#endif  // DQX_CONV_LOOPS_NEON
