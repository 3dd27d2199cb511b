// The equalizer's block forms (private to IIRFilter.cpp and its kernel files).
//
// All bands run side by side over chunks of a block. Lane l holds band
// l / channels of channel l % channels: its coefficients and its state through
// the chunk. Lanes past the last band have zero coefficients and zero state,
// so they stay 0 and add 0 to the sum.
//
// The recurrence of one band, written once over a lane type of
// buffers/Q24Lanes.h (a pair: the two channels of a band, or two bands of a
// mono signal; or two pairs, QuadNeon):
//
//     y[n] = Mul64(x[n] - x[n-2], alpha) + Mul64(y[n-1], gamma) - Mul64(y[n-2], beta)
//     out[n] += Mul64(y[n], gain)      (summed mod 2^64; the low 32 bits are the output)
//
// where alpha (x[n] - x[n-2]) is taken as alpha x[n] - alpha x[n-2], the
// products of the two latest inputs being carried from chunk to chunk. A pass
// runs a few units at once over the chunk: they share each frame's input, its
// step x[n] - x[n-2] and the load and store of its sum. For samples of a few
// times full scale the designed resonators keep their outputs (and the steps)
// where the NEON types' 32-bit values are exact; a chunk that goes beyond
// (inputs near the 32-bit limits, coefficients or rings set from outside) is
// redone through the plain form, so every form gives the same result for any
// state and input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "buffers/Q24Lanes.h"

namespace eqforms {

constexpr int kChunkFrames = 256;
constexpr int kLaneSlots = 64;  // 31 bands x 2 channels, in whole vectors of 8
// Units of lanes a pass takes at most: as many as stay in registers (quads
// in 32 vector registers on AArch64, pairs in 16 quad registers on ARMv7).
#if defined(__aarch64__)
constexpr int kNeonPass = 3;
#else
constexpr int kNeonPass = 2;
#endif
constexpr int kPlainPass = 1;

struct alignas(64) Lanes {
    int64_t alpha[kLaneSlots], gamma[kLaneSlots], beta[kLaneSlots], gain[kLaneSlots];
    // alpha times the two latest inputs, mod 2^64: alpha (x - x2) = alpha x -
    // alpha x2 mod 2^64, the low 64 bits of the product that Mul64 keeps.
    int64_t p1[kLaneSlots], p2[kLaneSlots];
    int64_t y1[kLaneSlots], y2[kLaneSlots], y3[kLaneSlots];  // the three latest outputs
    // A mono chunk with every sample twice, read as a stereo one. (It is the
    // caller's memory, as the NEON guard asks of what its kernels narrow.)
    int32_t repeated[kChunkFrames * 2];
};

// The lane count of a lane type and its share of the sum, which takes two
// lanes a frame: a pair's own two lanes, or four lanes folded onto two
// (QuadNeon: lanes 0 and 2 onto 0, 1 and 3 onto 1).
template <class P>
struct Shape {
    static constexpr int kLanes = 2;
    using Sum = P;
    static typename P::N Repeat(const int32_t *p) { return P::Load(p); }
    static typename P::W Add(typename P::W acc, typename P::K k, typename P::N c) { return P::AddMul(acc, k, c); }
    static typename P::W Start(typename P::K k, typename P::N c) { return P::Mul(k, c); }
};
template <class P>
    requires(P::kLanes == 4)
struct Shape<P> {
    static constexpr int kLanes = 4;
    using Sum = typename P::Pair;
    static typename P::N Repeat(const int32_t *p) { return P::LoadRepeat(p); }
    static typename P::S Add(typename P::S acc, typename P::K k, typename P::N c) { return P::AddOut(acc, k, c); }
    static typename P::S Start(typename P::K k, typename P::N c) { return P::MulOut(k, c); }
};

// The coefficients and the two latest kept outputs of one unit of lanes
// (a pair, or two pairs in QuadNeon). The two latest values swap roles from
// frame to frame instead of moving: after an even number of frames k1
// belongs to the latest frame.
template <class P>
struct UnitState {
    typename P::N alpha, gamma, beta, gain;
    typename P::K k1, k2;
};

// G units through a chunk; they share the input, and from the third frame on
// its step x[n] - x[n-2], so that alpha (x[n] - x[n-2]) is one product. The
// carried products (p1, p2) serve the first two frames, y3 (the third latest
// output) the end.
template <class P, int G>
struct PassState {
    UnitState<P> unit[G];
    typename P::N x1, x2;
    typename P::W p1[G], p2[G], y3[G];
};

// Frame n of a pass: with Odd the roles of the two latest values are swapped,
// with Carried alpha x[n-2] is the carried product. The chunk is read as
// stereo (a mono one with every sample twice). The pass's share of the output
// adds to `sum` (two lanes a frame), or is stored there with First.
template <class P, int G, bool First, bool Odd, bool Carried>
inline void Frame(PassState<P, G> &q, typename P::Guard &guard, const int32_t *chunk, int64_t *sum, int n) {
    using W = typename P::W;
    using Sum = typename Shape<P>::Sum;
    const typename P::N x = Shape<P>::Repeat(chunk + 2 * n);
    typename P::N &xOld = Odd ? q.x1 : q.x2;
    typename Sum::W out;
    if (!First) out = Sum::LoadWide(sum + 2 * n);
    typename P::D step;  // x[n] - x[n-2], for every unit
    if (!Carried) step = P::Step(x, xOld);
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        UnitState<P> &b = q.unit[g];
        typename P::K &kOld = Odd ? b.k1 : b.k2;
        W a;
        if (Carried) {
            W &pOld = Odd ? q.p1[g] : q.p2[g];
            const W p = P::Product(x, b.alpha);
            a = P::Sub(p, pOld);
            pOld = p;
        } else {
            a = P::StepProduct(step, b.alpha);
        }
        const W y = P::SubMul(P::AddMul(P::Round(a), Odd ? b.k2 : b.k1, b.gamma), kOld, b.beta);
        const typename P::K k = P::Keep(y);
        P::Track(guard, k);
        kOld = k;
        out = First && g == 0 ? Shape<P>::Start(k, b.gain) : Shape<P>::Add(out, k, b.gain);
    }
    xOld = x;
    Sum::StoreWide(sum + 2 * n, out);
}

