/*
 * Designs and runs one biquad section in Q24 fixed point. The setters only store the corner and
 * the gain, so SetSamplingRate has to follow them to turn them into coefficients. Process then
 * filters one sample per call from the four history values, which a redesign clears.
 */
#include "modules/bass_clarity/HighShelf.h"

#include <cmath>

#include "buffers/FixedPoint.h"

HighShelf::HighShelf()
    : frequency(0.0f), gainDb(0.0f), x1(0), x2(0), y1(0), y2(0), b0(0), b1(0), b2(0), a0(0), a0Reciprocal(0), a1(0), a2(0), aboveNyquist(false) {}

void HighShelf::SetGain(float linear) { gainDb = static_cast<float>(20.0 * log10(static_cast<double>(linear))); }

void HighShelf::SetSamplingRate(int rate) {
    const double w = 2.0 * M_PI * frequency / rate;
    // A is the square root of the linear gain: a gain of 4 is stored as about 12.04 dB and gives A
    // = 2.
    const double A = exp(gainDb * log(10.0) / 40.0);
    const double cw = cos(w);
    const double s = sqrt(2.0 * A) * sin(w);
    b0 = q24::FromDouble(A * ((A + 1.0) + (A - 1.0) * cw + s));
    b1 = q24::FromDouble(-2.0 * A * ((A - 1.0) + (A + 1.0) * cw));
    b2 = q24::FromDouble(A * ((A + 1.0) + (A - 1.0) * cw - s));
    a0 = q24::FromDouble((A + 1.0) - (A - 1.0) * cw + s);
    a1 = q24::FromDouble(2.0 * ((A - 1.0) - (A + 1.0) * cw));
    a2 = q24::FromDouble((A + 1.0) - (A - 1.0) * cw - s);
    // a0 only reaches 0 for a gain far below any reachable setting; stay silent then.
    a0Reciprocal = a0 != 0 ? static_cast<int32_t>((int64_t{1} << 48) / a0) : 0;
    x1 = x2 = y1 = y2 = 0;
    aboveNyquist = !(2.0 * frequency < rate);
}

int HighShelf::Process(int x) {
    using q24::Mul;
    if (aboveNyquist) return x;
    int32_t acc = q24::Add(Mul(b0, x), Mul(b1, x1), Mul(b2, x2));
    acc = q24::Sub(acc, Mul(a1, y1));
    acc = q24::Sub(acc, Mul(a2, y2));
    // The reciprocal is Q24 too: an a0 of 2.0 is 2^25, which gives 2^23, or 0.5.
    const int32_t y = Mul(a0Reciprocal, acc);
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
}
