#include "modules/eq_gain/SoftwareLimiter.h"

#include <cstddef>
#include <cstring>

#include "buffers/FixedPoint.h"
#include "platform/Cpu.h"

#include "modules/eq_gain/SoftwareLimiterLanes.h"
#include "modules/eq_gain/Tuning.h"

namespace {

using namespace tuning::limiter;
using limiter::kNoPeak;
using limiter::Magnitude;
using limiter::Ratio;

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
    // Both channels limiting, 4096 frames at +12 dBFS: x86 SSE2 19.5 us
    // against 19.9 us on one lane. In the headphone chain on loud noise the
    // lap ends cost 4.0 instructions per stereo frame on aarch64 (10.0 on
    // one lane, 6.6 with one register a step) and 5.5 on armv7 (13.0).
    if (dqx::cpu::Has(dqx::cpu::Level::Baseline)) return limiter::SuffixMaxima<q24::lanes::Baseline>(peakWindow);
    limiter::SuffixMaxima<q24::lanes::Scalar>(peakWindow);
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

template <bool kUntilLimiting>
__attribute__((always_inline)) inline uint32_t SoftwareLimiter::Continue(Run &run, int32_t *samples, uint32_t count,
                                                                         int stride) {
    const int32_t gate = gateLevel;
    const uint32_t gateMag = static_cast<uint32_t>(gate);
    const uint32_t outRange = limiter::OutRange(gate);
    const int32_t keep = smoothKeep;
    const int32_t take = smoothTake;
    const int32_t hold = releaseKeep;
    // Mul(v, k) + c is one product with Bias(c); the target enters the
    // smoothing only as Mul(target, take).
    using limiter::Bias;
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

    // One sample's gains and output from y, the sample leaving the delay
    // line; true when the gains are left as they were.
    const auto Out = [&](int32_t *p, int32_t y, int64_t bias) __attribute__((always_inline)) {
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
    // The same with the delay line stepped.
    const auto Step = [&](int32_t *p, int32_t x, int64_t bias) {
        const int32_t y = delayLine[(pos + 1) & 255];
        delayLine[pos] = x;
        pos = (pos + 1) & 255;
        return Out(p, y, bias);
    };

    const std::ptrdiff_t advance = stride;
    int32_t *p = samples;
    int32_t *const end = samples + static_cast<std::ptrdiff_t>(count) * stride;
    while (p != end) {
        if (on) {
            // Limiting, to the end of the lap at most. The window and delay
            // slots walk from pos: the magnitude and the sample are stored
            // there, then the slot after it read (the window's slot 256 is
            // the 0 that stays); the delay line's read after slot 255 is its
            // slot 0, that sample run last.
            const std::ptrdiff_t left = (end - p) / advance;
            const std::ptrdiff_t lapLeft = 256 - static_cast<std::ptrdiff_t>(pos);
            const bool lapEnds = left >= lapLeft;
            int32_t *const stop = p + (lapEnds ? lapLeft : left) * advance;
            uint32_t *window = peakWindow + pos;
            int32_t *delay = delayLine + pos;
            // One sample; false when limiting stopped with it.
            const auto Limit = [&](const int32_t *next) __attribute__((always_inline)) {
                const int32_t x = *p;
                const uint32_t mag = Magnitude(x);
                *window++ = mag;
                if (mag > lap) lap = mag;
                const uint32_t later = *window;
                const uint32_t peak = lap > later ? lap : later;
                const auto Emit = [&](int64_t bias) __attribute__((always_inline)) {
                    const int32_t y = *next;
                    *delay++ = x;
                    Out(p, y, bias);
                    p += advance;
                };
                if (peak != lastPeak) {
                    if (peak <= gateMag) {
                        on = false;
                        Emit(idleBias);
                        return false;
                    }
                    lastPeak = peak;
                    // peak > gate >= 0, so the quotient is below 1.0.
                    limitBias = Bias(q24::Mul(Ratio(gate, peak), take));
                }
                Emit(limitBias);
                return true;
            };
            int32_t *const body = lapEnds ? stop - advance : stop;
            while (p != body)
                if (!Limit(delay + 1)) break;
            if (on && p != stop) Limit(delayLine);
            pos = static_cast<uint32_t>(window - peakWindow) & 255;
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
            if (kUntilLimiting) break;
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
    return static_cast<uint32_t>((p - samples) / advance);
}

// One sample: the block loop on a block of one, inline.
int SoftwareLimiter::Process(int sample) {
    int32_t v = sample;
    Run run = Begin();
    Continue<false>(run, &v, 1, 1);
    Finish(run);
    return v;
}

void SoftwareLimiter::Process(int32_t *samples, uint32_t count, int stride) {
    Run run = Begin();
    Continue<false>(run, samples, count, stride);
    Finish(run);
}

__attribute__((noinline)) void SoftwareLimiter::ContinueApart(Run &run, int32_t *samples, uint32_t count,
                                                              int stride) {
    Continue<false>(run, samples, count, stride);
}

__attribute__((noinline)) uint32_t SoftwareLimiter::ContinueIdle(Run &run, int32_t *samples, uint32_t count,
                                                                 int stride) {
    return Continue<true>(run, samples, count, stride);
}

#if DQX_X86 || DQX_LANES_NEON
// Both channels limiting, as the two lanes of a pair (see StereoLimiting);
// the lap ends done here.
bool SoftwareLimiter::StereoLanes(SoftwareLimiter &left, SoftwareLimiter &right, Run &l, Run &r, int32_t *&p,
                                  uint32_t &count) {
    // The kernel takes the quotient's term itself, Mul(gate / peak, take),
    // which the bias holds times 2^24.
    const auto ChannelOf = [](SoftwareLimiter &s, const Run &run) {
        const auto term = static_cast<int32_t>((run.limitBias - q24::kRound) >> 24);
        return limiter::Channel{s.gateLevel, s.smoothKeep, s.smoothTake,   s.releaseKeep, s.releaseStep,
                                run.smoothed, run.gain,    run.pos,        run.lap,       run.lastPeak,
                                term,        s.delayLine,  s.peakWindow};
    };
    limiter::Channel cl = ChannelOf(left, l), cr = ChannelOf(right, r);
#if DQX_X86
    const bool event = limiter::StereoLimiting<q24::lanes::FrameAvx2>(cl, cr, p, count);
#else
    const bool event = limiter::StereoLimiting<q24::lanes::FrameNeon>(cl, cr, p, count);
#endif
    const auto Close = [](SoftwareLimiter &s, limiter::Channel &c, Run &run) {
        // Still limiting after slot 255: the next lap starts.
        if (c.pos == 256) {
            s.EndLap();
            c.lap = 0;
        }
        run = Run{c.smoothed, c.gain, c.pos & 255, true, c.lap, c.lastPeak, limiter::Bias(c.limitTerm)};
    };
    Close(left, cl, l);
    Close(right, cr, r);
    return event;
}
#endif

void SoftwareLimiter::ProcessStereo(SoftwareLimiter &left, SoftwareLimiter &right, int32_t *frames, uint32_t count) {
#if DQX_X86 || DQX_LANES_NEON
    // Both channels limiting, as the two lanes of a pair. The headphone chain
    // on loud noise per stereo frame went from 927 to 862 instructions on
    // armv7 NEON and from 710 to 670 on aarch64 (the limiter from about 80 to
    // 41 there); x86 with AVX2 runs both channels limiting over 4096 frames
    // in 11.2 us against 19.5 us as two channel runs (an x86-only form of the
    // loop, with the peaks in scalar registers, took 10.9 us); the headphone
    // chain is 8.8 times as fast as its sox equivalent with it, 8.4 without
    // (bench/compare, round by round).
    const auto Gains = [](const SoftwareLimiter &s) {
        return q24::lanes::IsGain(s.smoothKeep) && q24::lanes::IsGain(s.releaseKeep);
    };
    if (dqx::cpu::Has(DQX_X86 ? dqx::cpu::Level::Avx2 : dqx::cpu::Level::Baseline) && Gains(left) && Gains(right)) {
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
            // One channel idle: it runs on its own until it limits again, for
            // a lap's length at most, and the other one as far.
            const uint32_t n = count < 256 ? count : 256;
            const bool leftIdle = !l.on;
            const uint32_t ran = leftIdle ? left.ContinueIdle(l, p, n, 2) : right.ContinueIdle(r, p + 1, n, 2);
            if (ran > 0) leftIdle ? right.ContinueApart(r, p + 1, ran, 2) : left.ContinueApart(l, p, ran, 2);
            p += 2 * static_cast<std::ptrdiff_t>(ran);
            count -= ran;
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
