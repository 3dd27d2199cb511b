// Bass enhancer: adds low-passed bass (mode 0), adds it to a bass-cut copy of
// the signal (mode 1), or runs the subwoofer filters (mode 2); every reset
// fades the output in over about one second.
#pragma once

#include <cstdint>

#include "buffers/WaveBuffer.h"
#include "filters/FixedBiquad.h"
#include "modules/bass_clarity/Polyphase.h"
#include "modules/bass_clarity/Subwoofer.h"
#include "modules/bass_clarity/Tuning.h"

class DrelmBass {
public:
    static constexpr float kBassQ = tuning::bass::kLowPassQ;

    DrelmBass();
    ~DrelmBass();
    DrelmBass(const DrelmBass &) = delete;
    DrelmBass &operator=(const DrelmBass &) = delete;

    int SetEnable(bool enable);
    bool GetEnabled() const { return enabled; }
    void SetSamplingRate(unsigned rate);
    void SetChannels(unsigned channels);
    void SetProcessMode(int mode);
    // Frequencies that are not positive or not below half the sampling rate are ignored.
    void SetSpeaker(int hz);
    void SetBassFactor(float factor);
    void Reset();
    // Returns frames whatever happened.
    int Process(int *buffer, int frames);

    Polyphase *polyphase;
    FixedBiquad *bassLowPass;
    Subwoofer *subwoofer;
    WaveBuffer_I32 *bassFifo;
    bool enabled;
    bool ready;
    int32_t processMode;
    int32_t samplingRate;
    int32_t channelCount;
    dqx::q24 fadeStep;
    dqx::q24 fadeGain;
    int32_t speakerFrequency;
    dqx::q24 bassFactor;

private:
    bool PartsExist() const { return polyphase && bassLowPass && subwoofer && bassFifo; }
    float SubwooferLevel() const;
    void DesignLowPass();
    void UpdateFadeStep();
    void FadeIn(int *buffer, int frames);
    int32_t BassInput(const int *buffer, int frame) const;
    void AddBass(int *buffer, int frames);
    void AddDelayedBass(int *buffer, int frames);
    // The low-pass step of AddDelayedBass while the section ramps.
    void AddDelayedBassRamping(const int *buffer, int32_t *fresh, int frames);
};
