// The limiter's kernels on lanes, private to SoftwareLimiter.cpp. While idle
// and settled the gains stay fixed, so every output is the fixed gain times
// the sample leaving the delay line, kLanes samples of one channel at a time;
// while both channels of stereo frames limit, they run as the two lanes of a
// pair. The plain form is the per-sample loop in SoftwareLimiter.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffers/FixedPoint.h"
#include "buffers/Q24Lanes.h"

namespace limiter {

// |INT32_MIN| does not fit: magnitudes are compared as unsigned. The largest
// is 2^31, so none is kNoPeak.
inline uint32_t Magnitude(int32_t x) { return static_cast<uint32_t>(q24::Abs(x)); }

constexpr uint32_t kNoPeak = UINT32_MAX;

// gate * 2^24 / level, truncated; level > 0.
inline int32_t Ratio(int32_t gate, uint32_t level) {
    return static_cast<int32_t>((static_cast<int64_t>(gate) * q24::kOne) / static_cast<int64_t>(level));
}

// Mul(v, k) + c is (v * k + Bias(c)) >> 24 in 64 bits, low 32 bits kept.
inline int64_t Bias(int32_t c) { return q24::kRound + static_cast<int64_t>(c) * q24::kOne; }

// |out| > gate, for gate >= 0, is out + gate above this, taken as unsigned;
// no output passes a negative gate.
inline uint32_t OutRange(int32_t gate) { return gate < 0 ? UINT32_MAX : 2 * static_cast<uint32_t>(gate); }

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
// raise the maximum met so far: two registers of them are checked against it
// at once and, when none does, all get it; a register that does is scanned.
// On one lane this is the plain loop, two slots at a time.
template <class L>
void SuffixMaxima(uint32_t *slots) {
    using V = typename L::V;
    constexpr int k = L::kLanes;
    uint32_t m = 0;
    V most = L::Splat(0);
    const auto Scan = [&](uint32_t *s) {
        for (int j = k - 1; j >= 0; --j) {
            if (s[j] > m) m = s[j];
            s[j] = m;
        }
        most = L::Splat(static_cast<int32_t>(m));
    };
    for (uint32_t *s = slots + 256 - 2 * k;; s -= 2 * k) {
        int32_t *const low = reinterpret_cast<int32_t *>(s), *const high = low + k;
        const V raisesHigh = L::AboveUnsigned(L::Load(high), most);
        if (!L::Any(L::Or(L::AboveUnsigned(L::Load(low), most), raisesHigh))) {
            L::Store(low, most);
            L::Store(high, most);
        } else {
            if (L::Any(raisesHigh)) {
                Scan(s + k);
            } else {
                L::Store(high, most);
            }
            if (L::Any(L::AboveUnsigned(L::Load(low), most))) {
                Scan(s);
            } else {
                L::Store(low, most);
            }
        }
        if (s == slots) break;
    }
}

// One channel of the stereo kernel below: its settings and the state of its
// block call, the window and delay slots from `pos` on.
struct Channel {
    // keep and hold are gains (q24::lanes::IsGain).
    int32_t gate, keep, take, hold, releaseStep;
    int32_t smoothed, gain;
    uint32_t pos, lap;
    // The peak that limitTerm, Mul(gate / peak, take), was found for.
    uint32_t lastPeak;
    int32_t limitTerm;
    int32_t *delay;
    uint32_t *window;
};

}  // namespace limiter

