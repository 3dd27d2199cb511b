// Stereo room reverb in fixed point: per channel eight damped feedback combs
// in parallel and four allpasses in series, then a wet/dry/width mix.
#pragma once

#include <cstdint>

class CCombFilter {
public:
    CCombFilter();

    void SetBuffer(int *buffer, int size);
    int Process(int input);
    // Clears the delay line; the low-pass memory is kept.
    void Mute();
    void SetDamp(int value);
    int GetDamp() const { return dampKeep; }
    void SetFeedback(int value) { feedbackGain = value; }
    int GetFeedback() const { return feedbackGain; }

    int32_t feedbackGain;
    int32_t lowpassState;
    int32_t dampKeep;
    int32_t dampTake;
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
    void SetFeedback(int value) { feedbackGain = value; }
    int GetFeedback() const { return feedbackGain; }

    int32_t feedbackGain;
    int32_t *delayBuffer;
    int32_t bufferSize;
    int32_t bufferPos;
};

class CRevModel {
public:
    static constexpr int kCombs = 8;
    static constexpr int kAllpasses = 4;
    static constexpr int kBuffers = 2 * (kCombs + kAllpasses);
    static const int kCombLengthLeft[kCombs];
    static const int kAllpassLengthLeft[kAllpasses];
    static constexpr int kStereoSpread = 23;

    CRevModel();
    ~CRevModel();
    CRevModel(const CRevModel &) = delete;
    CRevModel &operator=(const CRevModel &) = delete;

    // All values in Q24; nothing happens while the model is not ready.
    void SetRoomSize(int value);
    void SetDamp(int value);
    void SetWet(int value);
    void SetDry(int value);
    void SetWidth(int value);
    void SetMode(int value);
    int GetMode() const;
    // Ignored in freeze mode, which holds the tail.
    void Mute();
    void Reset() { Mute(); }
    void ProcessReplace(int *left, int *right, int frames, int stride);

    int32_t isReady;
    int32_t inputGain;
    int32_t roomScaled;
    int32_t combFeedback;
    int32_t dampScaled;
    int32_t combDamp;
    int32_t wetScaled;
    int32_t wetSame;
    int32_t wetCross;
    int32_t dryGain;
    int32_t stereoWidth;
    int32_t freezeMode;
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

    float appliedRoomSize, appliedWidth, appliedDamp, appliedWet, appliedDry;
    float requestedRoomSize, requestedWidth, requestedDamp, requestedWet, requestedDry;
    CRevModel revModel;
    uint32_t sampleRate;
    uint32_t channelCount;
    bool isEnabled;
};
