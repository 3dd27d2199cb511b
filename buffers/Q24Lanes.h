// The vector layer: Q24 samples in lanes, one type per instruction set, all
// with the same static interface, so that a lane-parallel recurrence is
// written once as a template over the lane type L:
//
//     using V = typename L::V;         // one register of L::kLanes int32 lanes
//     V x = L::Load(p);  L::Store(p, x);  L::Splat(c);  L::Zero();
//     L::Add(a, b)  L::Sub(a, b)       // 32-bit, wrapping (q24::Add, q24::Sub)
//     L::Mul(a, b)                     // q24::Mul lane by lane: the Q24 product
//     L::MulGain(a, L::Gain(g))        // the same for gains inside (-1, 1) (IsGain)
//     L::MulGainLane<i>(a, gains)      // Neon: MulGain by lane i of a register of held gains
//     L::ShiftRight<k>(a)              // arithmetic shift of each lane
//     L::LoadPairs(p, even, odd)       // 2 * kLanes values, deinterleaved (p[0], p[2], ...; p[1], p[3], ...)
//     L::StorePairs(p, even, odd)      // the same, interleaved back
//     L::ShiftIn(prev, a)              // a moved up one lane, prev's last lane entering lane 0
//     L::Last(a)                       // the last lane
//     L::Reverse(a)                    // the lanes in reverse order
//
// Interleaved stereo frames thus come apart into a register of left samples
// and one of right samples, one frame per lane, and ShiftIn gives each lane
// its frame's predecessor (the previous register's last lane for lane 0).
//     L::Min(a, b)  L::Max(a, b)       // signed, lane by lane
//
// The four-lane types (Neon, Sse2) also hold a stereo frame in a pair of
// lanes, lanes 0-1 being the low half and 2-3 the high one:
//
//     L::LoadPair(p)                   // (p[0], p[1], p[0], p[1])
//     L::StorePair<h>(p, v)            // half h of v into p[0], p[1]
//     L::Join<ha, hb>(a, b)            // half ha of a, then half hb of b
//     L::Transpose(rows)               // rows[0..kLanes-1], a square of lanes, in place
//     V sum = L::LoadTransposed(at, v) // v[f] lane c = at[c][f] for c, f < kLanes (kLanes
//                                      // pointers); sum lane f = the wrapped sum over c
//     L::StoreTransposed(at, v, x)     // at[c][f] = lane c of v[f] + x[f], wrapped; then
//                                      // x and every at[c] moved on by kLanes
//     L::StepColumns(v, step)          // v[f] = step(v[f]) for f = 0, 1, ... kLanes - 1, on
//                                      // the v of LoadTransposed (which a type may hold packed)
//     L::AboveUnsigned(a, b)           // all ones where a > b as unsigned, else 0
//     L::Or(a, b)  L::Any(a)           // bitwise or; true if some lane is not 0
//     typename L::Sum s = L::SumZero(); s = L::AddMul(s, a, b); L::SumLanes(s)
//                                      // a running sum of L::Mul products,
//                                      // read as the wrapped 32-bit sums
//
//   Scalar  one lane, plain C++: what a target without vectors runs
//   Neon    four lanes (ARMv7 NEON with -mfpu=neon alone, and AArch64)
//   NeonHalf  two lanes of the same, in a 64-bit register
//   Sse2    four lanes, the x86-64 baseline
//   Avx2    eight lanes (x86, for processors with AVX2)
//   Avx512  sixteen lanes in 64-bit words (x86, with AVX-512): the lane-parallel
//           operations and the transposed rows only, for the reverb's combs
//
// The product is the fixed-point header's rule: the 64-bit product plus 2^23,
// shifted right by 24, low 32 bits kept. Only bits 24..55 of the rounded
// product survive, so the forms need no 64-bit arithmetic shift: NEON rounds
// and narrows in one instruction (VRSHRN), x86 shifts logically.
//
// A filter's gain in a register is mostly a fraction: for |g| < 1 NEON takes
// the product in one rounding doubling multiply of the high halves (VQRDMULH)
// with the gain held as g * 2^7, since (2 a g 2^7 + 2^31) >> 32 is the Q24
// rule, and no such product saturates. The other types hold g as it is.
//
// Avx2 functions carry the AVX2 target (Avx512's the AVX-512 one, with
// DQX_BEGIN_AVX512 ... DQX_END_AVX512 and Level::Avx512 likewise); a template instantiated on Avx2 must
// be defined where that target is on (DQX_BEGIN_AVX2 ... DQX_END_AVX2 around
// the kernel templates in a file of their own, in an unnamed namespace), and
// be called only when dqx::cpu::Has(Level::Avx2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "buffers/FixedPoint.h"
#include "platform/Cpu.h"

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#define DQX_LANES_NEON 1
#include <arm_neon.h>
#else
#define DQX_LANES_NEON 0
#endif

#if DQX_X86
// GCC 12's AVX-512 headers initialise their undefined vectors from themselves,
// which its uninitialised-use check reports once the intrinsics are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <emmintrin.h>
#include <immintrin.h>
#pragma GCC diagnostic pop
// Clang ignores the GCC pragmas; its own gives every function in between the target.
#if defined(__clang__)
#define DQX_BEGIN_AVX2 \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,fma\"))), apply_to = function)")
#define DQX_END_AVX2 _Pragma("clang attribute pop")
#define DQX_BEGIN_AVX512 \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,fma,avx512f,avx512dq,avx512bw,avx512vl\"))), apply_to = function)")
#define DQX_END_AVX512 _Pragma("clang attribute pop")
#else
#define DQX_BEGIN_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define DQX_END_AVX2 _Pragma("GCC pop_options")
#define DQX_BEGIN_AVX512 \
    _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma,avx512f,avx512dq,avx512bw,avx512vl\")")
#define DQX_END_AVX512 _Pragma("GCC pop_options")
#endif
#endif

