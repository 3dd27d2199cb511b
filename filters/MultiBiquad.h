// Second-order section in direct form I with Q24 coefficients, designed in
// double precision for the eight cookbook filter types.
#pragma once

#include <cstdint>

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

    int ProcessSample(int x);

    int32_t b1, b2;
    int32_t negA1, negA2;
    int32_t b0;
    int32_t x1, x2;
    int32_t y1, y2;
};
