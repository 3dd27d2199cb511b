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

// Frame n of a pair: with Odd the roles of the two latest values are
// swapped. Its share of the output goes to `sum` (interleaved as the chunk),
// stored with First, added otherwise.
template <class P, int Channels, bool First, bool Odd>
inline void Frame(PairState<P> &q, typename P::Guard &guard, const int32_t *chunk, int64_t *sum, int n) {
    using W = typename P::W;
    const typename P::N x = Channels == 2 ? P::Load(chunk + 2 * n) : P::LoadBoth(chunk + n);
    W &pOld = Odd ? q.p1 : q.p2;
    typename P::K &kOld = Odd ? q.k1 : q.k2;
    const W p = P::Product(x, q.alpha);
    const W y = P::SubMul(P::AddMul(P::Round(P::Sub(p, pOld)), Odd ? q.k2 : q.k1, q.gamma), kOld, q.beta);
    const typename P::K k = P::Keep(y);
    P::Track(guard, k);
    pOld = p;
    kOld = k;
    if (Channels == 2) {
        P::StoreWide(sum + 2 * n, P::AddMul(First ? P::ZeroWide() : P::LoadWide(sum + 2 * n), k, q.gain));
    } else {
        const int64_t out = P::Total(P::AddMul(P::ZeroWide(), k, q.gain));
        sum[n] = First ? out : static_cast<int64_t>(static_cast<uint64_t>(sum[n]) + static_cast<uint64_t>(out));
    }
}

// Lanes l0 and l0 + 1 over a chunk of `count` frames. False if a kept value
// left the range of P (the state is then spoilt).
template <class P, int Channels, bool First>
bool RunPair(Lanes &s, int l0, const int32_t *chunk, int64_t *sum, int count) {
    const auto coefficient = [&](const int64_t *c) {
        const int32_t two[2] = {static_cast<int32_t>(c[l0]), static_cast<int32_t>(c[l0 + 1])};
        return P::Load(two);
    };
    PairState<P> q;
    q.alpha = coefficient(s.alpha), q.gamma = coefficient(s.gamma);
    q.beta = coefficient(s.beta), q.gain = coefficient(s.gain);
    q.p1 = P::LoadWide(s.p1 + l0), q.p2 = P::LoadWide(s.p2 + l0);
    q.y3 = P::LoadWide(s.y3 + l0);
    q.k1 = P::Keep(P::LoadWide(s.y1 + l0)), q.k2 = P::Keep(P::LoadWide(s.y2 + l0));
    typename P::Guard guard = P::Open();
    P::Track(guard, q.k1);
    P::Track(guard, q.k2);
    // All frames but the last one or two in even runs, then the rest one by
    // one, keeping the third latest output.
    int n = 0;
    for (; n + 4 < count; n += 4) {
        Frame<P, Channels, First, false>(q, guard, chunk, sum, n);
        Frame<P, Channels, First, true>(q, guard, chunk, sum, n + 1);
        Frame<P, Channels, First, false>(q, guard, chunk, sum, n + 2);
        Frame<P, Channels, First, true>(q, guard, chunk, sum, n + 3);
    }
    for (; n + 2 < count; n += 2) {
        Frame<P, Channels, First, false>(q, guard, chunk, sum, n);
        Frame<P, Channels, First, true>(q, guard, chunk, sum, n + 1);
    }
    for (; n < count; ++n) {
        q.y3 = P::Value(q.k2);
        Frame<P, Channels, First, false>(q, guard, chunk, sum, n);
        std::swap(q.p1, q.p2);
        std::swap(q.k1, q.k2);
    }
    P::StoreWide(s.p1 + l0, q.p1);
    P::StoreWide(s.p2 + l0, q.p2);
    P::StoreWide(s.y1 + l0, P::Value(q.k1));
    P::StoreWide(s.y2 + l0, P::Value(q.k2));
    P::StoreWide(s.y3 + l0, q.y3);
    return P::Fits(guard);
}

// Every lane pair over one chunk, the band sum then in place of the input.
// False, with the chunk untouched, if a pair left the range of P.
template <class P>
bool RunChunk(Lanes &s, int lanes, int channels, int32_t *chunk, int count) {
    int64_t sum[kChunkFrames * 2];
    bool fits = true;
    for (int l = 0; l < lanes; l += 2) {
        if (channels == 2) {
            fits &= l == 0 ? RunPair<P, 2, true>(s, l, chunk, sum, count) : RunPair<P, 2, false>(s, l, chunk, sum, count);
        } else {
            fits &= l == 0 ? RunPair<P, 1, true>(s, l, chunk, sum, count) : RunPair<P, 1, false>(s, l, chunk, sum, count);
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
