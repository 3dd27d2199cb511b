// Fixed correction for small loudspeakers: band-limit to 100 Hz .. 13.5 kHz,
// halve, and add a resonant band-pass at 420 Hz on top.
#pragma once

#include <cstdint>

#include "filters/FixedBiquad.h"
#include "filters/MultiBiquad.h"

class SpeakerCorrection {
public:
    SpeakerCorrection();

    int SetEnable(bool enable);
    bool GetEnabled() const { return isEnabled; }
    void SetSamplingRate(unsigned rate);
    void SetChannels(unsigned channels);
    void Reset();
    void Process(int *frames, unsigned frameCount);

    // The configuration (the curve itself has no settings), then the
    // sections, designed on each reset, with their state.
    uint32_t sampleRate;
    uint32_t channelCount;
    bool isEnabled;
    MultiBiquad highCut[2];
    FixedBiquad lowCut[2];
    FixedBiquad presence[2];

private:
    int32_t ProcessSample(int32_t s, int c);
};
