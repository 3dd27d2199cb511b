// Automatic playback gain: once per block the louder channel's weighted power
// sets a target gain; each channel's gain ramps towards it, falling fast and
// rising sixteen times slower, within +-maxGain.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"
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

    // In the order and under the names callers read them by: the settings
    // (requested* as last set, applied* taken over at the start of each
    // Process, with invRatio, logScale and powerScale derived from them or
    // fixed), the state (warmup, channelGain, weighting) and the configuration.
    float invRatio;
    float logScale;
    double powerScale;
    float appliedRatio;
    dqx::q24 appliedVolume;
    dqx::q24 appliedMaxGain;
    float requestedRatio;
    int32_t warmup;
    dqx::q24 requestedVolume;
    dqx::q24 requestedMaxGain;
    dqx::q24 channelGain[2];
    FixedBiquad weighting[2];
    uint32_t sampleRate;
    uint32_t channelCount;
    bool isEnabled;
};
