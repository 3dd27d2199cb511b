// Automatic playback gain: once per block the louder channel's weighted power
// sets a target gain; each channel's gain ramps towards it, falling fast and
// rising sixteen times slower, within +-maxGain.
#pragma once

#include <cstdint>

#include "filters/FixedBiquad.h"

class PlaybackGain {
public:
    PlaybackGain();

    int SetEnable(bool enable);
    bool GetEnabled() const { return isEnabled; }
    void SetSamplingRate(unsigned rate);
    void SetChannels(unsigned channels);
    void Reset();
    void SetRatio(float amount) { requestedRatio = amount + 1.0f; }
    void SetVolume(float volume);
    void SetMaxGainFactor(float factor);
    void Process(int *frames, unsigned frameCount);

    // Mean of the squared weighted samples of one channel.
    static uint64_t AnalyseWave(int *frames, unsigned frameCount, int stride, int channel, FixedBiquad &filter);
    // The Q24 target gain (before volume) for a block power and a warm-up count.
    int64_t TargetGain(uint64_t power) const;

    float invRatio;
    float logScale;
    double powerScale;
    float appliedRatio;
    int32_t appliedVolume;
    int32_t appliedMaxGain;
    float requestedRatio;
    int32_t warmup;
    int32_t requestedVolume;
    int32_t requestedMaxGain;
    int32_t channelGain[2];
    FixedBiquad weighting[2];
    uint32_t sampleRate;
    uint32_t channelCount;
    bool isEnabled;
};
