#include "modules/eq_gain/SoftwareLimiter.h"

#include <cstddef>
#include <cstring>

#include "buffers/FixedPoint.h"

namespace {

// |INT32_MIN| does not fit: magnitudes are compared as unsigned.
inline uint32_t Magnitude(int32_t x) { return static_cast<uint32_t>(q24::Abs(x)); }

// gate * 2^24 / level, truncated; level > 0.
inline int32_t Ratio(int32_t gate, uint32_t level) {
    return static_cast<int32_t>((static_cast<int64_t>(gate) * q24::kOne) / static_cast<int64_t>(level));
}

}  // namespace

SoftwareLimiter::SoftwareLimiter()
    : smoothKeep(15097817),  // 0.8999
      smoothTake(1676044),   // 0.0999
      releaseStep(1678),     // 0.0001
      releaseKeep(16775538), // 0.9999
      gateLevel(q24::kOne - 1),
      idleTarget(q24::kOne),
      appliedGain(q24::kOne),
      smoothedTarget(q24::kOne),
      lapPeak(0),
      writePos(0),
      limiting(false) {
    ResetLimiter();
}

void SoftwareLimiter::SetGate(float level) {
    // A negative gate would let the hard limit divide by a zero sample.
    int32_t gate = q24::FromFloat(level);
    gateLevel = gate < 0 ? 0 : gate;
}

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

// The lap's magnitudes become the maxima from each slot to the end.
void SoftwareLimiter::EndLap() {
    uint32_t m = 0;
    for (int i = 255; i >= 0; --i) {
        if (peakWindow[i] > m) m = peakWindow[i];
        peakWindow[i] = m;
    }
}

int SoftwareLimiter::Process(int sample) {
    int32_t v = sample;
    Process(&v, 1, 1);
    return v;
}

void SoftwareLimiter::Process(int32_t *samples, uint32_t count, int stride) {
    const int32_t gate = gateLevel;
    const uint32_t gateMag = static_cast<uint32_t>(gate);
    const int32_t keep = smoothKeep;
    const int32_t take = smoothTake;
    const int32_t step = releaseStep;
    const int32_t hold = releaseKeep;
    // The target enters the smoothing only as target * take.
    const int32_t idleTerm = q24::Mul(idleTarget, take);

    int32_t smoothed = smoothedTarget;
    int32_t gain = appliedGain;
    uint32_t pos = static_cast<uint32_t>(writePos) & 255;
    bool on = limiting;
    uint32_t lap = lapPeak;
    // While limiting, peak > gate >= 0: no peak is 0.
    uint32_t lastPeak = 0;
    int32_t limitTerm = 0;

    const std::ptrdiff_t advance = stride;
    int32_t *p = samples;
    int32_t *const end = samples + static_cast<std::ptrdiff_t>(count) * stride;
    while (p != end) {
        const int32_t x = *p;
        const uint32_t mag = Magnitude(x);
        if (mag > gateMag && !on) {
            memset(peakWindow, 0, sizeof peakWindow);
            lap = 0;
            on = true;
        }
        int32_t term = idleTerm;
        if (on) {
            peakWindow[pos] = mag;
            if (mag > lap) lap = mag;
            const uint32_t later = peakWindow[pos + 1];
            const uint32_t peak = lap > later ? lap : later;
            if (pos == 255) {
                EndLap();
                lap = 0;
            }
            if (peak <= gateMag) {
                on = false;
            } else {
                if (peak != lastPeak) {
                    lastPeak = peak;
                    // peak > gate >= 0, so the quotient is below 1.0.
                    limitTerm = q24::Mul(Ratio(gate, peak), take);
                }
                term = limitTerm;
            }
        }

        const int32_t y = delayLine[(pos + 1) & 255];
        delayLine[pos] = x;
        pos = (pos + 1) & 255;

        const int32_t nextSmoothed = q24::Add(q24::Mul(smoothed, keep), term);
        const int32_t release = q24::Add(step, q24::Mul(gain, hold));
        const int32_t nextGain = nextSmoothed < release ? nextSmoothed : release;
        int32_t out = q24::Mul(nextGain, y);
        const uint32_t absY = Magnitude(y);
        bool settled = !on && nextSmoothed == smoothed && nextGain == gain;
        smoothed = nextSmoothed;
        gain = nextGain;
        if (Magnitude(out) > gateMag && absY != 0) {
            gain = Ratio(gate, absY);
            out = q24::Mul(gain, y);
            settled = false;
        }
        *p = out;
        p += advance;

        // Idle and settled: the gains stay as they are until a sample passes
        // the gate or an output would.
        if (settled) {
            while (p != end) {
                const int32_t xi = *p;
                const int32_t yi = delayLine[(pos + 1) & 255];
                const int32_t oi = q24::Mul(gain, yi);
                if (Magnitude(xi) > gateMag || (Magnitude(oi) > gateMag && yi != 0)) break;
                delayLine[pos] = xi;
                pos = (pos + 1) & 255;
                *p = oi;
                p += advance;
            }
        }
    }

    smoothedTarget = smoothed;
    appliedGain = gain;
    writePos = static_cast<int32_t>(pos);
    limiting = on;
    lapPeak = lap;
}