namespace q24::lanes {

// Whether g is a gain L::Gain takes: strictly inside (-1, 1).
constexpr bool IsGain(int32_t g) { return g > -q24::kOne && g < q24::kOne; }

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
    static V Gain(V g) { return g; }
    static V MulGain(V a, V gain) { return q24::Mul(a, gain); }
    template <int k>
    static V ShiftRight(V a) {
        return a >> k;
    }
    static void LoadPairs(const int32_t *p, V &even, V &odd) {
        even = p[0];
        odd = p[1];
    }
    static void StorePairs(int32_t *p, V even, V odd) {
        p[0] = even;
        p[1] = odd;
    }
    static V ShiftIn(V prev, V) { return prev; }
    static int32_t Last(V a) { return a; }
    static V Reverse(V a) { return a; }
    static V Min(V a, V b) { return a < b ? a : b; }
    static V Max(V a, V b) { return a > b ? a : b; }
    static void Transpose(V *) {}
    static V LoadTransposed(int32_t *const *at, V *v) { return v[0] = *at[0]; }
    static void StoreTransposed(int32_t **at, const V *v, const int32_t *&x) { *at[0]++ = Add(v[0], *x++); }
    template <class Step>
    static void StepColumns(V *v, Step step) {
        v[0] = step(v[0]);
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
    static V Gain(V g) { return vshlq_n_s32(g, 7); }
    static V MulGain(V a, V gain) { return vqrdmulhq_s32(a, gain); }
    // MulGain(a, Splat(lane i of gains)), by the lane itself.
    template <int i>
    static V MulGainLane(V a, V gains) {
#if defined(__aarch64__)
        return vqrdmulhq_laneq_s32(a, gains, i);
#else
        return vqrdmulhq_lane_s32(a, i < 2 ? vget_low_s32(gains) : vget_high_s32(gains), i & 1);
#endif
    }
    template <int k>
    static V ShiftRight(V a) {
        return vshrq_n_s32(a, k);
    }
    static void LoadPairs(const int32_t *p, V &even, V &odd) {
        const int32x4x2_t v = vld2q_s32(p);
        even = v.val[0];
        odd = v.val[1];
    }
    static void StorePairs(int32_t *p, V even, V odd) { vst2q_s32(p, int32x4x2_t{{even, odd}}); }
    static V ShiftIn(V prev, V a) { return vextq_s32(prev, a, 3); }
    static int32_t Last(V a) { return vgetq_lane_s32(a, 3); }
    static V Reverse(V a) {
        const int32x4_t r = vrev64q_s32(a);
        return vextq_s32(r, r, 2);
    }
    static V Min(V a, V b) { return vminq_s32(a, b); }
    static V Max(V a, V b) { return vmaxq_s32(a, b); }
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
    // Two rounds of interleaving: rows 0 and 2 with 1 and 3, then the halves.
    static void Transpose(V *r) {
        const int32x4x2_t a = vzipq_s32(r[0], r[2]), b = vzipq_s32(r[1], r[3]);
        const int32x4x2_t low = vzipq_s32(a.val[0], b.val[0]), high = vzipq_s32(a.val[1], b.val[1]);
        r[0] = low.val[0];
        r[1] = low.val[1];
        r[2] = high.val[0];
        r[3] = high.val[1];
    }
#if defined(__aarch64__)
    // One structure load per row into its lane of four registers, the sums by
    // pairwise adds; the store the same way back, each frame's x loaded into
    // every lane, the pointers stepped by the stores. Against four loads, two
    // transposes and four stores, the reverb's combs take 13 instructions per
    // stereo frame fewer on aarch64 (the reverb's run 75 -> 62). In fixed
    // registers: GCC passes the four as one structure through the stack.
    __attribute__((always_inline)) static V LoadTransposed(int32_t **at, V *v) {
        register V t0 __asm__("v28"), t1 __asm__("v29"), t2 __asm__("v30"), t3 __asm__("v31");
        __asm__("ld4 {v28.s-v31.s}[0], [%4]\n\t"
                "ld4 {v28.s-v31.s}[1], [%5]\n\t"
                "ld4 {v28.s-v31.s}[2], [%6]\n\t"
                "ld4 {v28.s-v31.s}[3], [%7]"
                : "=w"(t0), "=w"(t1), "=w"(t2), "=w"(t3), "+r"(at[0]), "+r"(at[1]), "+r"(at[2]), "+r"(at[3])
                :
                : "memory");
        v[0] = t0;
        v[1] = t1;
        v[2] = t2;
        v[3] = t3;
        return vpaddq_s32(vpaddq_s32(t0, t1), vpaddq_s32(t2, t3));
    }
    __attribute__((always_inline)) static void StoreTransposed(int32_t **at, const V *v, const int32_t *&x) {
        __asm__("ld1r {v28.4s}, [%4], #4\n\t"
                "ld1r {v29.4s}, [%4], #4\n\t"
                "ld1r {v30.4s}, [%4], #4\n\t"
                "ld1r {v31.4s}, [%4], #4\n\t"
                "add v28.4s, v28.4s, %5.4s\n\t"
                "add v29.4s, v29.4s, %6.4s\n\t"
                "add v30.4s, v30.4s, %7.4s\n\t"
                "add v31.4s, v31.4s, %8.4s\n\t"
                "st4 {v28.s-v31.s}[0], [%0], #16\n\t"
                "st4 {v28.s-v31.s}[1], [%1], #16\n\t"
                "st4 {v28.s-v31.s}[2], [%2], #16\n\t"
                "st4 {v28.s-v31.s}[3], [%3], #16"
                : "+r"(at[0]), "+r"(at[1]), "+r"(at[2]), "+r"(at[3]), "+r"(x)
                : "w"(v[0]), "w"(v[1]), "w"(v[2]), "w"(v[3])
                : "v28", "v29", "v30", "v31", "memory");
    }
#else
    // The same on ARMv7 (VLD4 and VST4 of one lane, VLD1 to all lanes), the
    // sums by pairwise adds of halves: the reverb alone 123 -> 116
    // instructions per stereo frame.
    __attribute__((always_inline)) static V LoadTransposed(int32_t **at, V *v) {
        register V t0 __asm__("q12"), t1 __asm__("q13"), t2 __asm__("q14"), t3 __asm__("q15");
        __asm__("vld4.32 {d24[0], d26[0], d28[0], d30[0]}, [%4]\n\t"
                "vld4.32 {d24[1], d26[1], d28[1], d30[1]}, [%5]\n\t"
                "vld4.32 {d25[0], d27[0], d29[0], d31[0]}, [%6]\n\t"
                "vld4.32 {d25[1], d27[1], d29[1], d31[1]}, [%7]"
                : "=w"(t0), "=w"(t1), "=w"(t2), "=w"(t3), "+r"(at[0]), "+r"(at[1]), "+r"(at[2]), "+r"(at[3])
                :
                : "memory");
        v[0] = t0;
        v[1] = t1;
        v[2] = t2;
        v[3] = t3;
        const auto pair = [](V a, V b) {
            const int32x2_t sa = vpadd_s32(vget_low_s32(a), vget_high_s32(a));
            return vpadd_s32(sa, vpadd_s32(vget_low_s32(b), vget_high_s32(b)));
        };
        return vcombine_s32(pair(t0, t1), pair(t2, t3));
    }
    __attribute__((always_inline)) static void StoreTransposed(int32_t **at, const V *v, const int32_t *&x) {
        __asm__("vld1.32 {d24[], d25[]}, [%4]!\n\t"
                "vld1.32 {d26[], d27[]}, [%4]!\n\t"
                "vld1.32 {d28[], d29[]}, [%4]!\n\t"
                "vld1.32 {d30[], d31[]}, [%4]!\n\t"
                "vadd.i32 q12, q12, %q5\n\t"
                "vadd.i32 q13, q13, %q6\n\t"
                "vadd.i32 q14, q14, %q7\n\t"
                "vadd.i32 q15, q15, %q8\n\t"
                "vst4.32 {d24[0], d26[0], d28[0], d30[0]}, [%0]!\n\t"
                "vst4.32 {d24[1], d26[1], d28[1], d30[1]}, [%1]!\n\t"
                "vst4.32 {d25[0], d27[0], d29[0], d31[0]}, [%2]!\n\t"
                "vst4.32 {d25[1], d27[1], d29[1], d31[1]}, [%3]!"
                : "+r"(at[0]), "+r"(at[1]), "+r"(at[2]), "+r"(at[3]), "+r"(x)
                : "w"(v[0]), "w"(v[1]), "w"(v[2]), "w"(v[3])
                : "d24", "d25", "d26", "d27", "d28", "d29", "d30", "d31", "memory");
    }
#endif
    template <class Step>
    __attribute__((always_inline)) static void StepColumns(V *v, Step step) {
#pragma GCC unroll 8
        for (int f = 0; f < kLanes; ++f) v[f] = step(v[f]);
    }
    static V LoadPair(const int32_t *p) {
        const int32x2_t pair = vld1_s32(p);
        return vcombine_s32(pair, pair);
    }
    template <int h>
    static void StorePair(int32_t *p, V v) {
        vst1_s32(p, h ? vget_high_s32(v) : vget_low_s32(v));
    }
    template <int ha, int hb>
    static V Join(V a, V b) {
#if defined(__aarch64__)
        // The mixed joins in one instruction (an extract, an insert), where
        // GCC's form of the halves takes two: the clarity's three-band split
        // 40 -> 38 instructions per stereo frame.
        if constexpr (ha == 1 && hb == 0) return vextq_s32(a, b, 2);
        if constexpr (ha == 0 && hb == 1)
            return vreinterpretq_s32_s64(vcopyq_laneq_s64(vreinterpretq_s64_s32(b), 0, vreinterpretq_s64_s32(a), 0));
#endif
        return vcombine_s32(ha ? vget_high_s32(a) : vget_low_s32(a), hb ? vget_high_s32(b) : vget_low_s32(b));
    }
};
#endif

#if DQX_LANES_NEON
// Two lanes (the two channels of a frame) in a 64-bit NEON register.
struct NeonHalf {
    using V = int32x2_t;
    static constexpr int kLanes = 2;
    static V Load(const int32_t *p) { return vld1_s32(p); }
    static void Store(int32_t *p, V v) { vst1_s32(p, v); }
    static V Splat(int32_t c) { return vdup_n_s32(c); }
    static V Zero() { return vdup_n_s32(0); }
    static V Add(V a, V b) { return vadd_s32(a, b); }
    static V Sub(V a, V b) { return vsub_s32(a, b); }
    static V Mul(V a, V b) { return vrshrn_n_s64(vmull_s32(a, b), 24); }
    template <int k>
    static V ShiftRight(V a) {
        return vshr_n_s32(a, k);
    }
    static V Min(V a, V b) { return vmin_s32(a, b); }
    static V Max(V a, V b) { return vmax_s32(a, b); }
    static void Transpose(V (&r)[2]) {
        const int32x2x2_t t = vtrn_s32(r[0], r[1]);
        r[0] = t.val[0];
        r[1] = t.val[1];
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
    static V Gain(V g) { return g; }
    static V MulGain(V a, V gain) { return Mul(a, gain); }
    template <int k>
    static V ShiftRight(V a) {
        return _mm_srai_epi32(a, k);
    }
    static void LoadPairs(const int32_t *p, V &even, V &odd) {
        const __m128i a = _mm_shuffle_epi32(Load(p), 0xD8), b = _mm_shuffle_epi32(Load(p + 4), 0xD8);
        even = _mm_unpacklo_epi64(a, b);
        odd = _mm_unpackhi_epi64(a, b);
    }
    static void StorePairs(int32_t *p, V even, V odd) {
        Store(p, _mm_unpacklo_epi32(even, odd));
        Store(p + 4, _mm_unpackhi_epi32(even, odd));
    }
    static V ShiftIn(V prev, V a) { return _mm_or_si128(_mm_slli_si128(a, 4), _mm_srli_si128(prev, 12)); }
    static int32_t Last(V a) { return _mm_cvtsi128_si32(_mm_shuffle_epi32(a, 0xFF)); }
    static V Reverse(V a) { return _mm_shuffle_epi32(a, 0x1B); }
    // (SSE2 has no 32-bit minimum: a select on the comparison.)
    static V Min(V a, V b) {
        const __m128i aLess = _mm_cmplt_epi32(a, b);
        return _mm_or_si128(_mm_and_si128(aLess, a), _mm_andnot_si128(aLess, b));
    }
    static V Max(V a, V b) {
        const __m128i aMore = _mm_cmpgt_epi32(a, b);
        return _mm_or_si128(_mm_and_si128(aMore, a), _mm_andnot_si128(aMore, b));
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
    static void Transpose(V *r) {
        const __m128i a = _mm_unpacklo_epi32(r[0], r[1]), b = _mm_unpackhi_epi32(r[0], r[1]);
        const __m128i c = _mm_unpacklo_epi32(r[2], r[3]), d = _mm_unpackhi_epi32(r[2], r[3]);
        r[0] = _mm_unpacklo_epi64(a, c);
        r[1] = _mm_unpackhi_epi64(a, c);
        r[2] = _mm_unpacklo_epi64(b, d);
        r[3] = _mm_unpackhi_epi64(b, d);
    }
    // Rows loaded and summed as they are, then turned (and back to store).
    static V LoadTransposed(int32_t *const *at, V *v) {
        V sum = Zero();
#pragma GCC unroll 8
        for (int c = 0; c < kLanes; ++c) {
            v[c] = Load(at[c]);
            sum = c == 0 ? v[c] : Add(sum, v[c]);
        }
        Transpose(v);
        return sum;
    }
    static void StoreTransposed(int32_t **at, const V *v, const int32_t *&x) {
        V r[kLanes];
#pragma GCC unroll 8
        for (int c = 0; c < kLanes; ++c) r[c] = v[c];
        Transpose(r);
        const V add = Load(x);
        x += kLanes;
#pragma GCC unroll 8
        for (int c = 0; c < kLanes; ++c) {
            Store(at[c], Add(r[c], add));
            at[c] += kLanes;
        }
    }
    template <class Step>
    static void StepColumns(V *v, Step step) {
#pragma GCC unroll 8
        for (int f = 0; f < kLanes; ++f) v[f] = step(v[f]);
    }
    static V LoadPair(const int32_t *p) {
        const __m128i pair = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        return _mm_unpacklo_epi64(pair, pair);
    }
    template <int h>
    static void StorePair(int32_t *p, V v) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), h ? _mm_unpackhi_epi64(v, v) : v);
    }
    template <int ha, int hb>
    static V Join(V a, V b) {
        return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), ha | (hb << 1)));
    }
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
    DQX_TARGET_AVX2 static V Gain(V g) { return g; }
    DQX_TARGET_AVX2 static V MulGain(V a, V gain) { return Mul(a, gain); }
    template <int k>
    DQX_TARGET_AVX2 static V ShiftRight(V a) {
        return _mm256_srai_epi32(a, k);
    }
    DQX_TARGET_AVX2 static void LoadPairs(const int32_t *p, V &even, V &odd) {
        const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        const __m256i a = _mm256_permutevar8x32_epi32(Load(p), order);
        const __m256i b = _mm256_permutevar8x32_epi32(Load(p + 8), order);
        even = _mm256_permute2x128_si256(a, b, 0x20);
        odd = _mm256_permute2x128_si256(a, b, 0x31);
    }
    DQX_TARGET_AVX2 static void StorePairs(int32_t *p, V even, V odd) {
        const __m256i lo = _mm256_unpacklo_epi32(even, odd), hi = _mm256_unpackhi_epi32(even, odd);
        Store(p, _mm256_permute2x128_si256(lo, hi, 0x20));
        Store(p + 8, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    DQX_TARGET_AVX2 static V ShiftIn(V prev, V a) {
        return _mm256_alignr_epi8(a, _mm256_permute2x128_si256(prev, a, 0x21), 12);
    }
    DQX_TARGET_AVX2 static int32_t Last(V a) { return _mm256_extract_epi32(a, 7); }
    DQX_TARGET_AVX2 static V Reverse(V a) {
        return _mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
    }
    DQX_TARGET_AVX2 static V Min(V a, V b) { return _mm256_min_epi32(a, b); }
    DQX_TARGET_AVX2 static V Max(V a, V b) { return _mm256_max_epi32(a, b); }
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
    // Words, then pairs of words within each 128-bit half, then the halves.
    DQX_TARGET_AVX2 static void Transpose(V *r) {
        __m256i a[8], b[8];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            a[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
            a[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
        }
#pragma GCC unroll 2
        for (int i = 0; i < 2; ++i) {
            b[4 * i] = _mm256_unpacklo_epi64(a[4 * i], a[4 * i + 2]);
            b[4 * i + 1] = _mm256_unpackhi_epi64(a[4 * i], a[4 * i + 2]);
            b[4 * i + 2] = _mm256_unpacklo_epi64(a[4 * i + 1], a[4 * i + 3]);
            b[4 * i + 3] = _mm256_unpackhi_epi64(a[4 * i + 1], a[4 * i + 3]);
        }
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            r[j] = _mm256_permute2x128_si256(b[j], b[4 + j], 0x20);
            r[4 + j] = _mm256_permute2x128_si256(b[j], b[4 + j], 0x31);
        }
    }
    // Rows loaded and summed as they are, then turned (and back to store).
    DQX_TARGET_AVX2 static V LoadTransposed(int32_t *const *at, V *v) {
        V sum = Zero();
#pragma GCC unroll 8
        for (int c = 0; c < kLanes; ++c) {
            v[c] = Load(at[c]);
            sum = c == 0 ? v[c] : Add(sum, v[c]);
        }
        Transpose(v);
        return sum;
    }
    DQX_TARGET_AVX2 static void StoreTransposed(int32_t **at, const V *v, const int32_t *&x) {
        V r[kLanes];
#pragma GCC unroll 8
        for (int c = 0; c < kLanes; ++c) r[c] = v[c];
        Transpose(r);
        const V add = Load(x);
        x += kLanes;
#pragma GCC unroll 8
        for (int c = 0; c < kLanes; ++c) {
            Store(at[c], Add(r[c], add));
            at[c] += kLanes;
        }
    }
    template <class Step>
    DQX_TARGET_AVX2 static void StepColumns(V *v, Step step) {
#pragma GCC unroll 8
        for (int f = 0; f < kLanes; ++f) v[f] = step(v[f]);
    }
};

// Sixteen lanes in two registers of eight 64-bit words, each value in the low
// half of a word, where the 32x32 product reads it (even lanes in one
// register, odd ones in the other): a product is one multiply, a rounding add
// and a shift, with no lanes to split and join. Only the loads, stores and
// transposes see the high halves. LoadTransposed and StoreTransposed take
// rows of kLanes frames as 8x8 transposes of 64-bit words, each word then two
// frames of one lane, the second a shift away; with the rows split in two
// groups (the first and the last eight), LoadTransposed(at, v, first, second)
// adds each group's sums to its own kLanes values.
struct Avx512 {
    struct V {
        __m512i even, odd;
    };
    static constexpr int kLanes = 16;
    DQX_TARGET_AVX512 static V Split(__m512i x) { return {x, _mm512_srli_epi64(x, 32)}; }
    DQX_TARGET_AVX512 static __m512i Merge(V v) {
        return _mm512_mask_blend_epi32(0xAAAA, v.even, _mm512_slli_epi64(v.odd, 32));
    }
    DQX_TARGET_AVX512 static V Load(const int32_t *p) { return Split(_mm512_loadu_si512(p)); }
    DQX_TARGET_AVX512 static void Store(int32_t *p, V v) { _mm512_storeu_si512(p, Merge(v)); }
    DQX_TARGET_AVX512 static V Splat(int32_t c) {
        const __m512i s = _mm512_set1_epi32(c);
        return {s, s};
    }
    DQX_TARGET_AVX512 static V Zero() { return {_mm512_setzero_si512(), _mm512_setzero_si512()}; }
    DQX_TARGET_AVX512 static V Add(V a, V b) { return {_mm512_add_epi32(a.even, b.even), _mm512_add_epi32(a.odd, b.odd)}; }
    DQX_TARGET_AVX512 static V Sub(V a, V b) { return {_mm512_sub_epi32(a.even, b.even), _mm512_sub_epi32(a.odd, b.odd)}; }
    DQX_TARGET_AVX512 static __m512i Mul(__m512i a, __m512i b) {
        return _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epi32(a, b), _mm512_set1_epi64(q24::kRound)), 24);
    }
    DQX_TARGET_AVX512 static V Mul(V a, V b) { return {Mul(a.even, b.even), Mul(a.odd, b.odd)}; }
    DQX_TARGET_AVX512 static V Gain(V g) { return g; }
    DQX_TARGET_AVX512 static V MulGain(V a, V gain) { return Mul(a, gain); }
    // Mul(a, b) + Mul(c, d): the first product's Q24 value put above 24 bits
    // of the rounding constant, so that the second's rounding shift adds it.
    DQX_TARGET_AVX512 static __m512i MulSum(__m512i a, __m512i b, __m512i c, __m512i d) {
        const __m512i round = _mm512_set1_epi64(q24::kRound), high = _mm512_set1_epi64(~INT64_C(0xFFFFFF));
        const __m512i first = _mm512_ternarylogic_epi64(_mm512_add_epi64(_mm512_mul_epi32(a, b), round), high, round, 0xEA);
        return _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epi32(c, d), first), 24);
    }
    DQX_TARGET_AVX512 static V MulSum(V a, V b, V c, V d) {
        return {MulSum(a.even, b.even, c.even, d.even), MulSum(a.odd, b.odd, c.odd, d.odd)};
    }
    // Eight rows of eight 64-bit words, in place.
    DQX_TARGET_AVX512 static void Transpose64(__m512i *r) {
        __m512i a[8], b[8];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            a[2 * i] = _mm512_unpacklo_epi64(r[2 * i], r[2 * i + 1]);
            a[2 * i + 1] = _mm512_unpackhi_epi64(r[2 * i], r[2 * i + 1]);
        }
        // a[2i + h], 128-bit lane l: rows 2i, 2i+1 of column 2l + h.
