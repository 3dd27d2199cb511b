#include "modules/eq_gain/SoftwareLimiter.h"

#include <cstddef>
#include <cstring>

#include "buffers/FixedPoint.h"
#include "platform/Cpu.h"

#include "modules/eq_gain/SoftwareLimiterLanes.h"
#include "modules/eq_gain/Tuning.h"

#if DQX_X86
#include <immintrin.h>
#endif

namespace {

using namespace tuning::limiter;

// |INT32_MIN| does not fit: magnitudes are compared as unsigned. The largest
// is 2^31, so none is kNoPeak.
inline uint32_t Magnitude(int32_t x) { return static_cast<uint32_t>(q24::Abs(x)); }

constexpr uint32_t kNoPeak = UINT32_MAX;

// gate * 2^24 / level, truncated; level > 0.
inline int32_t Ratio(int32_t gate, uint32_t level) {
    return static_cast<int32_t>((static_cast<int64_t>(gate) * q24::kOne) / static_cast<int64_t>(level));
}

}  // namespace

LimiterSettings::LimiterSettings()
    : smoothKeep(kSmoothKeep),
      smoothTake(kSmoothTake),
      releaseStep(kReleaseStep),
      releaseKeep(kReleaseKeep),
      gateLevel(kDefaultGate),
      idleTarget(kIdleTarget) {}

SoftwareLimiter::SoftwareLimiter()
    : appliedGain(q24::kOne),
      smoothedTarget(q24::kOne),
      lapPeak(0),
      writePos(0),
      limiting(false) {
    ResetLimiter();
}

namespace {
// A negative gate would let the hard limit divide by a zero sample.
dqx::q24 GateFrom(float level) {
    const dqx::q24 gate = q24::FromFloat(level);
    return gate < 0 ? 0 : gate;
}
}  // namespace

void LimiterSettings::SetGate(float level) { gateLevel = GateFrom(level); }

void SoftwareLimiter::ResetLimiter() {
    memset(delayLine, 0, sizeof delayLine);
    ClearPeaks();
    limiting = false;
    writePos = 0;
    appliedGain = q24::kOne;
    smoothedTarget = q24::kOne;
}

void SoftwareLimiter::ClearPeaks() {
    memset(peakWindow, 0, sizeof peakWindow);
    lapPeak = 0;
}

// Once per lap while limiting. An AVX-512 form of this gained 5 % of the
// limiting path on x86 and went.
void SoftwareLimiter::EndLap() {
    // Both channels limiting, 4096 frames at +12 dBFS: x86 SSE2 19.9 us
    // against 21.8 us on one lane.
    if (dqx::cpu::Has(dqx::cpu::Level::Baseline)) return limiter::SuffixMaxima<q24::lanes::Baseline>(peakWindow);
    limiter::SuffixMaxima<q24::lanes::Scalar>(peakWindow);
}

int SoftwareLimiter::Process(int sample) {
    int32_t v = sample;
    Process(&v, 1, 1);
    return v;
}

SoftwareLimiter::Run SoftwareLimiter::Begin() const {
    // No magnitude is kNoPeak, so the first peak of a call is always checked
    // against the gate, even one of 0 when the window has just emptied.
    return Run{smoothedTarget, appliedGain, static_cast<uint32_t>(writePos) & 255, limiting, lapPeak, kNoPeak, 0};
}

void SoftwareLimiter::Finish(const Run &run) {
    smoothedTarget = run.smoothed;
    appliedGain = run.gain;
    writePos = static_cast<int32_t>(run.pos);
    limiting = run.on;
    lapPeak = run.lap;
}

void SoftwareLimiter::Process(int32_t *samples, uint32_t count, int stride) {
    Run run = Begin();
    Continue(run, samples, count, stride);
    Finish(run);
}

