// The lane-parallel parts of SteadyBiquad's block runs, private to
// SteadyBiquad.cpp: the feed-forward sums, which do not wait on the outputs,
// and the stereo pairs' sums in and outputs out. Each returns how many it
// did, whole registers; the plain loops there do the rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffers/FixedPoint.h"
#include "buffers/Q24Lanes.h"

namespace steady {

// ff[i] = b0 x[i] + b1 x[i - 1] + b2 x[i - 2], each product rounded on its
// own, wrapped; x[-1] and x[-2] are readable. With kGains the coefficients
// are gains (q24::lanes::IsGain), each product the layer's product for them.
template <class L, bool kGains>
int FeedForward(int32_t b0, int32_t b1, int32_t b2, const int32_t *x, int count, uint32_t *ff) {
    using V = typename L::V;
    int i = 0;
    if constexpr (kGains) {
        const V c0 = L::Gain(L::Splat(b0)), c1 = L::Gain(L::Splat(b1)), c2 = L::Gain(L::Splat(b2));
        for (; i + L::kLanes <= count; i += L::kLanes) {
            const V s = L::Add(L::Add(L::MulGain(L::Load(x + i), c0), L::MulGain(L::Load(x + i - 1), c1)),
                               L::MulGain(L::Load(x + i - 2), c2));
            L::Store(reinterpret_cast<int32_t *>(ff + i), s);
        }
        return i;
    }
    const V c0 = L::Splat(b0), c1 = L::Splat(b1), c2 = L::Splat(b2);
    for (; i + L::kLanes <= count; i += L::kLanes) {
        typename L::Sum s = L::AddMul(L::SumZero(), c0, L::Load(x + i));
        s = L::AddMul(s, c1, L::Load(x + i - 1));
        s = L::AddMul(s, c2, L::Load(x + i - 2));
        L::Store(reinterpret_cast<int32_t *>(ff + i), L::SumLanes(s));
    }
    return i;
}

// sums[i] = L + R of frame i (wrapped), or Mul(L + R, kHalf) with kHalves.
template <class L, bool kHalves>
int PairSums(const int32_t *frames, int count, int32_t *sums) {
    const typename L::V half = L::Gain(L::Splat(q24::kHalf));
    int i = 0;
    for (; i + L::kLanes <= count; i += L::kLanes) {
        typename L::V left, right;
        L::LoadPairs(frames + 2 * static_cast<ptrdiff_t>(i), left, right);
        const typename L::V sum = L::Add(left, right);
        L::Store(sums + i, kHalves ? L::MulGain(sum, half) : sum);
    }
    return i;
}

// Adds add[i] to both samples of frame i (wrapped).
template <class L>
int AddToBoth(int32_t *frames, const int32_t *add, int count) {
    int i = 0;
    for (; i + L::kLanes <= count; i += L::kLanes) {
        int32_t *const at = frames + 2 * static_cast<ptrdiff_t>(i);
        const typename L::V a = L::Load(add + i);
        typename L::V left, right;
        L::LoadPairs(at, left, right);
        L::StorePairs(at, L::Add(left, a), L::Add(right, a));
    }
    return i;
}

}  // namespace steady