#pragma GCC unroll 2
        for (int g = 0; g < 2; ++g) {
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                b[4 * g + h] = _mm512_shuffle_i64x2(a[4 * g + h], a[4 * g + 2 + h], 0x88);
                b[4 * g + 2 + h] = _mm512_shuffle_i64x2(a[4 * g + h], a[4 * g + 2 + h], 0xDD);
            }
        }
        // b[4g + 2e + h], lane l: rows 4g + 2(l >> 1), +1 of column 2e + h + 4(l & 1).
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            r[j] = _mm512_shuffle_i64x2(b[j], b[4 + j], 0x88);
            r[4 + j] = _mm512_shuffle_i64x2(b[j], b[4 + j], 0xDD);
        }
    }
    // Rows to frames, packed: word p of the even rows' transpose holds frames
    // 2p and 2p + 1 of the even lanes, likewise for the odd ones, in v[p]
    // (the second frame is shifted down only when its step comes, so that
    // the sixteen frames take sixteen registers).
    DQX_TARGET_AVX512 static void Columns(const __m512i *rows, V *v) {
        __m512i even[8], odd[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            even[j] = rows[2 * j];
            odd[j] = rows[2 * j + 1];
        }
        Transpose64(even);
        Transpose64(odd);
#pragma GCC unroll 8
        for (int p = 0; p < 8; ++p) v[p] = {even[p], odd[p]};
    }
    template <class Step>
    DQX_TARGET_AVX512 static void StepColumns(V *v, Step step) {
#pragma GCC unroll 8
        for (int p = 0; p < 8; ++p) {
            const V first = step(v[p]);
            const V second = step(V{_mm512_srli_epi64(v[p].even, 32), _mm512_srli_epi64(v[p].odd, 32)});
            v[p] = {Merge({first.even, second.even}), Merge({first.odd, second.odd})};
        }
    }
    DQX_TARGET_AVX512 static V LoadTransposed(int32_t *const *at, V *v) {
        __m512i rows[kLanes], sum = _mm512_setzero_si512();
#pragma GCC unroll 16
        for (int c = 0; c < kLanes; ++c) {
            rows[c] = _mm512_loadu_si512(at[c]);
            sum = c == 0 ? rows[c] : _mm512_add_epi32(sum, rows[c]);
        }
        Columns(rows, v);
        return Split(sum);
    }
    DQX_TARGET_AVX512 static void LoadTransposed(int32_t *const *at, V *v, int32_t *first, int32_t *second) {
        __m512i rows[kLanes], sum[2];
#pragma GCC unroll 16
        for (int c = 0; c < kLanes; ++c) {
            rows[c] = _mm512_loadu_si512(at[c]);
            sum[c / 8] = c % 8 == 0 ? rows[c] : _mm512_add_epi32(sum[c / 8], rows[c]);
        }
        _mm512_storeu_si512(first, _mm512_add_epi32(_mm512_loadu_si512(first), sum[0]));
        _mm512_storeu_si512(second, _mm512_add_epi32(_mm512_loadu_si512(second), sum[1]));
        Columns(rows, v);
    }
    DQX_TARGET_AVX512 static void StoreTransposed(int32_t **at, const V *v, const int32_t *&x) {
        __m512i even[8], odd[8];
#pragma GCC unroll 8
        for (int p = 0; p < 8; ++p) {
            even[p] = v[p].even;
            odd[p] = v[p].odd;
        }
        Transpose64(even);
        Transpose64(odd);
        const __m512i add = _mm512_loadu_si512(x);
        x += kLanes;
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            _mm512_storeu_si512(at[2 * j], _mm512_add_epi32(even[j], add));
            _mm512_storeu_si512(at[2 * j + 1], _mm512_add_epi32(odd[j], add));
            at[2 * j] += kLanes;
            at[2 * j + 1] += kLanes;
        }
    }
};
#endif

