// The AVX2 wavefront of first-order sections in series, for the band split in
// IIR_1st.cpp and for loops that feed a cascade from work of their own (the
// crossfeed with its band limits). Internal to the library.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"
#include "filters/IIR_1st.h"
#include "platform/Cpu.h"

#if DQX_X86
#include <immintrin.h>

#define DQX_SECTIONS_INLINE inline __attribute__((always_inline))

// Four sections (a side and a stage each) as the 64-bit lanes of a vector. A
// lane's Q24 product is the signed product of the low halves, rounded and
// shifted down; only the low 32 bits of a lane are ever read, so the shift may
// be a logical one and the sums 64-bit ones.
//
// Sections in series become a wavefront: a lane of stage s works on frame
// t - s at step t, taking the output its feeding lane gave at step t - 1. At
// the ends of the block the lanes whose frame lies outside it keep their
// memory, so a block leaves every section exactly where the per-sample
// cascade leaves it.
namespace first_order_avx2 {

struct Lanes {
    __m256i b0, b1, pole, z1, lag;
};

// Sections of the four lanes (null for an unused lane) and their lags.
DQX_TARGET_AVX2 inline Lanes LoadLanes(IIR_1st *const (&s)[4], const int64_t (&lag)[4]) {
    alignas(32) int64_t b0[4], b1[4], pole[4], z1[4];
    for (int i = 0; i < 4; ++i) {
        b0[i] = s[i] ? s[i]->b0 : 0;
        b1[i] = s[i] ? s[i]->b1 : 0;
        pole[i] = s[i] ? s[i]->poleCoeff : 0;
        z1[i] = s[i] ? s[i]->z1 : 0;
    }
    Lanes l;
    l.b0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(b0));
    l.b1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(b1));
    l.pole = _mm256_load_si256(reinterpret_cast<const __m256i *>(pole));
    l.z1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(z1));
    l.lag = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lag));
    return l;
}

DQX_TARGET_AVX2 inline void StoreLanes(const Lanes &l, IIR_1st *const (&s)[4]) {
    alignas(32) int64_t z1[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(z1), l.z1);
    for (int i = 0; i < 4; ++i)
        if (s[i]) s[i]->z1 = static_cast<int32_t>(z1[i]);
}

DQX_TARGET_AVX2 DQX_SECTIONS_INLINE __m256i Mul(__m256i a, __m256i b) {
    return _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(a, b), _mm256_set1_epi64x(q24::kRound)), 24);
}

// One step of four sections on x; a masked step moves only the memory of the
// lanes whose frame t - lag lies in [0, frames).
template <bool kMasked, bool kEqualFeeds = false>
DQX_TARGET_AVX2 DQX_SECTIONS_INLINE __m256i Step(Lanes &l, __m256i x, __m256i t, __m256i frames) {
    const __m256i feed = Mul(l.b0, x);
    const __m256i y = _mm256_add_epi64(l.z1, feed);
    const __m256i z = _mm256_add_epi64(Mul(l.pole, y), kEqualFeeds ? feed : Mul(l.b1, x));
    if (kMasked) {
        const __m256i d = _mm256_sub_epi64(t, l.lag);
        const __m256i before = _mm256_cmpgt_epi64(_mm256_setzero_si256(), d);
        const __m256i on = _mm256_andnot_si256(before, _mm256_cmpgt_epi64(frames, d));
        l.z1 = _mm256_blendv_epi8(l.z1, z, on);
    } else {
        l.z1 = z;
    }
    return y;
}

// A frame's left and right sample in the low halves of lanes {0, 1} and {2, 3}.
DQX_TARGET_AVX2 DQX_SECTIONS_INLINE __m256i LoadFrame(const int32_t *frame) {
    int64_t pair;
    __builtin_memcpy(&pair, frame, sizeof pair);
    return _mm256_shuffle_epi32(_mm256_set1_epi64x(pair), 0x50);
}

// The low halves of the two lanes of v into a frame.
DQX_TARGET_AVX2 DQX_SECTIONS_INLINE void StoreFrame(int32_t *frame, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(frame), _mm_shuffle_epi32(v, 0x08));
}

// kCount sections in series: vector j holds stages j (low lanes) and j + V
// (V vectors), so that each vector is fed by the one before in the same lanes
// and only the first one's upper half comes from elsewhere (the last vector's
// lower half): one 128-bit permute per V steps on any path.
template <int kCount>
struct Chain {
    static constexpr int kVectors = (kCount + 1) / 2;
    static constexpr int kLast = kCount - 1;
    // Where the last stage sits: vector and half.
    static constexpr int kOutVector = kLast < kVectors ? kLast : kLast - kVectors;
    static constexpr bool kOutHigh = kLast >= kVectors;
    Lanes v[kVectors];
    __m256i y[kVectors];
    IIR_1st *sections[kVectors][4];

    // Section s of each side from left[s] and right[s], the wavefront empty.
    DQX_TARGET_AVX2 void Load(IIR_1st *const *left, IIR_1st *const *right) {
        for (int j = 0; j < kVectors; ++j) {
            const int a = j, b = j + kVectors;
            IIR_1st *const s[4] = {left[a], right[a], b < kCount ? left[b] : nullptr,
                                   b < kCount ? right[b] : nullptr};
            const int64_t lag[4] = {a, a, b, b};
            for (int i = 0; i < 4; ++i) sections[j][i] = s[i];
            v[j] = LoadLanes(s, lag);
            y[j] = _mm256_setzero_si256();
        }
    }

    DQX_TARGET_AVX2 void Store() const {
        for (int j = 0; j < kVectors; ++j) StoreLanes(v[j], sections[j]);
    }

    // Step t with x, frame t's left and right sample in the low halves of
    // lanes 0 and 1 (the upper half is not read unless kCount is 1). Bit j of
    // kEqual says that vector j's sections all have equal feeds (b0 == b1).
    template <bool kMasked, unsigned kEqual = 0>
    DQX_TARGET_AVX2 DQX_SECTIONS_INLINE void Advance(__m256i x, uint64_t t, __m256i frameCount) {
        __m256i in[kVectors];
        // A single section leaves the upper half unused: it takes the input too.
        in[0] = kCount == 1 ? x : _mm256_permute2x128_si256(y[kVectors - 1], x, 0x02);
#pragma GCC unroll 4
        for (int j = 1; j < kVectors; ++j) in[j] = y[j - 1];
        const __m256i tv = _mm256_set1_epi64x(static_cast<int64_t>(t));
#pragma GCC unroll 4
        for (int j = 0; j < kVectors; ++j)
            y[j] = (kEqual >> j) & 1 ? Step<kMasked, true>(v[j], in[j], tv, frameCount)
                                     : Step<kMasked>(v[j], in[j], tv, frameCount);
    }

    // The last stage's output of the latest step: frame t - kLast, in the low
    // halves of its two lanes.
    DQX_TARGET_AVX2 DQX_SECTIONS_INLINE __m128i Out() const {
        const __m256i out = y[kOutVector];
        return kOutHigh ? _mm256_extracti128_si256(out, 1) : _mm256_castsi256_si128(out);
    }
};

}  // namespace first_order_avx2
#endif
