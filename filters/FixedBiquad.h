// Second-order section in direct form I with Q24 coefficients, designed in
// single precision, with an optional linear ramp to a new coefficient set.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"

class FixedBiquad {
public:
    FixedBiquad();

    // Clears everything, coefficients included: the section then outputs 0.
    void Reset();
    // Clears the memory and installs b/a0 and -a/a0, at once or over rampSteps samples.
    void SetCoeffs(int rampSteps, float a0, float a1, float a2, float b0, float b1, float b2);
    void SetLowPassParameter(int rampSteps, float frequency, float sampleRate, float q);
    // Peak gain equals q.
    void SetBandPassParameter(int rampSteps, float frequency, float sampleRate, float q);
    // A high shelf (shelfGainDb above the corner) followed by a gain of outputGainDb.
    void SetHighPassParameter(int rampSteps, float frequency, float sampleRate, float shelfGainDb, float slope,
                              float outputGainDb);

    // Inline: it runs once per sample in the modules' loops.
    int ProcessSample(int x) {
        int32_t y = q24::Add(q24::Mul(b0, x), q24::Mul(b1, x1), q24::Mul(b2, x2));
        y = q24::Add(y, q24::Mul(negA1, y1), q24::Mul(negA2, y2));
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        if (rampLeft > 0) {
            --rampLeft;
            b0 = q24::Add(b0, stepB0);
            b1 = q24::Add(b1, stepB1);
            b2 = q24::Add(b2, stepB2);
            negA1 = q24::Add(negA1, stepNegA1);
            negA2 = q24::Add(negA2, stepNegA2);
        }
        return y;
    }

    int32_t x1, x2;
    int32_t y1, y2;
    dqx::q24 b0, b1, b2;
    dqx::q24 negA1, negA2;
    dqx::q24 stepB0, stepB1, stepB2, stepNegA1, stepNegA2;
    int32_t rampLeft;
};
