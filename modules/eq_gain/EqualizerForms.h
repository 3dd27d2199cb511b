// The equalizer's block forms (private to IIRFilter.cpp and its kernel files).
//
// All bands run side by side over chunks of a block. Lane l holds band
// l / channels of channel l % channels: its coefficients and its state through
// the chunk. Lanes past the last band have zero coefficients and zero state,
// so they stay 0 and add 0 to the sum.
//
// The recurrence of one band, written once over a pair type of
// buffers/Q24Lanes.h (two lanes: the two channels of a band, or two bands of
// a mono signal):
//
//     y[n] = Mul64(x[n] - x[n-2], alpha) + Mul64(y[n-1], gamma) - Mul64(y[n-2], beta)
//     out[n] += Mul64(y[n], gain)      (summed mod 2^64; the low 32 bits are the output)
//
// where alpha (x[n] - x[n-2]) is taken as alpha x[n] - alpha x[n-2], the
// products of the two latest inputs being carried. For samples of a few times
// full scale the designed resonators keep their outputs where PairNeon's
// products are exact; a chunk that goes beyond (inputs near the 32-bit
// limits, coefficients or rings set from outside) is redone through the plain
// form, so every form gives the same result for any state and input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "buffers/Q24Lanes.h"

namespace eqforms {

constexpr int kChunkFrames = 256;
constexpr int kLaneSlots = 64;  // 31 bands x 2 channels, in whole vectors of 8

struct alignas(64) Lanes {
    int64_t alpha[kLaneSlots], gamma[kLaneSlots], beta[kLaneSlots], gain[kLaneSlots];
    // alpha times the two latest inputs, mod 2^64: alpha (x - x2) = alpha x -
    // alpha x2 mod 2^64, the low 64 bits of the product that Mul64 keeps.
    int64_t p1[kLaneSlots], p2[kLaneSlots];
    int64_t y1[kLaneSlots], y2[kLaneSlots], y3[kLaneSlots];  // the three latest outputs
};

// The coefficients and state of two lanes through a chunk. The two latest
// values swap roles from frame to frame instead of moving: after an even
// number of frames p1 and k1 belong to the latest frame. The outputs are
// kept (k) only; y3, the third latest, is needed at the end of the chunk.
template <class P>
struct PairState {
    typename P::N alpha, gamma, beta, gain;
    typename P::W p1, p2, y3;
    typename P::K k1, k2;
};

// Frame n of G pairs: with Odd the roles of the two latest values are swapped.
// Their share of the output goes to `sum` (interleaved as the chunk), stored
// with First, added otherwise.
template <class P, int G, int Channels, bool First, bool Odd>
inline void Frame(PairState<P> (&st)[G], typename P::Guard &guard, const int32_t *chunk, int64_t *sum, int n) {
    using W = typename P::W;
    const typename P::N x = Channels == 2 ? P::Load(chunk + 2 * n) : P::LoadBoth(chunk + n);
    W total = Channels == 2 && !First ? P::LoadWide(sum + 2 * n) : P::ZeroWide();
    for (int g = 0; g < G; ++g) {
        PairState<P> &q = st[g];
        const typename P::K &kLast = Odd ? q.k2 : q.k1;
        W &pOld = Odd ? q.p1 : q.p2;
        const W p = P::Product(x, q.alpha);
        const W y = P::SubMul(P::AddMul(P::Round(P::Sub(p, pOld)), kLast, q.gamma), Odd ? q.k1 : q.k2, q.beta);
        const typename P::K k = P::Keep(y);
        P::Track(guard, k);
        pOld = p;
        (Odd ? q.k1 : q.k2) = k;
        total = P::AddMul(total, k, q.gain);
    }
    if (Channels == 2) {
        P::StoreWide(sum + 2 * n, total);
    } else {
        const int64_t out = P::Total(total);
        sum[n] = First ? out : static_cast<int64_t>(static_cast<uint64_t>(sum[n]) + static_cast<uint64_t>(out));
    }
}

// G pairs of lanes from l0 on over a chunk of `count` frames. False if a kept
// value left the range of P (the state is then spoilt).
template <class P, int G, int Channels, bool First>
bool RunPairs(Lanes &s, int l0, const int32_t *chunk, int64_t *sum, int count) {
    PairState<P> st[G];
    typename P::Guard guard = P::Open();
    int64_t largest = 0;  // the largest magnitude a kept value is multiplied by
    for (int g = 0; g < G; ++g) {
        const int l = l0 + 2 * g;
        // (alpha multiplies inputs only, which are 32-bit: those products are exact in every form.)
        const auto coefficient = [&](const int64_t *c, bool multipliesKept) {
            const int32_t two[2] = {static_cast<int32_t>(c[l]), static_cast<int32_t>(c[l + 1])};
            for (int32_t v : two)
                if (multipliesKept) largest = std::max(largest, v < 0 ? -static_cast<int64_t>(v) : v);
            return P::Load(two);
        };
        PairState<P> &q = st[g];
        q.alpha = coefficient(s.alpha, false), q.gamma = coefficient(s.gamma, true);
        q.beta = coefficient(s.beta, true), q.gain = coefficient(s.gain, true);
        q.p1 = P::LoadWide(s.p1 + l), q.p2 = P::LoadWide(s.p2 + l);
        q.y3 = P::LoadWide(s.y3 + l);
        q.k1 = P::Keep(P::LoadWide(s.y1 + l)), q.k2 = P::Keep(P::LoadWide(s.y2 + l));
        P::Track(guard, q.k1);
        P::Track(guard, q.k2);
    }
    // All frames but the last one or two in even runs, then the rest one by
    // one, keeping the third latest output.
    int n = 0;
    for (; n + 4 < count; n += 4) {
        Frame<P, G, Channels, First, false>(st, guard, chunk, sum, n);
        Frame<P, G, Channels, First, true>(st, guard, chunk, sum, n + 1);
        Frame<P, G, Channels, First, false>(st, guard, chunk, sum, n + 2);
        Frame<P, G, Channels, First, true>(st, guard, chunk, sum, n + 3);
    }
    for (; n + 2 < count; n += 2) {
        Frame<P, G, Channels, First, false>(st, guard, chunk, sum, n);
        Frame<P, G, Channels, First, true>(st, guard, chunk, sum, n + 1);
    }
    for (; n < count; ++n) {
        for (PairState<P> &q : st) q.y3 = P::Value(q.k2);
        Frame<P, G, Channels, First, false>(st, guard, chunk, sum, n);
        for (PairState<P> &q : st) {
            std::swap(q.p1, q.p2);
            std::swap(q.k1, q.k2);
        }
    }
    for (int g = 0; g < G; ++g) {
        const int l = l0 + 2 * g;
        P::StoreWide(s.p1 + l, st[g].p1);
        P::StoreWide(s.p2 + l, st[g].p2);
        P::StoreWide(s.y1 + l, P::Value(st[g].k1));
        P::StoreWide(s.y2 + l, P::Value(st[g].k2));
        P::StoreWide(s.y3 + l, st[g].y3);
    }
    return P::Fits(guard, largest);
}

// Every lane pair over one chunk, G pairs a pass, the band sum then in place
// of the input. False, with the chunk untouched, if a pair left the range of P.
template <class P, int G>
bool RunChunk(Lanes &s, int lanes, int channels, int32_t *chunk, int count) {
    int64_t sum[kChunkFrames * 2];
    bool fits = true;
    // Lanes past the bands are zero up to kLaneSlots, a multiple of 2 G.
    static_assert(kLaneSlots % (2 * G) == 0);
    for (int l = 0; l < lanes; l += 2 * G) {
        if (channels == 2) {
            fits &= l == 0 ? RunPairs<P, G, 2, true>(s, l, chunk, sum, count)
                           : RunPairs<P, G, 2, false>(s, l, chunk, sum, count);
        } else {
            fits &= l == 0 ? RunPairs<P, G, 1, true>(s, l, chunk, sum, count)
                           : RunPairs<P, G, 1, false>(s, l, chunk, sum, count);
        }
    }
    if (!fits) return false;
    if (channels == 2) {
        for (int n = 0; n < count; ++n) P::StoreLow(chunk + 2 * n, P::LoadWide(sum + 2 * n));
    } else {
        for (int n = 0; n < count; ++n) chunk[n] = static_cast<int32_t>(sum[n]);
    }
    return true;
}

// The plain form (every target).
void RunChunkPlain(Lanes &s, int lanes, int channels, int32_t *chunk, int count);
#if DQX_LANES_NEON
// The NEON form, which redoes a chunk through the plain form when it must.
void RunChunkNeon(Lanes &s, int lanes, int channels, int32_t *chunk, int count);
#endif

}  // namespace eqforms