// A frame on its own (the first two, the last few), keeping the third latest output.
template <class P, int G, bool First, bool Carried>
inline void LastFrame(PassState<P, G> &q, typename P::Guard &guard, const int32_t *chunk, int64_t *sum, int n) {
    for (int g = 0; g < G; ++g) q.y3[g] = P::Value(q.unit[g].k2);
    Frame<P, G, First, false, Carried>(q, guard, chunk, sum, n);
    std::swap(q.x1, q.x2);
    for (int g = 0; g < G; ++g) {
        std::swap(q.p1[g], q.p2[g]);
        std::swap(q.unit[g].k1, q.unit[g].k2);
    }
}

// G units from lane l0 on over a chunk of `count` frames. False if a kept
// value left the range of P (the state is then spoilt).
template <class P, int G, bool First>
bool RunPass(Lanes &s, int l0, const int32_t *chunk, int64_t *sum, int count) {
    constexpr int L = Shape<P>::kLanes;
    typename P::Guard guard = P::Open();
    PassState<P, G> q;
    for (int g = 0; g < G; ++g) {
        const int l = l0 + L * g;
        const auto coefficient = [&](const int64_t *c) {
            int32_t narrow[L];
            for (int i = 0; i < L; ++i) narrow[i] = static_cast<int32_t>(c[l + i]);
            return P::Load(narrow);
        };
        UnitState<P> &b = q.unit[g];
        b.alpha = coefficient(s.alpha), b.gamma = coefficient(s.gamma);
        b.beta = coefficient(s.beta), b.gain = coefficient(s.gain);
        q.p1[g] = P::LoadWide(s.p1 + l), q.p2[g] = P::LoadWide(s.p2 + l);
        q.y3[g] = P::LoadWide(s.y3 + l);
        b.k1 = P::Keep(P::LoadWide(s.y1 + l)), b.k2 = P::Keep(P::LoadWide(s.y2 + l));
        P::Track(guard, b.k1);
        P::Track(guard, b.k2);
    }
    const int32_t none[L] = {};
    q.x1 = q.x2 = P::Load(none);  // set by the first two frames
    if (count > 2) {
        // The first two frames from the carried products, then all but the
        // last one to four in even runs, then the rest one by one.
        Frame<P, G, First, false, true>(q, guard, chunk, sum, 0);
        Frame<P, G, First, true, true>(q, guard, chunk, sum, 1);
        int n = 2;
        for (; n + 4 < count; n += 4) {
            Frame<P, G, First, false, false>(q, guard, chunk, sum, n);
            Frame<P, G, First, true, false>(q, guard, chunk, sum, n + 1);
            Frame<P, G, First, false, false>(q, guard, chunk, sum, n + 2);
            Frame<P, G, First, true, false>(q, guard, chunk, sum, n + 3);
        }
        for (; n < count; ++n) LastFrame<P, G, First, false>(q, guard, chunk, sum, n);
        for (int g = 0; g < G; ++g) {
            q.p1[g] = P::Product(q.x1, q.unit[g].alpha);
            q.p2[g] = P::Product(q.x2, q.unit[g].alpha);
        }
    } else {
        for (int n = 0; n < count; ++n) LastFrame<P, G, First, true>(q, guard, chunk, sum, n);
    }
    for (int g = 0; g < G; ++g) {
        const int l = l0 + L * g;
        P::StoreWide(s.p1 + l, q.p1[g]);
        P::StoreWide(s.p2 + l, q.p2[g]);
        P::StoreWide(s.y1 + l, P::Value(q.unit[g].k1));
        P::StoreWide(s.y2 + l, P::Value(q.unit[g].k2));
        P::StoreWide(s.y3 + l, q.y3[g]);
    }
    return P::Fits(guard);
}

