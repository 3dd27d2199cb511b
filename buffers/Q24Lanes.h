// The vector layer: Q24 samples in lanes, one type per instruction set, all
// with the same static interface, so that a lane-parallel recurrence is
// written once as a template over the lane type L:
//
//     using V = typename L::V;         // one register of L::kLanes int32 lanes
//     V x = L::Load(p);  L::Store(p, x);  L::Splat(c);  L::Zero();
//     L::Add(a, b)  L::Sub(a, b)       // 32-bit, wrapping (q24::Add, q24::Sub)
//     L::Mul(a, b)                     // q24::Mul lane by lane: the Q24 product
//     L::ShiftRight<k>(a)              // arithmetic shift of each lane
//     L::LoadInterleaved(p, a, b)      // a = p[0], p[2], ...; b = p[1], p[3], ...
//     L::StoreInterleaved(p, a, b)     // the inverse: 2 * kLanes values from p
//     L::AboveUnsigned(a, b)           // all ones where a > b as unsigned, else 0
//     L::Or(a, b)  L::Any(a)           // bitwise or; true if some lane is not 0
//     typename L::Sum s = L::SumZero(); s = L::AddMul(s, a, b); L::SumLanes(s)
//                                      // a running sum of L::Mul products,
//                                      // read as the wrapped 32-bit sums
//
//   Scalar  one lane, plain C++: what a target without vectors runs
//   Neon    four lanes (ARMv7 NEON with -mfpu=neon alone, and AArch64)
//   Sse2    four lanes, the x86-64 baseline
//   Avx2    eight lanes (x86, for processors with AVX2)
//
// The product is the fixed-point header's rule: the 64-bit product plus 2^23,
// shifted right by 24, low 32 bits kept. Only bits 24..55 of the rounded
// product survive, so the forms need no 64-bit arithmetic shift: NEON rounds
// and narrows in one instruction (VRSHRN), x86 shifts logically.
//
// Avx2 functions carry the AVX2 target; a template instantiated on Avx2 must
// be defined where that target is on (DQX_BEGIN_AVX2 ... DQX_END_AVX2 around
// the kernel templates in a file of their own, in an unnamed namespace), and
// be called only when dqx::cpu::Has(Level::Avx2).
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffers/FixedPoint.h"
#include "platform/Cpu.h"

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#define DQX_LANES_NEON 1
#include <arm_neon.h>
#else
#define DQX_LANES_NEON 0
#endif

#if DQX_X86
#include <emmintrin.h>
#include <immintrin.h>
#define DQX_BEGIN_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define DQX_END_AVX2 _Pragma("GCC pop_options")
#endif

