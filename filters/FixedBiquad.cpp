/*
 * Turns filter designs into Q24 coefficients for ProcessSample. Each design function works out six
 * float terms and hands them to SetCoeffs, which divides by a0, converts, and installs the result
 * at once or leaves per-sample steps that ProcessSample adds until rampLeft is 0. Both ways clear
 * the signal memory.
 */
#include "filters/FixedBiquad.h"

#include <cmath>

#include "buffers/FixedPoint.h"

namespace {

constexpr float kTwoPi = 6.2831855f;

// (target - current) / steps in 32 bits; the one quotient that cannot be
// represented (INT32_MIN / -1) wraps as the hardware does.
int32_t RampStep(int32_t target, int32_t current, int steps) {
    int32_t diff = q24::Sub(target, current);
    if (steps == -1) return q24::Neg(diff);
    // Division truncates toward zero, so a ramp may stop just short of its target: a difference of
    // 10 over 4 steps adds 2 each time and ends at 8.
    return diff / steps;
}

}  // namespace

FixedBiquad::FixedBiquad() {
    Reset();
    SetCoeffs(0, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
}

void FixedBiquad::Reset() {
    x1 = x2 = y1 = y2 = 0;
    b0 = b1 = b2 = 0;
    negA1 = negA2 = 0;
    stepB0 = stepB1 = stepB2 = stepNegA1 = stepNegA2 = 0;
    rampLeft = 0;
}

void FixedBiquad::SetCoeffs(int rampSteps, float a0, float a1, float a2, float fb0, float fb1, float fb2) {
    x1 = x2 = y1 = y2 = 0;

    // Ratios in single precision; the feedback terms are negated after conversion.
    const int32_t nb0 = q24::FromFloat(fb0 / a0);
    const int32_t nb1 = q24::FromFloat(fb1 / a0);
    const int32_t nb2 = q24::FromFloat(fb2 / a0);
    const int32_t na1 = q24::Neg(q24::FromFloat(a1 / a0));
    const int32_t na2 = q24::Neg(q24::FromFloat(a2 / a0));

    // Zero must be caught before RampStep divides by it; this also ends a ramp still under way.
    if (rampSteps == 0) {
        b0 = nb0;
        b1 = nb1;
        b2 = nb2;
        negA1 = na1;
        negA2 = na2;
        stepB0 = stepB1 = stepB2 = stepNegA1 = stepNegA2 = 0;
        rampLeft = 0;
        return;
    }
    stepB0 = RampStep(nb0, b0, rampSteps);
    stepB1 = RampStep(nb1, b1, rampSteps);
    stepB2 = RampStep(nb2, b2, rampSteps);
    stepNegA1 = RampStep(na1, negA1, rampSteps);
    stepNegA2 = RampStep(na2, negA2, rampSteps);
    rampLeft = rampSteps;
}

void FixedBiquad::SetLowPassParameter(int rampSteps, float frequency, float sampleRate, float q) {
    const float w = frequency * kTwoPi / sampleRate;
    const float s = sinf(w);
    const float c = cosf(w);
    const float alpha = s / (2.0f * q);
    // The feed-forward terms and the a terms both sum to 2(1 - c), so a steady input passes with
    // gain 1.
    SetCoeffs(rampSteps, 1.0f + alpha, -2.0f * c, 1.0f - alpha, (1.0f - c) / 2.0f, 1.0f - c, (1.0f - c) / 2.0f);
}

void FixedBiquad::SetBandPassParameter(int rampSteps, float frequency, float sampleRate, float q) {
    const float w = frequency * kTwoPi / sampleRate;
    const float s = sinf(w);
    const float c = cosf(w);
    const float alpha = s / (2.0f * q);
    // s / 2 is q * alpha, hence the peak of q; the opposite outer terms cancel a steady input.
    SetCoeffs(rampSteps, 1.0f + alpha, -2.0f * c, 1.0f - alpha, s / 2.0f, 0.0f, -s / 2.0f);
}

void FixedBiquad::SetHighPassParameter(int rampSteps, float frequency, float sampleRate, float shelfGainDb,
                                       float slope, float outputGainDb) {
    const float w = frequency * kTwoPi / sampleRate;
    const float s = sinf(w);
    const float c = cosf(w);
    // The square root of the shelf's amplitude ratio, hence 40 and not 20: the gain is V at zero
    // frequency and A * A * V at half the sample rate.
    const float A = powf(10.0f, shelfGainDb / 40.0f);
    const float alpha = (s / 2.0f) * sqrtf(2.0f + (A + 1.0f / A) * (1.0f / slope - 1.0f));
    const float V = powf(10.0f, outputGainDb / 20.0f);
    const float beta = 2.0f * sqrtf(A) * alpha;

    const float a0 = (A + 1.0f) - (A - 1.0f) * c + beta;
    const float a1 = 2.0f * ((A - 1.0f) - (A + 1.0f) * c);
    const float a2 = (A + 1.0f) - (A - 1.0f) * c - beta;
    const float nb0 = A * ((A + 1.0f) + (A - 1.0f) * c + beta) * V;
    const float nb1 = -2.0f * A * ((A - 1.0f) + (A + 1.0f) * c) * V;
    const float nb2 = A * ((A + 1.0f) + (A - 1.0f) * c - beta) * V;
    SetCoeffs(rampSteps, a0, a1, a2, nb0, nb1, nb2);
}
