// The limiter's idle stretch on lanes, private to SoftwareLimiter.cpp: while
// idle and settled the gains stay fixed, so every output is the fixed gain
// times the sample leaving the delay line, kLanes samples of one channel at a
// time. The plain form is the per-sample loop in SoftwareLimiter.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffers/Q24Lanes.h"

namespace limiter {

// Samples at p, p + stride, ... (`left` of them up to the end; strides 1 and 2,
// others run none), the delay slots from `pos` on: whole registers run while
// their slots do not wrap and neither a sample nor an output passes the gate.
// Returns how many ran; gain and gate are not negative.
template <class L>
std::ptrdiff_t SettledLanes(int32_t gain, int32_t gate, int32_t *p, int stride, std::ptrdiff_t left,
                            int32_t *delay, uint32_t pos) {
    using V = typename L::V;
    constexpr int k = L::kLanes;
    // |v| > gate is v + gate above 2 gate, taken as unsigned.
    const V g = L::Splat(gain), bias = L::Splat(gate);
    const V range = L::Splat(static_cast<int32_t>(2 * static_cast<uint32_t>(gate)));
    const auto Passes = [&](V x, V out) {
        return L::Any(L::Or(L::AboveUnsigned(L::Add(x, bias), range), L::AboveUnsigned(L::Add(out, bias), range)));
    };
    std::ptrdiff_t done = 0;
    if (stride == 2) {
        // One channel of interleaved pairs: the other one's samples, read with
        // them, go back unchanged; the last pair's is read only if it is
        // between two of ours.
        for (; left - done > k && pos + k <= 255; done += k, pos += k, p += 2 * k) {
            V x, other;
            L::LoadPairs(p, x, other);
            const V out = L::Mul(g, L::Load(delay + pos + 1));
            if (Passes(x, out)) break;
            L::Store(delay + pos, x);
            L::StorePairs(p, out, other);
        }
    } else if (stride == 1) {
        for (; left - done >= k && pos + k <= 255; done += k, pos += k, p += k) {
            const V x = L::Load(p);
            const V out = L::Mul(g, L::Load(delay + pos + 1));
            if (Passes(x, out)) break;
            L::Store(delay + pos, x);
            L::Store(p, out);
        }
    }
    return done;
}

// The lap's magnitudes become the maxima from each slot to the end. Few slots
// raise the maximum met so far: a register of them is checked against it and,
// when none does, all get it. On one lane this is the plain loop.
template <class L>
void SuffixMaxima(uint32_t *slots) {
    constexpr int k = L::kLanes;
    uint32_t m = 0;
    for (int i = 256 - k; i >= 0; i -= k) {
        int32_t *const v = reinterpret_cast<int32_t *>(slots + i);
        const typename L::V most = L::Splat(static_cast<int32_t>(m));
        if (!L::Any(L::AboveUnsigned(L::Load(v), most))) {
            L::Store(v, most);
            continue;
        }
        for (int j = i + k - 1; j >= i; --j) {
            if (slots[j] > m) m = slots[j];
            slots[j] = m;
        }
    }
}

}  // namespace limiter