// Two lanes of a recurrence whose state outgrows 32 bits, with the products
// of q24::Mul64: a 64-bit value v times a 32-bit coefficient, rounded and
// shifted as the Q24 product is. Every pair type has
//
//     W (two 64-bit values), N (two 32-bit values), K (a value kept for products)
//     P::Load(p) / P::LoadBoth(p)       // p[0], p[1] / p[0] in both lanes
//     P::LoadWide(p) / P::StoreWide(p, w)
//     P::Product(x, c)                  // x c exactly, 32 x 32 -> 64 bits
//     P::Step(x, x2)  P::StepProduct(d, c)   // d = x - x2 (type D); d c, so x c - x2 c
//                                       // (not PairNeon: its guard misses a step beyond 32 bits)
//     P::Sub(a, b)  P::Round(w)         // 64-bit a - b; (w + 2^23) >> 24
//     P::Keep(w)  P::Value(k)           // w, held for the products below; w again
//     P::AddMul(acc, k, c)  P::SubMul(acc, k, c)   // acc +- Mul64(k, c)
//     P::ZeroWide()  P::Total(w)        // 0 in both lanes; the two lanes' sum (mod 2^64)
//     P::StoreLow(p, w)                 // the low 32 bits of both lanes
//     P::StoreLowTwo(p, a, b)           // those of a, then of b
//     P::Mul(k, c)                      // Mul64(k, c)
//     Guard g = P::Open(); P::Track(g, k); P::Fits(g)  // every kept value in range
//
// Pair2 is the plain form (q24::Mul64 itself, two lanes so that two
// recurrences overlap). PairNeon keeps values narrowed to 32 bits (with
// saturation), where Mul64(v, c) is one widening multiply and one rounding
// shift-accumulate; its guard holds the extremes of the kept values and fails
// once one of them reached a 32-bit limit, and a kernel whose guard fails
// redoes its work through Pair2.
struct Pair2 {
    struct W {
        int64_t v[2];
    };
    struct N {
        int32_t v[2];
    };
    using K = W;
    static N Load(const int32_t *p) { return {{p[0], p[1]}}; }
    static N LoadBoth(const int32_t *p) { return {{p[0], p[0]}}; }
    static W LoadWide(const int64_t *p) { return {{p[0], p[1]}}; }
    static void StoreWide(int64_t *p, W w) { p[0] = w.v[0], p[1] = w.v[1]; }
    static W Product(N x, N c) {
        return {{static_cast<int64_t>(x.v[0]) * c.v[0], static_cast<int64_t>(x.v[1]) * c.v[1]}};
    }
    struct D {
        int64_t v[2];
    };
    static D Step(N x, N x2) { return {{static_cast<int64_t>(x.v[0]) - x2.v[0], static_cast<int64_t>(x.v[1]) - x2.v[1]}}; }
    static W StepProduct(D d, N c) { return {{d.v[0] * c.v[0], d.v[1] * c.v[1]}}; }  // below 2^63
    // a + sign b modulo 2^64.
    static int64_t Wrap(int64_t a, int64_t b, int sign) {
        const uint64_t u = static_cast<uint64_t>(b);
        return static_cast<int64_t>(static_cast<uint64_t>(a) + (sign > 0 ? u : 0u - u));
    }
    static W Sub(W a, W b) { return {{Wrap(a.v[0], b.v[0], -1), Wrap(a.v[1], b.v[1], -1)}}; }
    static W Round(W w) { return {{q24::Round64(w.v[0]), q24::Round64(w.v[1])}}; }
    static K Keep(W w) { return w; }
    static W Value(K k) { return k; }
    static W AddMul(W acc, K k, N c) {
        return {{Wrap(acc.v[0], q24::Mul64(k.v[0], c.v[0]), 1), Wrap(acc.v[1], q24::Mul64(k.v[1], c.v[1]), 1)}};
    }
    static W SubMul(W acc, K k, N c) {
        return {{Wrap(acc.v[0], q24::Mul64(k.v[0], c.v[0]), -1), Wrap(acc.v[1], q24::Mul64(k.v[1], c.v[1]), -1)}};
    }
    static W ZeroWide() { return {{0, 0}}; }
    static int64_t Total(W w) { return Wrap(w.v[0], w.v[1], 1); }
    static void StoreLow(int32_t *p, W w) { p[0] = static_cast<int32_t>(w.v[0]), p[1] = static_cast<int32_t>(w.v[1]); }
    static void StoreLowTwo(int32_t *p, W a, W b) { StoreLow(p, a), StoreLow(p + 2, b); }
    static W Mul(K k, N c) { return {{q24::Mul64(k.v[0], c.v[0]), q24::Mul64(k.v[1], c.v[1])}}; }
    struct Guard {};
    static Guard Open() { return {}; }
    static void Track(Guard &, const K &) {}
    static bool Fits(const Guard &) { return true; }
};

