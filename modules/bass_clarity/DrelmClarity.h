// Clarity enhancer: difference sharpening (mode 0), a 12288 Hz high shelf
// (mode 1) or the three-band HiFi mix (mode 2).
#pragma once

#include <cstdint>

#include "modules/bass_clarity/HiFi.h"
#include "modules/bass_clarity/HighShelf.h"
#include "modules/bass_clarity/NoiseSharpening.h"
#include "modules/bass_clarity/Tuning.h"

class DrelmClarity {
public:
    static constexpr float kShelfFrequency = tuning::clarity::kShelfHz;

    DrelmClarity();

    int SetEnable(bool enable);
    bool GetEnabled() const { return enabled; }
    void SetSamplingRate(unsigned rate);
    void SetChannels(unsigned channels);
    void SetProcessMode(int mode);
    // Values of -1 or less (and NaN) are ignored: the shelf gain is the logarithm of 1 + clarity.
    void SetClarity(float value);
    void SetClarityToFilter();
    void Reset();
    int Process(int *buffer, int frames);

    NoiseSharpening sharpening;
    HighShelf leftShelf;
    HighShelf rightShelf;
    HiFi hifi;
    bool enabled;
    int32_t processMode;
    int32_t samplingRate;
    int32_t channelCount;
    float clarity;
    bool ready;
};