__attribute__((always_inline)) inline void SoftwareLimiter::Continue(Run &run, int32_t *samples, uint32_t count,
                                                                     int stride) {
    const int32_t gate = gateLevel;
    const uint32_t gateMag = static_cast<uint32_t>(gate);
    // |out| > gate, for gate >= 0, is out + gate outside [0, 2 gate]; no output
    // passes a negative gate.
    const uint32_t outRange = gate < 0 ? UINT32_MAX : 2 * gateMag;
    const int32_t keep = smoothKeep;
    const int32_t take = smoothTake;
    const int32_t hold = releaseKeep;
    // Mul(v, k) + c is (v * k + 2^23 + c * 2^24) >> 24 in 64 bits, low 32 bits
    // kept. The target enters the smoothing only as Mul(target, take).
    const auto Bias = [](int32_t c) { return q24::kRound + static_cast<int64_t>(c) * q24::kOne; };
    const auto MulAdd = [](int32_t v, int32_t k, int64_t bias) {
        return static_cast<int32_t>((static_cast<int64_t>(v) * k + bias) >> 24);
    };
    const int64_t idleBias = Bias(q24::Mul(idleTarget, take));
    const int64_t releaseBias = Bias(releaseStep);

    int32_t smoothed = run.smoothed;
    int32_t gain = run.gain;
    uint32_t pos = run.pos;
    bool on = run.on;
    uint32_t lap = run.lap;
    uint32_t lastPeak = run.lastPeak;
    int64_t limitBias = run.limitBias;

    // One sample's gains and output, the delay line stepped; true when the
    // gains are left as they were.
    const auto Step = [&](int32_t *p, int32_t x, int64_t bias) {
        const int32_t y = delayLine[(pos + 1) & 255];
        delayLine[pos] = x;
        pos = (pos + 1) & 255;
        const int32_t nextSmoothed = MulAdd(smoothed, keep, bias);
        const int32_t release = MulAdd(gain, hold, releaseBias);
        const int32_t nextGain = nextSmoothed < release ? nextSmoothed : release;
        bool same = nextSmoothed == smoothed && nextGain == gain;
        smoothed = nextSmoothed;
        gain = nextGain;
        int32_t out = q24::Mul(gain, y);
        if (static_cast<uint32_t>(out) + gateMag > outRange) {
            // |y| > 0 here, as Mul(gain, 0) = 0.
            gain = Ratio(gate, Magnitude(y));
            out = q24::Mul(gain, y);
            same = false;
        }
        *p = out;
        return same;
    };

    const std::ptrdiff_t advance = stride;
    int32_t *p = samples;
    int32_t *const end = samples + static_cast<std::ptrdiff_t>(count) * stride;
    while (p != end) {
        if (on) {
            // Limiting, to the end of the lap at most.
            const std::ptrdiff_t left = (end - p) / advance;
            const std::ptrdiff_t lapLeft = 256 - static_cast<std::ptrdiff_t>(pos);
            int32_t *const stop = p + (left < lapLeft ? left : lapLeft) * advance;
            while (p != stop) {
                const int32_t x = *p;
                const uint32_t mag = Magnitude(x);
                peakWindow[pos] = mag;
                if (mag > lap) lap = mag;
                const uint32_t later = peakWindow[pos + 1];
                const uint32_t peak = lap > later ? lap : later;
                if (peak != lastPeak) {
                    if (peak <= gateMag) {
                        on = false;
                        Step(p, x, idleBias);
                        p += advance;
                        break;
                    }
                    lastPeak = peak;
                    // peak > gate >= 0, so the quotient is below 1.0.
                    limitBias = Bias(q24::Mul(Ratio(gate, peak), take));
                }
                Step(p, x, limitBias);
                p += advance;
            }
            // Still limiting after slot 255: the next lap starts.
            if (on && pos == 0) {
                EndLap();
                lap = 0;
            }
            continue;
        }
        // Idle.
        const int32_t x = *p;
        if (Magnitude(x) > gateMag) {
            memset(peakWindow, 0, sizeof peakWindow);
            lap = 0;
            on = true;
            continue;
        }
        const bool settled = Step(p, x, idleBias);
        p += advance;
        // Idle and settled: the gains stay as they are until a sample passes
        // the gate or an output would.
        if (settled) {
            std::ptrdiff_t left = (end - p) / advance;
            // Whole registers where the gains allow (the kernel takes them
            // as not negative).
            const bool wide = q24::lanes::Baseline::kLanes > 1 && gain >= 0 && gate >= 0 &&
                              dqx::cpu::Has(dqx::cpu::Level::Baseline);
            while (left > 0) {
                // The idle path (conversions and both limiters) per stereo frame
                // went from 64.8 to 30.6 instructions on armv7 NEON and from
                // 58.4 to 27.5 on aarch64; x86 SSE2 runs both idle limiters
                // over 4096 frames in 4.5 us against 7.7 us on one lane.
                if (wide) {
                    const std::ptrdiff_t ran = limiter::SettledLanes<q24::lanes::Baseline>(
                        gain, gate, p, stride, left, delayLine, pos);
                    p += ran * advance;
                    pos += static_cast<uint32_t>(ran);
                    left -= ran;
                    if (left == 0) break;
                }
                const int32_t xi = *p;
                const int32_t oi = q24::Mul(gain, delayLine[(pos + 1) & 255]);
                if (Magnitude(xi) > gateMag || static_cast<uint32_t>(oi) + gateMag > outRange) break;
                delayLine[pos] = xi;
                pos = (pos + 1) & 255;
                *p = oi;
                p += advance;
                --left;
            }
        }
    }

    run = Run{smoothed, gain, pos, on, lap, lastPeak, limitBias};
}

__attribute__((noinline)) void SoftwareLimiter::ContinueApart(Run &run, int32_t *samples, uint32_t count,
                                                              int stride) {
    Continue(run, samples, count, stride);
}

