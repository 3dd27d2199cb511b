// The FIR's lane kernels, private to FIR.cpp: consecutive outputs in the lanes,
// each product rounded on its own (L::Mul) and summed with wrap, as the plain
// loops there do one output at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "buffers/Q24Lanes.h"

namespace fir {

// Inputs i = 0, 1, ... of one channel of interleaved pairs into `to`, whole
// registers while the other channel's sample after the last one read lies
// before count's; returns how many were taken.
template <class L>
int GatherPairs(const int *samples, int count, int32_t *to) {
    int i = 0;
    for (; i + L::kLanes < count; i += L::kLanes) {
        typename L::V ours, other;
        L::LoadPairs(samples + 2 * static_cast<ptrdiff_t>(i), ours, other);
        L::Store(to + i, ours);
    }
    return i;
}

// Registers d[b] = L::Load(p + b * kLanes), then p one input back.
template <class L, int kCount>
inline __attribute__((always_inline)) void LoadRunStepBack(const int32_t *&p, typename L::V (&d)[kCount]) {
#if DQX_LANES_NEON && !defined(__aarch64__)
    if constexpr (std::is_same_v<L, q24::lanes::Neon> && kCount == 6) {
        // One pointer stepped by each load, the last one taking it back: GCC
        // computes every address on its own, 7 instructions a tap more (30
        // per stereo frame of the bass-cut filter).
        const int back = -(4 * (kCount - 1) + 1) * static_cast<int>(sizeof(int32_t));
        __asm__("vld1.32 {%q0}, [%6]!\n\t"
                "vld1.32 {%q1}, [%6]!\n\t"
                "vld1.32 {%q2}, [%6]!\n\t"
                "vld1.32 {%q3}, [%6]!\n\t"
                "vld1.32 {%q4}, [%6]!\n\t"
                "vld1.32 {%q5}, [%6], %7"
                : "=&w"(d[0]), "=&w"(d[1]), "=&w"(d[2]), "=&w"(d[3]), "=&w"(d[4]), "=w"(d[5]), "+r"(p)
                : "r"(back), "m"(*reinterpret_cast<const int32_t(*)[4 * kCount]>(p)));
        return;
    }
#endif
#pragma GCC unroll 8
    for (int b = 0; b < kCount; ++b) d[b] = L::Load(p + b * L::kLanes);
    --p;
}

#if defined(__aarch64__)
// d[b] = MulGainLane<i>(Load(oldest + 3 - i + 4 b), gains) for the six
// registers of a gain run of tap i of four: two multi-register loads (and the
// offset) where GCC's form takes three pair loads and a subtraction. The
// loads want four and two registers in a row, so the products are taken in
// the same statement, out of fixed registers the compiler would otherwise
// copy; the four taps' reads are declared from oldest on, which is in a
// register already. The bass-cut filter 94.2 -> 88.7 instructions per stereo
// frame.
template <int i>
inline __attribute__((always_inline)) void GainRunOf6(const int32_t *oldest, int32x4_t gains, int32x4_t (&d)[6]) {
    using Reads = const int32_t(*)[27];
#define DQX_FIR_GAIN_PRODUCTS                                                                                       \
    "sqrdmulh %0.4s, v24.4s, %8.s[%9]\n\t"                                                                          \
    "sqrdmulh %1.4s, v25.4s, %8.s[%9]\n\t"                                                                          \
    "sqrdmulh %2.4s, v26.4s, %8.s[%9]\n\t"                                                                          \
    "sqrdmulh %3.4s, v27.4s, %8.s[%9]\n\t"                                                                          \
    "sqrdmulh %4.4s, v28.4s, %8.s[%9]\n\t"                                                                          \
    "sqrdmulh %5.4s, v29.4s, %8.s[%9]"
    const int32_t *q;
    if constexpr (i == 3) {
        __asm__("ld1 {v24.4s-v27.4s}, [%7]\n\t"
                "ldp q28, q29, [%7, #64]\n\t" DQX_FIR_GAIN_PRODUCTS
                : "=&w"(d[0]), "=&w"(d[1]), "=&w"(d[2]), "=&w"(d[3]), "=&w"(d[4]), "=&w"(d[5]), "=r"(q)
                : "r"(oldest), "w"(gains), "n"(i), "m"(*reinterpret_cast<Reads>(oldest))
                : "v24", "v25", "v26", "v27", "v28", "v29");
    } else {
        __asm__("add %6, %7, #%10\n\t"
                "ld1 {v24.4s-v27.4s}, [%6], #64\n\t"
                "ld1 {v28.4s-v29.4s}, [%6]\n\t" DQX_FIR_GAIN_PRODUCTS
                : "=&w"(d[0]), "=&w"(d[1]), "=&w"(d[2]), "=&w"(d[3]), "=&w"(d[4]), "=&w"(d[5]), "=&r"(q)
                : "r"(oldest), "w"(gains), "n"(i), "n"(4 * (3 - i)), "m"(*reinterpret_cast<Reads>(oldest))
                : "v24", "v25", "v26", "v27", "v28", "v29");
    }
#undef DQX_FIR_GAIN_PRODUCTS
}
#endif

// Outputs j = from, from + 1, ... below count, kBlocks * kLanes at a time,
// into samples at the stride; x is the input under output 0, with n - 1 older
// ones before it. With kGains the coefficients are gains (L::Gain of each,
// all IsGain) and each product is L::MulGain, summed in a register; else each
// is L::Mul, summed in L::Sum. At stride 2 the other channel's samples
// between ours are read and stored back unchanged, up to one before count's.
// Returns how many were written.
// The running sum's type (picked without a vector type as a template
// argument, whose alignment attributes would be dropped there).
template <class L, bool kGains>
struct SumOf {
    using T = typename L::Sum;
};
template <class L>
struct SumOf<L, true> {
    using T = typename L::V;
};

template <class L, bool kGains>
int FilterLanes(const int32_t *coefficients, const int32_t *x, int n, int from, int count, int *samples, int stride) {
    using V = typename L::V;
    using S = typename SumOf<L, kGains>::T;
    constexpr int k = L::kLanes;
    // Gain sums take one register each, L::Sum two. Six gain sums (24
    // outputs, 42 runs in the bass-cut filter's block) save 8 instructions
    // per stereo frame on armv7 and 9 on aarch64 against four.
    constexpr int kBlocks = kGains ? 6 : 2;
    constexpr int kRun = kBlocks * k;
    constexpr bool kByLane = DQX_LANES_NEON && L::kLanes == 4;  // NEON's four lanes
    int j = from;
    for (; j + kRun <= count; j += kRun) {
        S s[kBlocks];
#pragma GCC unroll 8
        for (int b = 0; b < kBlocks; ++b) {
            if constexpr (kGains) s[b] = L::Zero();
            else s[b] = L::SumZero();
        }
        const int32_t *p = x + j;
        const int32_t *t = coefficients, *const end = coefficients + n;
        if constexpr (kGains && kByLane) {
            // Four taps' gains in one register, each product by its lane, so
            // one load serves four taps (on aarch64 through GainRunOf6). The
            // bass-cut filter per stereo frame: aarch64 97.0 -> 94.2
            // instructions, the bass alone on armv7 199 -> 191.
#if defined(__aarch64__)
            p -= 3;  // the oldest input the four taps read
#endif
#pragma GCC unroll 2
            for (; end - t >= 4; t += 4) {
                const V c = L::Load(t);
#if defined(__aarch64__)
                __asm__("" : "+r"(p));
#endif
                [&]<int... i>(std::integer_sequence<int, i...>) __attribute__((always_inline)) {
                    (
                        [&] {
                            V d[kBlocks];
#if defined(__aarch64__)
                            static_assert(kBlocks == 6, "the runs of gain sums GainRunOf6 takes");
                            GainRunOf6<i>(p, c, d);
#else
                            LoadRunStepBack<L, kBlocks>(p, d);
#pragma GCC unroll 8
                            for (int b = 0; b < kBlocks; ++b) d[b] = L::template MulGainLane<i>(d[b], c);
#endif
#pragma GCC unroll 8
                            for (int b = 0; b < kBlocks; ++b) s[b] = L::Add(s[b], d[b]);
                        }(),
                        ...);
                }(std::make_integer_sequence<int, 4>());
#if defined(__aarch64__)
                p -= 4;
#endif
            }
#if defined(__aarch64__)
            p += 3;
#endif
        }
        // Unrolled, the loop's count and branch are shared by eight taps:
        // 36 instructions fewer per stereo frame on armv7, 15 on aarch64.
#pragma GCC unroll 8
        for (; t != end; ++t) {
            const V c = L::Splat(*t);
#if defined(__aarch64__)
            // Hidden from the compiler, p's loads are not shared with those
            // four taps on, which GCC pays for with a register move each:
            // 52 instructions per stereo frame fewer on aarch64 (none on armv7).
            __asm__("" : "+r"(p));
#endif
            V d[kBlocks];
            LoadRunStepBack<L, kBlocks>(p, d);
#pragma GCC unroll 8
            for (int b = 0; b < kBlocks; ++b) {
                if constexpr (kGains) s[b] = L::Add(s[b], L::MulGain(d[b], c));
                else s[b] = L::AddMul(s[b], c, d[b]);
            }
        }
        V a[kBlocks];
#pragma GCC unroll 8
        for (int b = 0; b < kBlocks; ++b) {
            if constexpr (kGains) a[b] = s[b];
            else a[b] = L::SumLanes(s[b]);
        }
        int *const at = samples + static_cast<ptrdiff_t>(j) * stride;
        if (stride == 1) {
#pragma GCC unroll 8
            for (int b = 0; b < kBlocks; ++b) L::Store(at + b * k, a[b]);
        } else if (stride == 2 && j + kRun < count) {
#pragma GCC unroll 8
            for (int b = 0; b < kBlocks; ++b) {
                V ours, other;
                L::LoadPairs(at + 2 * b * k, ours, other);
                L::StorePairs(at + 2 * b * k, a[b], other);
            }
        } else {
            int32_t out[kRun];
#pragma GCC unroll 8
            for (int b = 0; b < kBlocks; ++b) L::Store(out + b * k, a[b]);
            for (int i = 0; i < kRun; ++i) at[static_cast<ptrdiff_t>(i) * stride] = out[i];
        }
    }
    return j;
}

}  // namespace fir
