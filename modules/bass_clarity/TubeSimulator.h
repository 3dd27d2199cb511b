// One-pole smoothing of each channel: every sample becomes the mean of itself
// and the previous output.
#pragma once

#include <cstdint>

class TubeSimulator {
public:
    TubeSimulator() { Reset(); }
    void Reset() { lastLeft = lastRight = 0; }
    void TubeProcess(int *buffer, unsigned frames, unsigned channels);

    int32_t lastLeft;
    int32_t lastRight;
};
