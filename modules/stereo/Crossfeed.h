// Headphone crossfeed after Bauer: each output is its own channel through a
// high-boost shelf plus the other channel through a low-pass, scaled so that a
// centred signal keeps unit gain at low frequencies.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"
#include "modules/stereo/Tuning.h"

class Crossfeed {
public:
    // Low 16 bits: cutoff in Hz; high 16 bits: feed level in tenths of a dB.
    static constexpr uint32_t kDefaultPreset = tuning::crossfeed::kDefaultPreset;  // 700 Hz, 4.5 dB

    Crossfeed();

    void SetPreset(unsigned word);
    void SetCutoff(int hz);
    void SetFeedback(float db);
    unsigned GetPreset() const { return presetWord; }
    int GetCutoff() const { return static_cast<int>(presetWord & 0xFFFFu); }
    float GetFeedback() const;
    float GetLevelDelay() const;
    void SetSamplingRate(int rate);
    void SetChannels(int count);
    // Designs the coefficients and clears the states.
    void Reset();
    void ProcessFrames(int *buffer, int frames);
    void FilterSample(int *frame);

    // Designed by Reset from the settings below.
    dqx::q24 a0Lo, b1Lo;
    dqx::q24 a0Hi, a1Hi, b1Hi;
    dqx::q24 outputGain;
    // State.
    int32_t prevLeft, prevRight;
    int32_t lowLeft, lowRight;
    int32_t highLeft, highRight;
    // Settings.
    uint32_t presetWord;
    int32_t sampleRate;
    int32_t channelCount;

private:
    // The per-frame step over interleaved stereo frames, whatever the channel count.
    void RunFrames(int *buffer, int frames);
};