#if DQX_LANES_NEON
struct PairNeon {
    using W = int64x2_t;
    using N = int32x2_t;
    using K = int32x2_t;
    static N Load(const int32_t *p) { return vld1_s32(p); }
    static N LoadBoth(const int32_t *p) { return vld1_dup_s32(p); }
    static W LoadWide(const int64_t *p) { return vld1q_s64(p); }
    static void StoreWide(int64_t *p, W w) { vst1q_s64(p, w); }
    static W Product(N x, N c) { return vmull_s32(x, c); }
    static W Sub(W a, W b) { return vsubq_s64(a, b); }
    static W Round(W w) { return vrshrq_n_s64(w, 24); }
    static K Keep(W w) { return vqmovn_s64(w); }
    static W Value(K k) { return vmovl_s32(k); }  // w itself where the guard passes
    static W AddMul(W acc, K k, N c) { return vrsraq_n_s64(acc, vmull_s32(k, c), 24); }
    static W SubMul(W acc, K k, N c) { return vsubq_s64(acc, vrshrq_n_s64(vmull_s32(k, c), 24)); }
    static W ZeroWide() { return vdupq_n_s64(0); }
    static int64_t Total(W w) { return vget_lane_s64(vadd_s64(vget_low_s64(w), vget_high_s64(w)), 0); }
    static void StoreLow(int32_t *p, W w) { vst1_s32(p, vmovn_s64(w)); }
#if defined(__aarch64__)
    static void StoreLowTwo(int32_t *p, W a, W b) {
        vst1q_s32(p, vuzp1q_s32(vreinterpretq_s32_s64(a), vreinterpretq_s32_s64(b)));
    }
#else
    static void StoreLowTwo(int32_t *p, W a, W b) { vst1q_s32(p, vcombine_s32(vmovn_s64(a), vmovn_s64(b))); }
#endif
    static W Mul(K k, N c) { return vrshrq_n_s64(vmull_s32(k, c), 24); }
    struct Guard {
        int32x2_t most, least;
    };
    static Guard Open() { return {vdup_n_s32(0), vdup_n_s32(0)}; }
    static void Track(Guard &g, K k) {
        g.most = vmax_s32(g.most, k);
        g.least = vmin_s32(g.least, k);
    }
    static bool Fits(const Guard &g) {
        return vget_lane_s32(vpmax_s32(g.most, g.most), 0) < INT32_MAX &&
               vget_lane_s32(vpmin_s32(g.least, g.least), 0) > INT32_MIN;
    }
};