#if DQX_X86
// Both channels limiting, as the two lanes of one vector (64-bit lanes, for
// the products' full width; x86 with AVX2 only: both channels limiting, 8192
// samples at +12 dBFS take 10.9 us against 19.5 us as two channel runs; the
// headphone chain is 8.8 times as fast as its sox equivalent with it, 8.4
// without, bench/compare round by round).
// frames run until one
// of the channels would stop limiting or an output would pass its gate,
// returning true with that frame left unrun, or
// until a channel's lap ends (its lap end done), or the frames run out.
DQX_TARGET_AVX2 bool SoftwareLimiter::StereoLanes(SoftwareLimiter &left, SoftwareLimiter &right, Run &l, Run &r,
                                                  int32_t *&p, uint32_t &count) {
    const auto Bias = [](int32_t c) { return q24::kRound + static_cast<int64_t>(c) * q24::kOne; };
    const auto Range = [](int32_t gate) { return gate < 0 ? UINT32_MAX : 2 * static_cast<uint32_t>(gate); };
    const uint32_t gateL = static_cast<uint32_t>(left.gateLevel), gateR = static_cast<uint32_t>(right.gateLevel);
    const uint32_t rangeL = Range(left.gateLevel), rangeR = Range(right.gateLevel);
    // 64-bit lanes, left low: each value in the low half of its lane, where
    // _mm_mul_epi32 takes it as signed.
    const __m128i keep = _mm_set_epi64x(right.smoothKeep, left.smoothKeep);
    const __m128i hold = _mm_set_epi64x(right.releaseKeep, left.releaseKeep);
    const __m128i release = _mm_set_epi64x(Bias(right.releaseStep), Bias(left.releaseStep));
    __m128i limit = _mm_set_epi64x(r.limitBias, l.limitBias);
    const __m128i round = _mm_set1_epi64x(q24::kRound);
    __m128i smoothed = _mm_set_epi64x(r.smoothed, l.smoothed);
    __m128i gain = _mm_set_epi64x(r.gain, l.gain);
    uint32_t peakL = l.lastPeak, peakR = r.lastPeak;
    int32_t *const delayL = left.delayLine, *const delayR = right.delayLine;
    uint32_t *const windowL = left.peakWindow, *const windowR = right.peakWindow;
    uint32_t posL = l.pos, posR = r.pos, lapL = l.lap, lapR = r.lap;

    uint32_t n = count;
    if (n > 256 - posL) n = 256 - posL;
    if (n > 256 - posR) n = 256 - posR;
    int32_t *q = p;
    int32_t *const stop = p + 2 * static_cast<std::ptrdiff_t>(n);
    bool event = false;
    while (q != stop) {
        const int32_t xl = q[0], xr = q[1];
        const uint32_t ml = Magnitude(xl), mr = Magnitude(xr);
        const uint32_t al = ml > lapL ? ml : lapL, ar = mr > lapR ? mr : lapR;
        const uint32_t laterL = windowL[posL + 1], laterR = windowR[posR + 1];
        const uint32_t nowL = al > laterL ? al : laterL, nowR = ar > laterR ? ar : laterR;
        if ((nowL != peakL) | (nowR != peakR)) {
            // A new quotient for a channel whose peak changed but stays above
            // its gate; the end of limiting is left to the channel itself.
            if ((nowL != peakL && nowL <= gateL) | (nowR != peakR && nowR <= gateR)) {
                event = true;
                break;
            }
            if (nowL != peakL) {
                peakL = nowL;
                l.limitBias = Bias(q24::Mul(Ratio(left.gateLevel, nowL), left.smoothTake));
            }
            if (nowR != peakR) {
                peakR = nowR;
                r.limitBias = Bias(q24::Mul(Ratio(right.gateLevel, nowR), right.smoothTake));
            }
            limit = _mm_set_epi64x(r.limitBias, l.limitBias);
        }
        const int32_t yl = delayL[(posL + 1) & 255], yr = delayR[(posR + 1) & 255];
        const __m128i nextSmoothed = _mm_srli_epi64(_mm_add_epi64(_mm_mul_epi32(smoothed, keep), limit), 24);
        const __m128i released = _mm_srli_epi64(_mm_add_epi64(_mm_mul_epi32(gain, hold), release), 24);
        const __m128i nextGain = _mm_min_epi32(nextSmoothed, released);
        const __m128i y = _mm_insert_epi32(_mm_cvtsi32_si128(yl), yr, 2);
        const __m128i out = _mm_srli_epi64(_mm_add_epi64(_mm_mul_epi32(nextGain, y), round), 24);
        const int32_t ol = _mm_cvtsi128_si32(out), orr = _mm_extract_epi32(out, 2);
        if ((static_cast<uint32_t>(ol) + gateL > rangeL) | (static_cast<uint32_t>(orr) + gateR > rangeR)) {
            event = true;
            break;
        }
        windowL[posL] = ml;
        windowR[posR] = mr;
        lapL = al;
        lapR = ar;
        delayL[posL] = xl;
        delayR[posR] = xr;
        ++posL;
        ++posR;
        smoothed = nextSmoothed;
        gain = nextGain;
        q[0] = ol;
        q[1] = orr;
        q += 2;
    }
    count -= static_cast<uint32_t>((q - p) / 2);
    p = q;
    l.smoothed = _mm_cvtsi128_si32(smoothed);
    r.smoothed = _mm_extract_epi32(smoothed, 2);
    l.gain = _mm_cvtsi128_si32(gain);
    r.gain = _mm_extract_epi32(gain, 2);
    // Still limiting after slot 255: the next lap starts.
    if (posL == 256) {
        left.EndLap();
        lapL = 0;
    }
    if (posR == 256) {
        right.EndLap();
        lapR = 0;
    }
    l.pos = posL & 255;
    r.pos = posR & 255;
    l.lap = lapL;
    r.lap = lapR;
    l.lastPeak = peakL;
    r.lastPeak = peakR;
    return event;
}
#endif