// A pass of G units (G at most Most) from lane l0 on.
template <class P, int Most, bool First>
bool RunPassOf(int G, Lanes &s, int l0, const int32_t *chunk, int64_t *sum, int count) {
    if constexpr (Most > 1) {
        if (G < Most) return RunPassOf<P, Most - 1, First>(G, s, l0, chunk, sum, count);
    }
    return RunPass<P, Most, First>(s, l0, chunk, sum, count);
}

// Every unit of lanes over one chunk, in passes of up to Most units as even
// as they come, the band sum then in place of the input. False, with the
// chunk untouched, if a pass left the range of P.
template <class P, int Most>
bool RunChunk(Lanes &s, int lanes, int channels, int32_t *chunk, int count) {
    constexpr int L = Shape<P>::kLanes;
    using Sum = typename Shape<P>::Sum;
    int64_t sum[kChunkFrames * 2];
    const int32_t *input = chunk;
    if (channels == 1) {
        for (int n = 0; n < count; ++n) s.repeated[2 * n] = s.repeated[2 * n + 1] = chunk[n];
        input = s.repeated;
    }
    bool fits = true;
    const int units = (lanes + L - 1) / L;
    const int passes = (units + Most - 1) / Most;
    for (int pass = 0, unit = 0; pass < passes; ++pass) {
        const int G = (units - unit) / (passes - pass);  // the larger passes last
        const int l = L * unit;
        fits &= pass == 0 ? RunPassOf<P, Most, true>(G, s, l, input, sum, count)
                          : RunPassOf<P, Most, false>(G, s, l, input, sum, count);
        unit += G;
    }
    if (!fits) return false;
    if (channels == 2) {
        const int64_t *from = sum;
        int32_t *to = chunk;
        for (int n = count / 4; n > 0; --n, from += 8, to += 8) {
            Sum::StoreLowTwo(to, Sum::LoadWide(from), Sum::LoadWide(from + 2));
            Sum::StoreLowTwo(to + 4, Sum::LoadWide(from + 4), Sum::LoadWide(from + 6));
        }
        for (int n = count % 4; n > 0; --n, from += 2, to += 2) Sum::StoreLow(to, Sum::LoadWide(from));
    } else {
        for (int n = 0; n < count; ++n)
            chunk[n] = static_cast<int32_t>(static_cast<uint64_t>(sum[2 * n]) + static_cast<uint64_t>(sum[2 * n + 1]));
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
