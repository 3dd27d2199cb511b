// The FIR's lane kernels, private to FIR.cpp: consecutive outputs in the lanes,
// each product rounded on its own (L::Mul) and summed with wrap, as the plain
// loops there do one output at a time.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Outputs j = 0, 1, ... below count, 2 * kLanes at a time, into samples at
// the stride; x is the input under output 0, with n - 1 older ones before it.
// At stride 2 the other channel's samples between ours are read and stored
// back unchanged, up to one before count's. Returns how many were written.
template <class L>
int FilterLanes(const int32_t *coefficients, const int32_t *x, int n, int count, int *samples, int stride) {
    using V = typename L::V;
    constexpr int k = L::kLanes;
    int j = 0;
    for (; j + 2 * k <= count; j += 2 * k) {
        typename L::Sum s0 = L::SumZero(), s1 = L::SumZero();
        const int32_t *p = x + j;
        // Unrolled, the loop's count and branch are shared by eight taps:
        // 36 instructions fewer per stereo frame on armv7, 15 on aarch64.
#pragma GCC unroll 8
        for (int t = 0; t < n; ++t, --p) {
            const V c = L::Splat(coefficients[t]);
            s0 = L::AddMul(s0, c, L::Load(p));
            s1 = L::AddMul(s1, c, L::Load(p + k));
        }
        const V a0 = L::SumLanes(s0), a1 = L::SumLanes(s1);
        int *const at = samples + static_cast<ptrdiff_t>(j) * stride;
        if (stride == 1) {
            L::Store(at, a0);
            L::Store(at + k, a1);
        } else if (stride == 2 && j + 2 * k < count) {
            V ours, other;
            L::LoadPairs(at, ours, other);
            L::StorePairs(at, a0, other);
            L::LoadPairs(at + 2 * k, ours, other);
            L::StorePairs(at + 2 * k, a1, other);
        } else {
            int32_t out[2 * k];
            L::Store(out, a0);
            L::Store(out + k, a1);
            for (int i = 0; i < 2 * k; ++i) at[static_cast<ptrdiff_t>(i) * stride] = out[i];
        }
    }
    return j;
}

}  // namespace fir