// PairNeon whose guard is the sticky saturation flag (QC) that the narrowing
// and its other saturating operations set: Open clears it, Fits reads it, and
// nothing is tracked per value. It fails exactly where a kept value or a step
// was beyond 32 bits. Both are barriers to memory, which is what orders the
// saturating operations (the compiler takes them for pure ones): a kernel
// saturates only values that come from memory read after Open, and each
// result reaches memory written before Fits (in a recurrence, at least
// through its final state), memory that the compiler cannot take for private
// (not a local array).
struct PairNeonSticky : PairNeon {
    struct Guard {};
#if defined(__aarch64__)
    static Guard Open() {
        uint64_t fpsr;
        __asm__ volatile("mrs %0, fpsr" : "=r"(fpsr)::"memory");
        __asm__ volatile("msr fpsr, %0" ::"r"(fpsr & ~kQc) : "memory");
        return {};
    }
    static bool Fits(const Guard &) {
        uint64_t fpsr;
        __asm__ volatile("mrs %0, fpsr" : "=r"(fpsr)::"memory");
        return (fpsr & kQc) == 0;
    }
#else
    static Guard Open() {
        uint32_t fpscr;
        __asm__ volatile("vmrs %0, fpscr" : "=r"(fpscr)::"memory");
        __asm__ volatile("vmsr fpscr, %0" ::"r"(fpscr & ~static_cast<uint32_t>(kQc)) : "memory");
        return {};
    }
    static bool Fits(const Guard &) {
        uint32_t fpscr;
        __asm__ volatile("vmrs %0, fpscr" : "=r"(fpscr)::"memory");
        return (fpscr & kQc) == 0;
    }
#endif
    static void Track(Guard &, K) {}
    // The step in 32 bits, saturated: one beyond them fails the guard too.
    using D = int32x2_t;
    static D Step(N x, N x2) { return vqsub_s32(x, x2); }
    static W StepProduct(D d, N c) { return vmull_s32(d, c); }

private:
    static constexpr uint64_t kQc = uint64_t{1} << 27;  // the same bit in FPSR and FPSCR
};

