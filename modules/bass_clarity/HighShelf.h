// High-shelf biquad with slope 1, designed in double precision; the stored
// coefficients are not normalised, the output is scaled by 1/a0 instead.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"

class HighShelf {
public:
    HighShelf();

    // Neither setter redesigns; SetSamplingRate does.
    void SetFrequency(float hz) { frequency = hz; }
    void SetGain(float linear);
    void SetSamplingRate(int rate);
    int Process(int x);

    float frequency;
    float gainDb;
    int32_t x1, x2, y1, y2;
    dqx::q24 b0, b1, b2, a0;
    dqx::q24 a0Reciprocal;
    dqx::q24 a1, a2;
    // A corner at or above half the rate gives poles outside the unit circle:
    // the section then passes its input through.
    bool aboveNyquist;
};
