// Low-end reshaping: a 55 Hz resonant low-pass added back to the signal, or,
// with a first split above 120 Hz, a two-stage band split with gains.
#pragma once

#include <cstdint>

#include "filters/FixedBiquad.h"
#include "modules/bass_clarity/PolesFilter.h"
#include "modules/bass_clarity/TubeSimulator.h"
#include "modules/bass_clarity/Tuning.h"

class DynamicBass {
public:
    // Gains below this would turn the resonance Q to zero or below (NaN or an
    // unstable low-pass); they are raised to it.
    static constexpr float kLowestBassGain = tuning::dynamic::kLowestBassGain;

    DynamicBass();

    void SetFilterXPassFrequency(int lower, int upper);
    void SetFilterYPassFrequency(int lower, int upper);
    void SetSideGain(float high, float low);
    void SetBassGain(float gain);
    void SetTubeEnabled(bool enabled) { tubeEnabled = enabled; }
    void SetChannels(unsigned channels) { channelCount = static_cast<int32_t>(channels); }
    void SetSamplingRate(unsigned rate);
    void Reset();
    void FilterSamples(int *buffer, unsigned frames);

    // The resonance step of a Q24 bass gain and the low-pass Q it gives.
    static int32_t ResonanceStep(dqx::q24 bassGain);
    static float ResonanceQ(int32_t step) {
        return static_cast<float>(step) / tuning::dynamic::kStepsPerQ + tuning::dynamic::kLeastQ;
    }

    // The settings: the setters write `requested`; FilterSamples takes each
    // group that changed into `applied` and redesigns what depends on it.
    struct Settings {
        int32_t xLower, xUpper;  // first split, Hz
        int32_t yLower, yUpper;  // second split, on the first one's low band, Hz
        dqx::q24 bassGain;
        dqx::q24 lowSideGain, highSideGain;  // the second split's low and high bands
    };
    Settings applied;
    Settings requested;
    bool tubeEnabled;

    // The configuration, and the filters' state.
    int32_t samplingRate;
    int32_t channelCount;
    int32_t resonanceStep;
    PolesFilter firstSplit;
    PolesFilter secondSplit;
    FixedBiquad resonantLowPass;
    TubeSimulator tube;

private:
    void DesignLowPass();
    void ResonantPath(int *buffer, unsigned frames);
    void BandPath(int *buffer, unsigned frames);
    int32_t SplitAndMix(int32_t x, bool right);
};