#if defined(__aarch64__)
// Four lanes of the pair operations on AArch64 (W is two registers, the
// high halves taken by the ...2 and _high forms), so that the 32-bit values
// of two pairs share one register. S is a pair of sums (PairNeon's): AddOut
// adds Mul64(k, c) of lanes 0 and 2 to sum lane 0, of lanes 1 and 3 to lane 1
// (MulOut to none). LoadRepeat gives p[0], p[1], p[0], p[1]. The guard and
// the step are PairNeonSticky's.
struct QuadNeon {
    static constexpr int kLanes = 4;
    struct W {
        int64x2_t lo, hi;
    };
    using N = int32x4_t;
    using K = int32x4_t;
    using Pair = PairNeon;  // the sums' type
    using S = Pair::W;
    static N Load(const int32_t *p) { return vld1q_s32(p); }
    static N LoadRepeat(const int32_t *p) {
        int64_t two;
        memcpy(&two, p, sizeof two);
        return vreinterpretq_s32_s64(vdupq_n_s64(two));
    }
    static W LoadWide(const int64_t *p) { return {vld1q_s64(p), vld1q_s64(p + 2)}; }
    static void StoreWide(int64_t *p, W w) { vst1q_s64(p, w.lo), vst1q_s64(p + 2, w.hi); }
    static W Product(N x, N c) { return {MulLow(x, c), vmull_high_s32(x, c)}; }
    using D = int32x4_t;
    static D Step(N x, N x2) { return vqsubq_s32(x, x2); }
    static W StepProduct(D d, N c) { return Product(d, c); }
    static W Sub(W a, W b) { return {vsubq_s64(a.lo, b.lo), vsubq_s64(a.hi, b.hi)}; }
    static W Round(W w) { return {vrshrq_n_s64(w.lo, 24), vrshrq_n_s64(w.hi, 24)}; }
    static K Keep(W w) { return vqmovn_high_s64(vqmovn_s64(w.lo), w.hi); }
    static W Value(K k) { return {vmovl_s32(vget_low_s32(k)), vmovl_high_s32(k)}; }
    static W AddMul(W acc, K k, N c) {
        return {vrsraq_n_s64(acc.lo, MulLow(k, c), 24), vrsraq_n_s64(acc.hi, vmull_high_s32(k, c), 24)};
    }
    static W SubMul(W acc, K k, N c) {
        return {vsubq_s64(acc.lo, vrshrq_n_s64(MulLow(k, c), 24)),
                vsubq_s64(acc.hi, vrshrq_n_s64(vmull_high_s32(k, c), 24))};
    }
    static W ZeroWide() { return {vdupq_n_s64(0), vdupq_n_s64(0)}; }
    static S MulOut(K k, N c) { return vrsraq_n_s64(vrshrq_n_s64(MulLow(k, c), 24), vmull_high_s32(k, c), 24); }
    static S AddOut(S acc, K k, N c) {
        return vrsraq_n_s64(vrsraq_n_s64(acc, MulLow(k, c), 24), vmull_high_s32(k, c), 24);
    }
    using Guard = PairNeonSticky::Guard;
    static Guard Open() { return PairNeonSticky::Open(); }
    static void Track(Guard &, K) {}
    static bool Fits(const Guard &g) { return PairNeonSticky::Fits(g); }

private:
    // The low halves' products straight from the registers: taken through
    // vget_low, a loop's constant halves become values of their own, which
    // the compiler hoists and keeps beside the whole registers (and spills).
    static int64x2_t MulLow(int32x4_t a, int32x4_t b) {
        int64x2_t r;
        __asm__("smull %0.2d, %1.2s, %2.2s" : "=w"(r) : "w"(a), "w"(b));
        return r;
    }
};
#endif
#endif

