// Second-order section in direct form I with Q24 coefficients, designed in
// double precision for the eight cookbook filter types.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"

class MultiBiquad {
public:
    // The values are passed as plain numbers by the modules: keep them fixed.
    enum FilterType {
        LowPass = 0,
        HighPass = 1,
        BandPass = 2,
        Notch = 3,
        AllPass = 4,
        Peaking = 5,
        LowShelving = 6,
        HighShelving = 7,
    };

    MultiBiquad();

    // qOrBandwidth is Q, the slope S for the shelves, or with isBandwidth (not
    // the shelves) the bandwidth in octaves. Clears the memory.
    void RefreshFilter(FilterType type, float gainDb, float frequency, float sampleRate, float qOrBandwidth,
                       bool isBandwidth);

    // Inline: it runs once per sample in the modules' loops.
    int ProcessSample(int x) {
        int32_t y = q24::Add(q24::Mul(b0, x), q24::Mul(b1, x1), q24::Mul(b2, x2));
        y = q24::Add(y, q24::Mul(negA1, y1), q24::Mul(negA2, y2));
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }

    dqx::q24 b1, b2;
    dqx::q24 negA1, negA2;
    dqx::q24 b0;
    int32_t x1, x2;
    int32_t y1, y2;
};