void SoftwareLimiter::ProcessStereo(SoftwareLimiter &left, SoftwareLimiter &right, int32_t *frames, uint32_t count) {
#if DQX_X86
    if (dqx::cpu::Has(dqx::cpu::Level::Avx2)) {
        Run l = left.Begin(), r = right.Begin();
        int32_t *p = frames;
        while (count > 0) {
            if (l.on && r.on) {
                if (!StereoLanes(left, right, l, r, p, count)) continue;
                // The frame that needs more, each channel on its own.
                left.ContinueApart(l, p, 1, 2);
                right.ContinueApart(r, p + 1, 1, 2);
                p += 2;
                --count;
                continue;
            }
            if (!l.on && !r.on) {
                // Neither limits: the rest as block calls of their own, the
                // same as one call when split (the cached quotient follows
                // from the peak alone).
                left.Finish(l);
                right.Finish(r);
                left.Process(p, count, 2);
                right.Process(p + 1, count, 2);
                return;
            }
            // One channel idle: both on their own for a lap's length.
            const uint32_t n = count < 256 ? count : 256;
            left.ContinueApart(l, p, n, 2);
            right.ContinueApart(r, p + 1, n, 2);
            p += 2 * static_cast<std::ptrdiff_t>(n);
            count -= n;
        }
        left.Finish(l);
        right.Finish(r);
        return;
    }
#endif
    left.Process(frames, count, 2);
    right.Process(frames + 1, count, 2);
}

PlainSoftwareLimiter::PlainSoftwareLimiter()
    : appliedGain(q24::kOne),
      smoothedTarget(q24::kOne),
      writePos(0),
      limiting(false) {
    ResetLimiter();
}

void PlainSoftwareLimiter::ResetLimiter() {
    memset(delayLine, 0, sizeof delayLine);
    memset(peakTree, 0, sizeof peakTree);
    limiting = false;
    writePos = 0;
    appliedGain = q24::kOne;
    smoothedTarget = q24::kOne;
}

int PlainSoftwareLimiter::Process(int sample) {
    const uint32_t gate = static_cast<uint32_t>(gateLevel);
    const uint32_t a = Magnitude(sample);
    if (a > gate) {
        if (!limiting) memset(peakTree, 0, sizeof peakTree);
        limiting = true;
    }
    const uint32_t pos = static_cast<uint32_t>(writePos) & 255;
    uint32_t peak = 0;
    if (limiting) {
        uint32_t c = pos;
        uint32_t v = a;
        for (int level = 8; level >= 1; --level) {
            uint32_t *entries = peakTree + (512 - (2u << level));
            entries[c] = v;
            const uint32_t s = entries[c ^ 1];
            c >>= 1;
            if (s > v) v = s;
        }
        peak = v;
        if (peak <= gate) limiting = false;
    }
    delayLine[pos] = sample;
    writePos = static_cast<int32_t>((pos + 1) & 255);
    const int32_t y = delayLine[writePos];
    const int32_t target = limiting ? Ratio(gateLevel, peak) : idleTarget;
    smoothedTarget = q24::Add(q24::Mul(smoothedTarget, smoothKeep), q24::Mul(target, smoothTake));
    const int32_t release = q24::Add(releaseStep, q24::Mul(appliedGain, releaseKeep));
    appliedGain = smoothedTarget < release ? smoothedTarget : release;
    if (Magnitude(q24::Mul(appliedGain, y)) > gate) appliedGain = Ratio(gateLevel, Magnitude(y));
    return q24::Mul(appliedGain, y);
}