// Two channels as the two lanes of a frame type P of buffers/Q24Lanes.h
// (FrameNeon, FrameAvx2; left in lane 0).
//
// On x86 the kernel and its frame type are for processors with AVX2 (they use
// SSE4.1 and carry the AVX2 target), called only when dqx::cpu::Has(Level::Avx2).
#if DQX_X86
DQX_BEGIN_AVX2
#endif
namespace limiter {
namespace {

#if DQX_X86
#define DQX_LIMITER_RARE inline
#else
#define DQX_LIMITER_RARE __attribute__((noinline))
#endif

// The stereo kernel's rare steps, out of its loop on ARM, where that keeps
// the loop's registers; x86 keeps its vector registers only with them inside
// (no vector register outlives a call there). A new quotient for a
// channel whose peak changed but stays above its gate; false, with nothing
// changed, if a channel's peak fell to its gate.
template <class P>
DQX_LIMITER_RARE bool Retarget(Channel &l, Channel &r, typename P::V peak) {
    const uint32_t pl = static_cast<uint32_t>(P::template Lane<0>(peak));
    const uint32_t pr = static_cast<uint32_t>(P::template Lane<1>(peak));
    const bool newL = pl != l.lastPeak, newR = pr != r.lastPeak;
    if ((newL && pl <= static_cast<uint32_t>(l.gate)) | (newR && pr <= static_cast<uint32_t>(r.gate))) return false;
    if (newL) l.limitTerm = q24::Mul(Ratio(l.gate, pl), l.take);
    if (newR) r.limitTerm = q24::Mul(Ratio(r.gate, pr), r.take);
    l.lastPeak = pl;
    r.lastPeak = pr;
    return true;
}

// The hard limit of the plain step, lane by lane: an output past its gate
// comes from the gain that brings the sample to the gate. Stores the frame's
// outputs and returns the gains.
template <class P>
DQX_LIMITER_RARE typename P::V HardLimit(const Channel &l, const Channel &r, typename P::V y, typename P::V gain,
                                         typename P::V out, int32_t *frame) {
    int32_t gl = P::template Lane<0>(gain), gr = P::template Lane<1>(gain);
    int32_t ol = P::template Lane<0>(out), orr = P::template Lane<1>(out);
    const int32_t yl = P::template Lane<0>(y), yr = P::template Lane<1>(y);
    if (static_cast<uint32_t>(ol) + static_cast<uint32_t>(l.gate) > OutRange(l.gate)) {
        gl = Ratio(l.gate, Magnitude(yl));
        ol = q24::Mul(gl, yl);
    }
    if (static_cast<uint32_t>(orr) + static_cast<uint32_t>(r.gate) > OutRange(r.gate)) {
        gr = Ratio(r.gate, Magnitude(yr));
        orr = q24::Mul(gr, yr);
    }
    frame[0] = ol;
    frame[1] = orr;
    return P::Pair(gl, gr);
}

// Both channels limiting: frames run until one of the channels would stop
// limiting, returning true with that frame left for the channels on their own
// (its window slots stored again by them, to the same values), or until a
// channel's lap ends (pos then 256, the lap's end left to the caller), or the
// frames run out.
template <class P>
bool StereoLimiting(Channel &l, Channel &r, int32_t *&frames, uint32_t &count) {
    using V = typename P::V;
    const V gate = P::Pair(l.gate, r.gate);
    const V range = P::Pair(static_cast<int32_t>(OutRange(l.gate)), static_cast<int32_t>(OutRange(r.gate)));
    const typename P::G keep = P::Gain(l.keep, r.keep), hold = P::Gain(l.hold, r.hold);
    const typename P::T release = P::Term(l.releaseStep, r.releaseStep);
    typename P::T limit = P::Term(l.limitTerm, r.limitTerm);
    V smoothed = P::Pair(l.smoothed, r.smoothed), gain = P::Pair(l.gain, r.gain);
    V lap = P::Pair(static_cast<int32_t>(l.lap), static_cast<int32_t>(r.lap));
    V last = P::Pair(static_cast<int32_t>(l.lastPeak), static_cast<int32_t>(r.lastPeak));

    uint32_t n = count;
    if (n == 0) return false;
    if (n > 256 - l.pos) n = 256 - l.pos;
    if (n > 256 - r.pos) n = 256 - r.pos;
    // Each window and delay pointer walks from slot pos: the magnitude and
    // the sample are stored there, then the slot after it read (slot 256 of
    // the window is the 0 that stays; the delay line's is slot 0).
    int32_t *wl = reinterpret_cast<int32_t *>(l.window + l.pos), *wr = reinterpret_cast<int32_t *>(r.window + r.pos);
    int32_t *dl = l.delay + l.pos, *dr = r.delay + r.pos;
    int32_t *q = frames;

    // One frame; false if it is left unrun.
    const auto Frame = [&](bool wrapL, bool wrapR) __attribute__((always_inline)) {
        const V x = P::LoadFrame(q);
        const V mag = P::Abs(x);
        P::StoreLanes(wl++, wr++, mag);
        lap = P::MaxUnsigned(lap, mag);
        const V peak = P::MaxUnsigned(lap, P::LoadLanes(wl, wr));
        if (__builtin_expect(!P::Same(peak, last), 0)) {
            if (!Retarget<P>(l, r, peak)) return false;
            last = peak;
            limit = P::Term(l.limitTerm, r.limitTerm);
        }
        P::StoreLanes(dl++, dr++, x);
        const V y = P::LoadLanes(wrapL ? l.delay : dl, wrapR ? r.delay : dr);
        smoothed = P::MulAdd(smoothed, keep, limit);
        gain = P::Min(smoothed, P::MulAdd(gain, hold, release));
        const V out = P::Mul(gain, y);
        if (__builtin_expect(P::Above(P::Add(out, gate), range), 0))
            gain = HardLimit<P>(l, r, y, gain, out, q);
        else
            P::StoreFrame(q, out);
        q += 2;
        return true;
    };

    // The last frame of a lap reads slot 0 of its delay line: it runs last.
    const bool wrapL = n == 256 - l.pos, wrapR = n == 256 - r.pos;
    int32_t *const body = frames + 2 * static_cast<std::ptrdiff_t>(n - (wrapL || wrapR));
    bool event = false;
    while (q != body)
        if (!Frame(false, false)) {
            event = true;
            break;
        }
    if (!event && q != frames + 2 * static_cast<std::ptrdiff_t>(n)) event = !Frame(wrapL, wrapR);

    const uint32_t done = static_cast<uint32_t>((q - frames) / 2);
    frames = q;
    count -= done;
    l.pos += done;
    r.pos += done;
    l.smoothed = P::template Lane<0>(smoothed);
    r.smoothed = P::template Lane<1>(smoothed);
    l.gain = P::template Lane<0>(gain);
    r.gain = P::template Lane<1>(gain);
    l.lap = static_cast<uint32_t>(P::template Lane<0>(lap));
    r.lap = static_cast<uint32_t>(P::template Lane<1>(lap));
    return event;
}

#undef DQX_LIMITER_RARE

}  // namespace
}  // namespace limiter
#if DQX_X86
DQX_END_AVX2
#endif