namespace q24::lanes {

struct Scalar {
    using V = int32_t;
    static constexpr int kLanes = 1;
    static V Load(const int32_t *p) { return *p; }
    static void Store(int32_t *p, V v) { *p = v; }
    static V Splat(int32_t c) { return c; }
    static V Zero() { return 0; }
    static V Add(V a, V b) { return q24::Add(a, b); }
    static V Sub(V a, V b) { return q24::Sub(a, b); }
    static V Mul(V a, V b) { return q24::Mul(a, b); }
    template <int k>
    static V ShiftRight(V a) {
        return a >> k;
    }
    static void LoadInterleaved(const int32_t *p, V &a, V &b) {
        a = p[0];
        b = p[1];
    }
    static void StoreInterleaved(int32_t *p, V a, V b) {
        p[0] = a;
        p[1] = b;
    }
    static V AboveUnsigned(V a, V b) { return static_cast<uint32_t>(a) > static_cast<uint32_t>(b) ? -1 : 0; }
    using Sum = V;
    static Sum SumZero() { return 0; }
    static Sum AddMul(Sum s, V a, V b) { return Add(s, Mul(a, b)); }
    static V SumLanes(Sum s) { return s; }
    static V Or(V a, V b) { return a | b; }
    static bool Any(V a) { return a != 0; }
};

#if DQX_LANES_NEON
struct Neon {
    using V = int32x4_t;
    static constexpr int kLanes = 4;
    static V Load(const int32_t *p) { return vld1q_s32(p); }
    static void Store(int32_t *p, V v) { vst1q_s32(p, v); }
    static V Splat(int32_t c) { return vdupq_n_s32(c); }
    static V Zero() { return vdupq_n_s32(0); }
    static V Add(V a, V b) { return vaddq_s32(a, b); }
    static V Sub(V a, V b) { return vsubq_s32(a, b); }
    static V Mul(V a, V b) {
#if defined(__aarch64__)
        const int32x2_t low = vrshrn_n_s64(vmull_s32(vget_low_s32(a), vget_low_s32(b)), 24);
        return vrshrn_high_n_s64(low, vmull_high_s32(a, b), 24);
#else
        const int32x2_t low = vrshrn_n_s64(vmull_s32(vget_low_s32(a), vget_low_s32(b)), 24);
        const int32x2_t high = vrshrn_n_s64(vmull_s32(vget_high_s32(a), vget_high_s32(b)), 24);
        return vcombine_s32(low, high);
#endif
    }
    template <int k>
    static V ShiftRight(V a) {
        return vshrq_n_s32(a, k);
    }
    static void LoadInterleaved(const int32_t *p, V &a, V &b) {
        const int32x4x2_t v = vld2q_s32(p);
        a = v.val[0];
        b = v.val[1];
    }
    static void StoreInterleaved(int32_t *p, V a, V b) { vst2q_s32(p, int32x4x2_t{{a, b}}); }
    static V AboveUnsigned(V a, V b) {
        return vreinterpretq_s32_u32(vcgtq_u32(vreinterpretq_u32_s32(a), vreinterpretq_u32_s32(b)));
    }
    static V Or(V a, V b) { return vorrq_s32(a, b); }
    // 64-bit sums: the rounding shift accumulates (VRSRA), one instruction
    // per two products besides the multiply; the low halves are the sums.
    struct Sum {
        int64x2_t low, high;
    };
    static Sum SumZero() { return Sum{vdupq_n_s64(0), vdupq_n_s64(0)}; }
    static Sum AddMul(Sum s, V a, V b) {
#if defined(__aarch64__)
        const int64x2_t high = vmull_high_s32(a, b);
#else
        const int64x2_t high = vmull_s32(vget_high_s32(a), vget_high_s32(b));
#endif
        const int64x2_t low = vmull_s32(vget_low_s32(a), vget_low_s32(b));
        return Sum{vrsraq_n_s64(s.low, low, 24), vrsraq_n_s64(s.high, high, 24)};
    }
    static V SumLanes(Sum s) { return vcombine_s32(vmovn_s64(s.low), vmovn_s64(s.high)); }
    static bool Any(V a) {
#if defined(__aarch64__)
        return vmaxvq_u32(vreinterpretq_u32_s32(a)) != 0;
#else
        const int32x2_t half = vorr_s32(vget_low_s32(a), vget_high_s32(a));
        return vget_lane_u64(vreinterpret_u64_s32(half), 0) != 0;
#endif
    }
};
#endif

#if DQX_X86
struct Sse2 {
    using V = __m128i;
    static constexpr int kLanes = 4;
    static V Load(const int32_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
    static void Store(int32_t *p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
    static V Splat(int32_t c) { return _mm_set1_epi32(c); }
    static V Zero() { return _mm_setzero_si128(); }
    static V Add(V a, V b) { return _mm_add_epi32(a, b); }
    static V Sub(V a, V b) { return _mm_sub_epi32(a, b); }
    // SSE2 multiplies unsigned only: the signed product is the unsigned one
    // less 2^32 (b if a < 0, plus a if b < 0), which touches only the high half.
    static V Mul(V a, V b) {
        const __m128i high = _mm_set_epi32(-1, 0, -1, 0);
        const __m128i round = _mm_set1_epi64x(q24::kRound);
        const __m128i fix = _mm_add_epi32(_mm_and_si128(_mm_srai_epi32(a, 31), b), _mm_and_si128(_mm_srai_epi32(b, 31), a));
        __m128i even = _mm_mul_epu32(a, b);
        __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
        even = _mm_add_epi64(_mm_sub_epi64(even, _mm_slli_epi64(fix, 32)), round);
        odd = _mm_add_epi64(_mm_sub_epi64(odd, _mm_and_si128(fix, high)), round);
        return _mm_or_si128(_mm_andnot_si128(high, _mm_srli_epi64(even, 24)), _mm_and_si128(high, _mm_slli_epi64(odd, 8)));
    }
    template <int k>
    static V ShiftRight(V a) {
        return _mm_srai_epi32(a, k);
    }
    static void LoadInterleaved(const int32_t *p, V &a, V &b) {
        const __m128 lo = _mm_castsi128_ps(Load(p)), hi = _mm_castsi128_ps(Load(p + 4));
        a = _mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
        b = _mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    static void StoreInterleaved(int32_t *p, V a, V b) {
        Store(p, _mm_unpacklo_epi32(a, b));
        Store(p + 4, _mm_unpackhi_epi32(a, b));
    }
    // Unsigned order is signed order with the top bits flipped.
    static V AboveUnsigned(V a, V b) {
        const __m128i flip = _mm_set1_epi32(INT32_MIN);
        return _mm_cmpgt_epi32(_mm_xor_si128(a, flip), _mm_xor_si128(b, flip));
    }
    static V Or(V a, V b) { return _mm_or_si128(a, b); }
    using Sum = V;
    static Sum SumZero() { return Zero(); }
    static Sum AddMul(Sum s, V a, V b) { return Add(s, Mul(a, b)); }
    static V SumLanes(Sum s) { return s; }
    static bool Any(V a) { return _mm_movemask_epi8(_mm_cmpeq_epi32(a, _mm_setzero_si128())) != 0xFFFF; }
};

struct Avx2 {
    using V = __m256i;
    static constexpr int kLanes = 8;
    DQX_TARGET_AVX2 static V Load(const int32_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
    DQX_TARGET_AVX2 static void Store(int32_t *p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
    DQX_TARGET_AVX2 static V Splat(int32_t c) { return _mm256_set1_epi32(c); }
    DQX_TARGET_AVX2 static V Zero() { return _mm256_setzero_si256(); }
    DQX_TARGET_AVX2 static V Add(V a, V b) { return _mm256_add_epi32(a, b); }
    DQX_TARGET_AVX2 static V Sub(V a, V b) { return _mm256_sub_epi32(a, b); }
    DQX_TARGET_AVX2 static V Mul(V a, V b) {
        const __m256i round = _mm256_set1_epi64x(q24::kRound);
        const __m256i even = _mm256_add_epi64(_mm256_mul_epi32(a, b), round);
        const __m256i odd = _mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32)), round);
        return _mm256_blend_epi32(_mm256_srli_epi64(even, 24), _mm256_slli_epi64(odd, 8), 0xAA);
    }
    template <int k>
    DQX_TARGET_AVX2 static V ShiftRight(V a) {
        return _mm256_srai_epi32(a, k);
    }
    DQX_TARGET_AVX2 static void LoadInterleaved(const int32_t *p, V &a, V &b) {
        const __m256 lo = _mm256_castsi256_ps(Load(p)), hi = _mm256_castsi256_ps(Load(p + 8));
        // Within each 128-bit half, then the halves' 64-bit pieces in order.
        const __m256 even = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 odd = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
        a = _mm256_permute4x64_epi64(_mm256_castps_si256(even), 0xD8);
        b = _mm256_permute4x64_epi64(_mm256_castps_si256(odd), 0xD8);
    }
    DQX_TARGET_AVX2 static void StoreInterleaved(int32_t *p, V a, V b) {
        const __m256i lo = _mm256_unpacklo_epi32(a, b), hi = _mm256_unpackhi_epi32(a, b);
        Store(p, _mm256_permute2x128_si256(lo, hi, 0x20));
        Store(p + 8, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    DQX_TARGET_AVX2 static V AboveUnsigned(V a, V b) {
        const __m256i flip = _mm256_set1_epi32(INT32_MIN);
        return _mm256_cmpgt_epi32(_mm256_xor_si256(a, flip), _mm256_xor_si256(b, flip));
    }
    DQX_TARGET_AVX2 static V Or(V a, V b) { return _mm256_or_si256(a, b); }
    using Sum = V;
    DQX_TARGET_AVX2 static Sum SumZero() { return Zero(); }
    DQX_TARGET_AVX2 static Sum AddMul(Sum s, V a, V b) { return Add(s, Mul(a, b)); }
    DQX_TARGET_AVX2 static V SumLanes(Sum s) { return s; }
    DQX_TARGET_AVX2 static bool Any(V a) { return !_mm256_testz_si256(a, a); }
};
#endif

// The four-lane type of the build's baseline: NEON on ARM, SSE2 on x86, else one lane.
#if DQX_LANES_NEON
using Baseline = Neon;
#elif DQX_X86
using Baseline = Sse2;
#else
using Baseline = Scalar;
#endif

}  // namespace q24::lanes