// The two values of a stereo frame (left in lane 0), with the Q24 operations
// of a per-channel recurrence that keeps 32-bit state (the limiter's):
//
//     typename P::V (two 32-bit values)
//     P::Pair(a, b)  P::Lane<i>(v)
//     P::LoadFrame(p)  P::StoreFrame(p, v)    // p[0], p[1]
//     P::LoadLanes(a, b)  P::StoreLanes(a, b, v)   // *a, *b
//     P::Add(a, b)  P::Abs(v)  P::MaxUnsigned(a, b)  P::Min(a, b)
//     P::Mul(a, b)                            // q24::Mul lane by lane
//     typename P::G g = P::Gain(a, b)         // two gains (q24::lanes::IsGain)
//     typename P::T t = P::Term(a, b)         // two values to add to products
//     P::MulAdd(v, g, t)                      // q24::Mul(v, g) + t lane by lane
//     P::Same(a, b)                           // both lanes equal
//     P::Above(a, b)                          // a > b as unsigned in some lane
//
// FrameAvx2 uses SSE4.1 and carries the AVX2 target: for processors with AVX2.
#if DQX_LANES_NEON
struct FrameNeon {
    using V = int32x2_t;
    static V Pair(int32_t a, int32_t b) { return vset_lane_s32(b, vdup_n_s32(a), 1); }
    // A gain g as g * 2^7, where the rounding doubling multiply of the high
    // halves is the Q24 product.
    using G = V;
    using T = V;
    static G Gain(int32_t a, int32_t b) { return vshl_n_s32(Pair(a, b), 7); }
    static T Term(int32_t a, int32_t b) { return Pair(a, b); }
    template <int i>
    static int32_t Lane(V v) {
        return vget_lane_s32(v, i);
    }
    static V LoadFrame(const int32_t *p) { return vld1_s32(p); }
    static void StoreFrame(int32_t *p, V v) { vst1_s32(p, v); }
    static V LoadLanes(const int32_t *a, const int32_t *b) { return vld1_lane_s32(b, vld1_dup_s32(a), 1); }
    static void StoreLanes(int32_t *a, int32_t *b, V v) {
        vst1_lane_s32(a, v, 0);
        vst1_lane_s32(b, v, 1);
    }
    static V Add(V a, V b) { return vadd_s32(a, b); }
    static V Abs(V v) { return vabs_s32(v); }
    static V MaxUnsigned(V a, V b) {
        return vreinterpret_s32_u32(vmax_u32(vreinterpret_u32_s32(a), vreinterpret_u32_s32(b)));
    }
    static V Min(V a, V b) { return vmin_s32(a, b); }
    static V Mul(V a, V b) { return vrshrn_n_s64(vmull_s32(a, b), 24); }
    static V MulAdd(V v, G g, T t) { return vadd_s32(vqrdmulh_s32(v, g), t); }
    static uint64_t Bits(V v) { return vget_lane_u64(vreinterpret_u64_s32(v), 0); }
    static bool Same(V a, V b) { return Bits(a) == Bits(b); }
    static bool Above(V a, V b) { return Bits(vreinterpret_s32_u32(vcgt_u32(vreinterpret_u32_s32(a), vreinterpret_u32_s32(b)))) != 0; }
};
#endif

#if DQX_X86
DQX_BEGIN_AVX2
// The values in lanes 0 and 2, the low halves of the 64-bit lanes, where
// _mm_mul_epi32 takes them. Lanes 1 and 3 are 0 where loaded and hold the
// products' high bits after a product; only Above sees those.
struct FrameAvx2 {
    using V = __m128i;
    static V Pair(int32_t a, int32_t b) { return _mm_set_epi32(0, b, 0, a); }
    // Mul(v, g) + t is (v g + 2^23 + t 2^24) >> 24 in 64 bits, low 32 bits
    // kept: the term is held as the 64-bit bias.
    using G = V;
    using T = __m128i;
    static G Gain(int32_t a, int32_t b) { return Pair(a, b); }
    static T Term(int32_t a, int32_t b) {
        return _mm_set_epi64x(q24::kRound + int64_t{b} * q24::kOne, q24::kRound + int64_t{a} * q24::kOne);
    }
    template <int i>
    static int32_t Lane(V v) {
        return _mm_extract_epi32(v, 2 * i);
    }
    static V LoadFrame(const int32_t *p) {
        return _mm_cvtepu32_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
    }
    static void StoreFrame(int32_t *p, V v) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_shuffle_epi32(v, 0x08));
    }
    static V LoadLanes(const int32_t *a, const int32_t *b) { return _mm_insert_epi32(_mm_cvtsi32_si128(*a), *b, 2); }
    static void StoreLanes(int32_t *a, int32_t *b, V v) {
        *a = _mm_cvtsi128_si32(v);
        *b = _mm_extract_epi32(v, 2);
    }
    static V Add(V a, V b) { return _mm_add_epi32(a, b); }
    static V Abs(V v) { return _mm_abs_epi32(v); }
    static V MaxUnsigned(V a, V b) { return _mm_max_epu32(a, b); }
    static V Min(V a, V b) { return _mm_min_epi32(a, b); }
    static V Mul(V a, V b) { return _mm_srli_epi64(_mm_add_epi64(_mm_mul_epi32(a, b), _mm_set1_epi64x(q24::kRound)), 24); }
    static V MulAdd(V v, G g, T t) { return _mm_srli_epi64(_mm_add_epi64(_mm_mul_epi32(v, g), t), 24); }
    static bool Same(V a, V b) {
        const __m128i d = _mm_xor_si128(a, b);
        return _mm_testz_si128(d, d);
    }
    static bool Above(V a, V b) {
        const __m128i flip = _mm_set1_epi32(INT32_MIN);
        return !_mm_testz_si128(_mm_cmpgt_epi32(_mm_xor_si128(a, flip), _mm_xor_si128(b, flip)),
                                _mm_set_epi32(0, -1, 0, -1));
    }
};
DQX_END_AVX2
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
