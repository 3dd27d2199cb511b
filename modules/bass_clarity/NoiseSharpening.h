// Adds gain x the sample-to-sample difference, then smooths just below the Nyquist frequency.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"
#include "filters/IIR_1st.h"

class NoiseSharpening {
public:
    NoiseSharpening();

    void SetGain(float gain);
    void SetSamplingRate(int rate);
    void SetChannels(int channels);
    void Reset();
    void Process(int *buffer, int frames);

    IIR_1st leftSmoothing;
    IIR_1st rightSmoothing;
    int32_t previousLeft;
    int32_t previousRight;
    dqx::q24 gain;
    int32_t samplingRate;
    int32_t channelCount;
};
