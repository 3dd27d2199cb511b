// Two-channel three-band splitter built from chains of one-pole sections;
// low + mid + high is the input delayed by three samples.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"

class PolesFilter {
public:
    struct Channel {
        dqx::q24 lowCoeff;
        dqx::q24 highCoeff;
        int32_t history[3];  // inputs one, two and three samples ago
        int32_t lowStage[4];
        int32_t highStage[4];
    };

    PolesFilter();

    void SetPassFilter(int lower, int upper);
    void SetSamplingRate(int rate);
    void Reset() { UpdateCoeff(); }
    // Clears both channels and designs both coefficients.
    void UpdateCoeff();
    void DoFilterLeft(int x, int *low, int *high, int *mid) { Split(left, x, low, high, mid); }
    void DoFilterRight(int x, int *low, int *high, int *mid) { Split(right, x, low, high, mid); }

    Channel left;
    Channel right;
    int32_t lowerFrequency;
    int32_t upperFrequency;
    int32_t samplingRate;

private:
    static void Split(Channel &c, int x, int *low, int *high, int *mid);
};

// Inline: it runs once per sample and channel.
inline void PolesFilter::Split(Channel &c, int x, int *low, int *high, int *mid) {
    using q24::Add;
    using q24::Mul;
    using q24::Sub;
    const int32_t lf = c.lowCoeff, hf = c.highCoeff;
    int32_t *p = c.lowStage, *q = c.highStage;

    p[0] = Add(p[0], Mul(lf, Sub(x, p[0])));
    p[1] = Add(p[1], Mul(lf, Sub(p[0], p[1])));
    // The last two low stages both grow from the second one.
    p[2] = Add(p[1], Mul(lf, Sub(p[1], p[2])));
    p[3] = Add(p[1], Mul(lf, Sub(p[2], p[3])));

    q[0] = Add(q[0], Mul(hf, Sub(x, q[0])));
    q[1] = Add(q[1], Mul(hf, Sub(q[0], q[1])));
    q[2] = Add(q[2], Mul(hf, Sub(q[1], q[2])));
    q[3] = Add(q[3], Mul(hf, Sub(q[2], q[3])));

    const int32_t delayed = c.history[2];
    const int32_t lowBand = p[3];
    const int32_t highBand = Sub(delayed, q[3]);
    *low = lowBand;
    *high = highBand;
    *mid = Sub(delayed, Add(highBand, lowBand));

    c.history[2] = c.history[1];
    c.history[1] = c.history[0];
    c.history[0] = x;
}
