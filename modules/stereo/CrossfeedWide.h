// The crossfeed's AVX2 step, for its own block loop and for the loop that runs
// it together with the band limits. Internal to the library.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"
#include "modules/stereo/Crossfeed.h"
#include "platform/Cpu.h"

#if DQX_X86
#include <immintrin.h>

#define DQX_XF_INLINE inline __attribute__((always_inline))

namespace crossfeed_avx2 {

// The wide form splits each frame's work in two. The terms fed by the input
// alone are taken four frames at a time in vectors, and leave per filter and
// frame the 64-bit word
//     c = u * 2^32 + 2^31,    u = the input terms' 32-bit sum;
// the recursions then only take
//     y' = (y * (b * 2^8) + c) >> 32        (products and sums modulo 2^64)
// which is Add(Mul(b, y), u), sign-extended: the rounding 2^23 and the sum with
// u * 2^24 leave bits 24 to 55 of b * y + 2^23 + u * 2^24 as they are, and those
// bits, moved up by 8, are the top half of the word. One multiply, one add and
// one shift per frame on each filter's path, with the vector work beside it.
// A step leaves each frame's sums Add(hl, lr), Add(hr, ll); the output gain
// is the caller's.
struct Run {
    __m256i vLo, vHi, v1, round, half;
    uint64_t bLo, bHi;
    int32_t aLo, aHi, a1;
    int64_t ll, lr, hl, hr;
    // The frame before the next four, in the top 64 bits.
    __m256i last;
    int32_t pl, pr;
    alignas(32) uint64_t w[16];  // four frames' words: low L, low R, high L, high R

    DQX_TARGET_AVX2 explicit Run(const Crossfeed &f)
        : vLo(_mm256_set1_epi64x(f.a0Lo)),
          vHi(_mm256_set1_epi64x(f.a0Hi)),
          v1(_mm256_set1_epi64x(f.a1Hi)),
          round(_mm256_set1_epi64x(q24::kRound)),
          half(_mm256_set1_epi64x(0x80000000u)),
          bLo(static_cast<uint64_t>(static_cast<int64_t>(f.b1Lo) * 256)),
          bHi(static_cast<uint64_t>(static_cast<int64_t>(f.b1Hi) * 256)),
          aLo(f.a0Lo),
          aHi(f.a0Hi),
          a1(f.a1Hi),
          ll(f.lowLeft),
          lr(f.lowRight),
          hl(f.highLeft),
          hr(f.highRight),
          last(_mm256_set_epi32(f.prevRight, f.prevLeft, 0, 0, 0, 0, 0, 0)),
          pl(f.prevLeft),
          pr(f.prevRight) {}

    void Store(Crossfeed &f) const {
        f.prevLeft = pl;
        f.prevRight = pr;
        f.lowLeft = static_cast<int32_t>(ll);
        f.lowRight = static_cast<int32_t>(lr);
        f.highLeft = static_cast<int32_t>(hl);
        f.highRight = static_cast<int32_t>(hr);
    }

    static DQX_XF_INLINE void Recur(int64_t &y, uint64_t b, uint64_t c) {
        y = static_cast<int64_t>(static_cast<uint64_t>(y) * b + c) >> 32;
    }

    // ((p + 2^23) << 8) keeps the product's bits 24..55 in the top half.
    DQX_TARGET_AVX2 DQX_XF_INLINE __m256i Top(__m256i p) const {
        return _mm256_slli_epi64(_mm256_add_epi64(p, round), 8);
    }
    DQX_TARGET_AVX2 DQX_XF_INLINE __m256i Word(__m256i p) const { return _mm256_blend_epi32(Top(p), half, 0x55); }
    DQX_TARGET_AVX2 DQX_XF_INLINE __m256i Word(__m256i p, __m256i q) const {
        return _mm256_add_epi64(Word(p), _mm256_blend_epi32(Top(q), _mm256_setzero_si256(), 0x55));
    }

    // The words of the four frames from in. The frame before them is the one
    // the last Words took (or the state's); a One since then must not come
    // between.
    DQX_TARGET_AVX2 DQX_XF_INLINE void Words(const int32_t *in) {
        // The even 32-bit lanes are the left samples, the odd ones (moved
        // down) the right; _mm256_mul_epi32 reads the low half of each lane.
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        const __m256i prev = _mm256_alignr_epi8(x, _mm256_permute2x128_si256(last, x, 0x21), 8);
        last = x;
        const __m256i xr = _mm256_srli_epi64(x, 32), prevr = _mm256_srli_epi64(prev, 32);
        _mm256_store_si256(reinterpret_cast<__m256i *>(w), Word(_mm256_mul_epi32(vLo, x)));
        _mm256_store_si256(reinterpret_cast<__m256i *>(w + 4), Word(_mm256_mul_epi32(vLo, xr)));
        _mm256_store_si256(reinterpret_cast<__m256i *>(w + 8),
                           Word(_mm256_mul_epi32(vHi, x), _mm256_mul_epi32(v1, prev)));
        _mm256_store_si256(reinterpret_cast<__m256i *>(w + 12),
                           Word(_mm256_mul_epi32(vHi, xr), _mm256_mul_epi32(v1, prevr)));
        // The words stay in memory: each recursion step takes its word as an
        // operand of its add, where taking the lanes out of the vectors would
        // cost a shuffle apiece.
        __asm__("" : "+m"(w));
    }

    // The recursions on frame k of the last Words; its sums into sums[0], sums[1].
    DQX_XF_INLINE void Step(int k, int32_t *sums) {
        Recur(ll, bLo, w[k]);
        Recur(lr, bLo, w[4 + k]);
        Recur(hl, bHi, w[8 + k]);
        Recur(hr, bHi, w[12 + k]);
        sums[0] = q24::Add(static_cast<int32_t>(hl), static_cast<int32_t>(lr));
        sums[1] = q24::Add(static_cast<int32_t>(hr), static_cast<int32_t>(ll));
    }

    // Four frames from in: sums[2k], sums[2k + 1] are frame k's.
    DQX_TARGET_AVX2 DQX_XF_INLINE void Four(const int32_t *in, int32_t (&sums)[8]) {
        Words(in);
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) Step(k, sums + 2 * k);
    }

    // After a run of Four: the frame before the next one from the last four.
    DQX_TARGET_AVX2 void TakePrevious() {
        pl = _mm256_extract_epi32(last, 6);
        pr = _mm256_extract_epi32(last, 7);
    }

    // One frame on its own, after TakePrevious if a Four came before; its
    // sums into sums[0], sums[1].
    DQX_XF_INLINE void One(int32_t L, int32_t R, int32_t *sums) {
        const auto word = [](int32_t u) {
            return (static_cast<uint64_t>(static_cast<uint32_t>(u)) << 32) + 0x80000000u;
        };
        Recur(ll, bLo, word(q24::Mul(aLo, L)));
        Recur(lr, bLo, word(q24::Mul(aLo, R)));
        Recur(hl, bHi, word(q24::Add(q24::Mul(aHi, L), q24::Mul(a1, pl))));
        Recur(hr, bHi, word(q24::Add(q24::Mul(aHi, R), q24::Mul(a1, pr))));
        pl = L;
        pr = R;
        sums[0] = q24::Add(static_cast<int32_t>(hl), static_cast<int32_t>(lr));
        sums[1] = q24::Add(static_cast<int32_t>(hr), static_cast<int32_t>(ll));
    }
};

// The crossfeed's block loop on this step, the output gain over runs of
// frames (Crossfeed.cpp).
void RunFrames(Crossfeed &f, int *buffer, int frames);

}  // namespace crossfeed_avx2
#endif
