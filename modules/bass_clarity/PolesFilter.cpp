#include "modules/bass_clarity/PolesFilter.h"

#include <cmath>
#include <cstring>

#include "buffers/FixedPoint.h"

PolesFilter::PolesFilter() : lowerFrequency(160), upperFrequency(8000), samplingRate(44100) { UpdateCoeff(); }

void PolesFilter::SetPassFilter(int lower, int upper) {
    lowerFrequency = lower;
    upperFrequency = upper;
    UpdateCoeff();
}

void PolesFilter::SetSamplingRate(int rate) {
    samplingRate = rate;
    UpdateCoeff();
}

void PolesFilter::UpdateCoeff() {
    memset(&left, 0, sizeof left);
    memset(&right, 0, sizeof right);
    // A zero rate gives NaN here, which the conversion turns into 0.
    const double lowRatio = static_cast<double>(lowerFrequency) / samplingRate;
    const double highRatio = static_cast<double>(upperFrequency) / samplingRate;
    const int32_t lowCoeff = q24::FromDouble(2.0 * sin(M_PI * lowRatio));
    const int32_t highCoeff = q24::FromDouble(2.0 * sin(M_PI * highRatio));
    left.lowCoeff = right.lowCoeff = lowCoeff;
    left.highCoeff = right.highCoeff = highCoeff;
}

void PolesFilter::Split(Channel &c, int x, int *low, int *high, int *mid) {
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
