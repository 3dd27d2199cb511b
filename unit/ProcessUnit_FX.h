// The effect instance: owns every module, the two sample buffers and the two
// limiters, runs the chain of the active process mode, and speaks the control
// protocol.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"
#include "host/Effect.h"
#include "unit/QuonixUtils.h"

class AdaptiveBuffer_FPI32;
class WaveBuffer_R32;
class Convolver;
class VHE;
class IIRFilter;
class ColorfulMusic;
class Reverberation;
class PlaybackGain;
class DynamicSystem;
class DrelmBass;
class DrelmClarity;
class DiffSurround;
class Cure;
class SpeakerCorrection;
class SoftwareLimiter;

class ProcessUnit_FX final : public Effect {
public:
    ProcessUnit_FX();
    ~ProcessUnit_FX();
    ProcessUnit_FX(const ProcessUnit_FX &) = delete;
    ProcessUnit_FX &operator=(const ProcessUnit_FX &) = delete;

    int32_t command(uint32_t cmdCode, uint32_t cmdSize, void *pCmdData, uint32_t *replySize,
                    void *pReplyData) override;
    void DispatchCommand(int32_t paramId, int32_t val0, int32_t val1, int32_t val2, int32_t val3,
                         int32_t blockLength, int8_t *blockData);
    void ResetAllEffects();
    int32_t processBuffer(int16_t *samples, int32_t frames);

    // The millisecond clock of the processing stamp; tests put their own in.
    using Clock = int64_t (*)();
    void SetClock(Clock now) { clock = now; }
    int64_t Now() const { return clock(); }

    bool stampEnabled = false;
    int64_t lastProcessMs = 0;
    bool modulesReady = false;
    bool forceEnable = false;
    bool forceEnableAllowed = false;
    int32_t processMode = 0;
    AdaptiveBuffer_FPI32 *frameBuffer = nullptr;
    WaveBuffer_R32 *floatBuffer = nullptr;
    Convolver *convolverModule = nullptr;
    VHE *vheModule = nullptr;
    IIRFilter *equalizerModule = nullptr;
    ColorfulMusic *colorfulModule = nullptr;
    Reverberation *reverbModule = nullptr;
    PlaybackGain *gainModule = nullptr;
    DynamicSystem *dynamicModule = nullptr;
    DrelmBass *bassModule = nullptr;
    DrelmClarity *clarityModule = nullptr;
    DiffSurround *diffSurroundModule = nullptr;
    Cure *cureModule = nullptr;
    SpeakerCorrection *correctionModule = nullptr;
    SoftwareLimiter *limiterLeft = nullptr;
    SoftwareLimiter *limiterRight = nullptr;
    dqx::q24 outputVolume = q24::kOne;
    dqx::q24 leftGain = q24::kOne;
    dqx::q24 rightGain = q24::kOne;

private:
    // The rate the modules were last given; the base's rate may run ahead of it
    // after a configuration that failed at a later step.
    uint32_t moduleRate = 44100;
    Clock clock = QuonixUtils::GetCurrentTimeInMS;
    // Calls f on every configured module that exists, in the fixed order.
    template <class F>
    void ForEachModule(F &&f);
    void SetConfig(uint32_t cmdSize, void *pCmdData, uint32_t *replySize, void *pReplyData);
    void SetParam(uint32_t cmdSize, void *pCmdData, uint32_t *replySize, void *pReplyData);
    // Answers a status query; false when the query is not one of ours.
    bool GetParam(uint32_t cmdSize, void *pCmdData, uint32_t *replySize, void *pReplyData);
    int32_t StatusValue(int32_t paramId) const;
    // Runs the float stage; returns the frames it delivered into frameBuffer, or -1
    // when the frames must pass unchanged.
    int32_t RunFloatStage(int16_t *samples, int32_t frames);
    void RunChain(int32_t *buf, int32_t frames);
    bool Limit(int32_t *buf, uint32_t frames);
    bool CreateSampleBuffers();
};
