// Stereo room reverb in fixed point: per channel eight damped feedback combs
// in parallel and four allpasses in series, then a wet/dry/width mix.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"
#include "modules/reverb/Tuning.h"

class CCombFilter {
public:
    CCombFilter();

    void SetBuffer(int *buffer, int size);
    int Process(int input);
    // Clears the delay line; the low-pass memory is kept.
    void Mute();
    void SetDamp(dqx::q24 value);
    dqx::q24 GetDamp() const { return dampKeep; }
    void SetFeedback(dqx::q24 value) { feedbackGain = value; }
    dqx::q24 GetFeedback() const { return feedbackGain; }

    dqx::q24 feedbackGain;
    int32_t lowpassState;
    dqx::q24 dampKeep;
    dqx::q24 dampTake;
    int32_t *delayBuffer;
    int32_t bufferSize;
    int32_t bufferPos;
};

class CAllpassFilter {
public:
    CAllpassFilter();

    void SetBuffer(int *buffer, int size);
    int Process(int input);
    void Mute();
    void SetFeedback(dqx::q24 value) { feedbackGain = value; }
    dqx::q24 GetFeedback() const { return feedbackGain; }

    dqx::q24 feedbackGain;
    int32_t *delayBuffer;
    int32_t bufferSize;
    int32_t bufferPos;
};

class CRevModel {
public:
    static constexpr int kCombs = tuning::reverb::kCombs;
    static constexpr int kAllpasses = tuning::reverb::kAllpasses;
    static constexpr int kBuffers = 2 * (kCombs + kAllpasses);
    static constexpr int kStereoSpread = tuning::reverb::kStereoSpread;

    CRevModel();
    ~CRevModel();
    CRevModel(const CRevModel &) = delete;
    CRevModel &operator=(const CRevModel &) = delete;

    // All values in Q24; nothing happens while the model is not ready.
    void SetRoomSize(dqx::q24 value);
    void SetDamp(dqx::q24 value);
    void SetWet(dqx::q24 value);
    void SetDry(dqx::q24 value);
    void SetWidth(dqx::q24 value);
    void SetMode(dqx::q24 value);
    dqx::q24 GetMode() const;
    // Ignored in freeze mode, which holds the tail.
    void Mute();
    void Reset() { Mute(); }
    void ProcessReplace(int *left, int *right, int frames, int stride);

    int32_t isReady;
    dqx::q24 inputGain;
    dqx::q24 roomScaled;
    dqx::q24 combFeedback;
    dqx::q24 dampScaled;
    dqx::q24 combDamp;
    dqx::q24 wetScaled;
    dqx::q24 wetSame;
    dqx::q24 wetCross;
    dqx::q24 dryGain;
    dqx::q24 stereoWidth;
    dqx::q24 freezeMode;
    CCombFilter combLeft[kCombs], combRight[kCombs];
    CAllpassFilter allpassLeft[kAllpasses], allpassRight[kAllpasses];
    int32_t *delayBuffers[kBuffers];

private:
    void UpdateCoeffs();
};

class Reverberation {
public:
    Reverberation();

    // Stored only; handed to the model at the start of the next Process.
    void SetRoomSize(float value) { requestedRoomSize = value; }
    void SetWidth(float value) { requestedWidth = value; }
    void SetDamp(float value) { requestedDamp = value; }
    void SetWet(float value) { requestedWet = value; }
    void SetDry(float value) { requestedDry = value; }
    void SetSamplingRate(unsigned rate);
    void SetChannels(unsigned count) { channelCount = count; }
    int SetEnable(bool on);
    void Reset() { revModel.Reset(); }
    void Process(int *frames, unsigned frameCount);

    // The settings, 0..1, under the names callers read them by: the setters
    // write the requested ones; Process hands each that changed to the model
    // in Q24 and notes it as applied. Then the model with its state, and the
    // configuration.
    float appliedRoomSize, appliedWidth, appliedDamp, appliedWet, appliedDry;
    float requestedRoomSize, requestedWidth, requestedDamp, requestedWet, requestedDry;
    CRevModel revModel;
    uint32_t sampleRate;
    uint32_t channelCount;
    bool isEnabled;
};
