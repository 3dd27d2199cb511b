// Band limits of the crossfeed's output: a 10 Hz first-order high-pass and a
// third-order low-pass at 18 kHz (lower at low rates) per channel.
#pragma once

#include <cstdint>

#include "filters/IIR_1st.h"

class PassFilter {
public:
    PassFilter();
    ~PassFilter();
    PassFilter(const PassFilter &) = delete;
    PassFilter &operator=(const PassFilter &) = delete;

    // Rates below 101 Hz are ignored.
    void SetSamplingRate(int rate);
    void SetChannels(int count);
    void Reset();
    void ProcessFrames(int *buffer, int frames);

    // The low-pass corner for the current rate.
    float LowPassCutoff() const;

    IIR_NOrder_BW_LH *lowPassLeft, *lowPassRight;
    IIR_NOrder_BW_LH *highPassLeft, *highPassRight;
    int32_t sampleRate;
    int32_t channelCount;
};
