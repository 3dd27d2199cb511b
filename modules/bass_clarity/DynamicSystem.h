// Chain module around DynamicBass: passes the settings on and runs it at 22050 Hz and above.
#pragma once

#include <cstdint>

#include "modules/bass_clarity/DynamicBass.h"

class DynamicSystem {
public:
    DynamicSystem();

    // Returns 1 if the state changed and 0 if it already matched.
    int SetEnable(bool enable);
    bool GetEnabled() const { return isEnabled; }
    void SetSamplingRate(unsigned rate);
    void SetChannels(unsigned channels);
    void Reset();
    void SetXCoeffs(unsigned lower, unsigned upper);
    void SetYCoeffs(unsigned lower, unsigned upper);
    // Like the coefficients and the bass gain, this takes effect at the start of the next
    // processed block.
    void SetSideGain(float high, float low) { bass.SetSideGain(high, low); }
    void SetBassGain(float gain) { bass.SetBassGain(gain); }
    void SetTubeEnable(bool enable) { bass.SetTubeEnabled(enable); }
    void Process(int *buffer, unsigned frames);

    DynamicBass bass;
    // Copies of what the bass stage was given, so setters can skip repeated values.
    uint32_t sampleRate;
    uint32_t channelCount;
    bool isEnabled;
};
