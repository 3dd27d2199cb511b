#include "modules/eq_gain/SoftwareLimiter.h"

#include <cstddef>
#include <cstring>

#include "buffers/FixedPoint.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// |INT32_MIN| does not fit: magnitudes are compared as unsigned.
inline uint32_t Magnitude(int32_t x) { return static_cast<uint32_t>(q24::Abs(x)); }

// gate * 2^24 / level, truncated; level > 0.
inline int32_t Ratio(int32_t gate, uint32_t level) {
    return static_cast<int32_t>((static_cast<int64_t>(gate) * q24::kOne) / static_cast<int64_t>(level));
}

#if defined(__SSE2__)
// Four settled idle samples at a time, the gain and the gate not negative.
struct SettledFour {
    SettledFour(int32_t gain, uint32_t gateMag)
        : g(_mm_set1_epi32(gain)),
          negativeFix(_mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(gain) << 8))),
          gate(_mm_set1_epi32(static_cast<int32_t>(gateMag))),
          limit(_mm_xor_si128(_mm_set1_epi32(static_cast<int32_t>(2 * gateMag)), _mm_set1_epi32(INT32_MIN))) {}

    // The outputs of samples x against the delay slots from `delay` (no
    // wrap): false, with nothing changed, when one of the samples passes the
    // gate or its output would; else the samples go into the slots.
    bool Run(__m128i x, int32_t *delay, __m128i *result) const {
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(delay + 1));
        // Mul(gain, y): the unsigned product less gain * 2^32 where y < 0,
        // which after the shift is gain * 2^8 off the low 32 bits.
        const __m128i round = _mm_set_epi32(0, q24::kRound, 0, q24::kRound);
        const __m128i even = _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(y, g), round), 24);
        const __m128i odd = _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(y, 32), g), round), 24);
        const __m128i product =
            _mm_or_si128(_mm_and_si128(even, _mm_set_epi32(0, -1, 0, -1)), _mm_slli_epi64(odd, 32));
        const __m128i out = _mm_sub_epi32(product, _mm_and_si128(_mm_srai_epi32(y, 31), negativeFix));
        // |v| > gate is v + gate above 2 gate, unsigned: compared as signed
        // with the top bits flipped.
        const __m128i flip = _mm_set1_epi32(INT32_MIN);
        const __m128i over =
            _mm_or_si128(_mm_cmpgt_epi32(_mm_xor_si128(_mm_add_epi32(x, gate), flip), limit),
                         _mm_cmpgt_epi32(_mm_xor_si128(_mm_add_epi32(out, gate), flip), limit));
        if (_mm_movemask_epi8(over) != 0) return false;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(delay), x);
        *result = out;
        return true;
    }

    // Samples at p, p + advance, ...; `left` counts those up to the end.
    bool Run(int32_t *p, std::ptrdiff_t advance, std::ptrdiff_t left, int32_t *delay) const {
        __m128i out;
        if (advance == 2 && left >= 5) {
            // One channel of interleaved pairs: the other one's samples, read
            // with them, go back unchanged.
            const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
            const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 4)));
            const __m128i x = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
            const __m128i other = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
            if (!Run(x, delay, &out)) return false;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_unpacklo_epi32(out, other));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 4), _mm_unpackhi_epi32(out, other));
            return true;
        }
        if (!Run(_mm_set_epi32(p[3 * advance], p[2 * advance], p[advance], p[0]), delay, &out)) return false;
        p[0] = _mm_cvtsi128_si32(out);
        p[advance] = _mm_cvtsi128_si32(_mm_shuffle_epi32(out, 1));
        p[2 * advance] = _mm_cvtsi128_si32(_mm_shuffle_epi32(out, 2));
        p[3 * advance] = _mm_cvtsi128_si32(_mm_shuffle_epi32(out, 3));
        return true;
    }

    __m128i g, negativeFix, gate, limit;
};
#endif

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

// The lap's magnitudes become the maxima from each slot to the end. Few slots
// raise the maximum met so far: four at a time are checked against it and,
// when none does, all four get it.
void SoftwareLimiter::EndLap() {
    uint32_t m = 0;
    int i = 256;
#if defined(__SSE2__)
    const __m128i bias = _mm_set1_epi32(INT32_MIN);  // unsigned order as signed
    while (i > 0) {
        i -= 4;
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(peakWindow + i));
        const __m128i biasedMax = _mm_xor_si128(_mm_set1_epi32(static_cast<int32_t>(m)), bias);
        if (_mm_movemask_epi8(_mm_cmpgt_epi32(_mm_xor_si128(v, bias), biasedMax)) == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(peakWindow + i), _mm_set1_epi32(static_cast<int32_t>(m)));
            continue;
        }
        for (int j = i + 3; j >= i; --j) {
            if (peakWindow[j] > m) m = peakWindow[j];
            peakWindow[j] = m;
        }
    }
#endif
    while (i > 0) {
        --i;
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

    int32_t smoothed = smoothedTarget;
    int32_t gain = appliedGain;
    uint32_t pos = static_cast<uint32_t>(writePos) & 255;
    bool on = limiting;
    uint32_t lap = lapPeak;
    // While limiting, peak > gate >= 0: no peak is 0.
    uint32_t lastPeak = 0;
    int64_t limitBias = 0;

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
#if defined(__SSE2__)
            const bool wide = gain >= 0 && gate >= 0;
            const SettledFour four(gain, gateMag);
#endif
            while (left > 0) {
#if defined(__SSE2__)
                // Four samples at once while their slots do not wrap.
                if (wide) {
                    while (left >= 4 && pos <= 251 && four.Run(p, advance, left, delayLine + pos)) {
                        p += 4 * advance;
                        pos += 4;
                        left -= 4;
                    }
                    if (left == 0) break;
                }
#endif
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

    smoothedTarget = smoothed;
    appliedGain = gain;
    writePos = static_cast<int32_t>(pos);
    limiting = on;
    lapPeak = lap;
}
