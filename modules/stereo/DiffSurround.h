// Differential surround: the right channel runs a few milliseconds behind the
// left, through a FIFO that always holds the delay's worth of samples.
#pragma once

#include <cstdint>

#include "buffers/WaveBuffer.h"

class DiffSurround {
public:
    // Bounds of the delay setting, in milliseconds: nothing earlier than the
    // input, and no more than a second of samples held.
    static constexpr float kMinDelayMs = 0.0f;
    static constexpr float kMaxDelayMs = 1000.0f;

    DiffSurround();
    ~DiffSurround();
    DiffSurround(const DiffSurround &) = delete;
    DiffSurround &operator=(const DiffSurround &) = delete;

    int SetEnable(bool on);
    void SetSamplingRate(unsigned rate);
    void SetChannels(unsigned count);
    // Clamped into [kMinDelayMs, kMaxDelayMs]; a change restarts the delay.
    void SetDelayTime(float milliseconds);
    void Reset();
    void Process(int *buffer, unsigned frames);

    // Samples of delay for the current time and rate.
    uint32_t DelaySamples() const;

    uint32_t sampleRate;
    uint32_t channelCount;
    bool isEnabled;
    float delayTime;
    WaveBuffer_I32 *leftFifo;
    WaveBuffer_I32 *rightFifo;
};
