/*
 * Runs the effect for one audio stream: it takes framework commands, keeps the chain of modules
 * configured, and processes 16-bit sample blocks in place. Configuration commands compare the new
 * rate and channel count with what the modules and buffers hold, then update only what differs.
 * Parameter records are checked for size first, then a table row picks how their words are read
 * and which setter gets them. Audio goes through an optional float stage, then the fixed-point
 * chain, volume, balance and limiters, and back into the caller's samples. Processing dereferences
 * modules and buffers without null tests, relying on modulesReady to stop it when an allocation
 * has failed.
 */
#include "unit/ProcessUnit_FX.h"

#include <cerrno>
#include <cstring>

#include "buffers/AdaptiveBuffer_FPI32.h"
#include "buffers/FixedPoint.h"
#include "buffers/WaveBuffer.h"
#include "convolution/Convolver.h"
#include "convolution/VHE.h"
#include "host/Descriptor.h"
#include "modules/bass_clarity/DrelmBass.h"
#include "modules/bass_clarity/DrelmClarity.h"
#include "modules/bass_clarity/DynamicSystem.h"
#include "modules/eq_gain/IIRFilter.h"
#include "modules/eq_gain/PlaybackGain.h"
#include "modules/eq_gain/SoftwareLimiter.h"
#include "modules/eq_gain/SpeakerCorrection.h"
#include "modules/reverb/Reverberation.h"
#include "modules/stereo/ColorfulMusic.h"
#include "modules/stereo/Cure.h"
#include "modules/stereo/DiffSurround.h"
#include "platform/Alloc.h"
#include "platform/Cpu.h"
#include "platform/Log.h"
#include "unit/ModuleContract.h"
#include "unit/ParamHandlers.h"
#include "unit/ParamTable.h"
#include "unit/QuonixUtils.h"

namespace {

// Length in frames of both sample buffers, at construction and at each rebuild, whatever the
// channel count.
constexpr uint32_t kBufferFrames = 4096;

}  // namespace

// ForEachModule accepts only types that meet this concept. Checking them here by name makes a
// module that lost part of the shared interface fail at one plain spot.
static_assert(dqx::ConfiguredModule<Convolver> && dqx::ConfiguredModule<VHE> && dqx::ConfiguredModule<IIRFilter> &&
              dqx::ConfiguredModule<ColorfulMusic> && dqx::ConfiguredModule<Reverberation> &&
              dqx::ConfiguredModule<PlaybackGain> && dqx::ConfiguredModule<DynamicSystem> &&
              dqx::ConfiguredModule<DrelmBass> && dqx::ConfiguredModule<DrelmClarity> &&
              dqx::ConfiguredModule<DiffSurround> && dqx::ConfiguredModule<Cure> &&
              dqx::ConfiguredModule<SpeakerCorrection>);

// Calls f once for each of the twelve modules that exist, with its concrete type, so f has to be a
// generic callable. The two limiters are not visited, which is why callers reset them separately.
// A new module must be added here, or it gets no rate, channel count or reset.
template <class F>
void ProcessUnit_FX::ForEachModule(F &&f) {
    // Skipping null lets the constructor and the reset paths run even after some allocations have
    // failed.
    auto visit = [&]<dqx::ConfiguredModule M>(M *module) {
        if (module != nullptr) f(module);
    };
    visit(convolverModule);
    visit(vheModule);
    visit(equalizerModule);
    visit(colorfulModule);
    visit(reverbModule);
    visit(gainModule);
    visit(dynamicModule);
    visit(bassModule);
    visit(clarityModule);
    visit(diffSurroundModule);
    visit(cureModule);
    visit(correctionModule);
}

ProcessUnit_FX::ProcessUnit_FX() {
    QLOG("Welcome to Quonix driver");
    QLOG("Current version is %d.%d.%d.%d %s", dqx::kVersionMain, dqx::kVersionSub, dqx::kVersionExt,
         dqx::kVersionBuild, dqx::kCodename);
    QLOG("Quonix is high audio quality mode");
    QLOG("Use 28bit fixed point calculating arch, round res is 31bit and to nearest");
    QLOG("Equalizer is minimal phase equalizer");
    processUnit = this;

    frameBuffer = dqx::NewObject<AdaptiveBuffer_FPI32>(channelCount, kBufferFrames);
    floatBuffer = dqx::NewObject<WaveBuffer_R32>(channelCount, kBufferFrames);
    convolverModule = dqx::NewObject<Convolver>();
    vheModule = dqx::NewObject<VHE>();
    equalizerModule = dqx::NewObject<IIRFilter>(10);
    colorfulModule = dqx::NewObject<ColorfulMusic>();
    reverbModule = dqx::NewObject<Reverberation>();
    gainModule = dqx::NewObject<PlaybackGain>();
    dynamicModule = dqx::NewObject<DynamicSystem>();
    bassModule = dqx::NewObject<DrelmBass>();
    clarityModule = dqx::NewObject<DrelmClarity>();
    diffSurroundModule = dqx::NewObject<DiffSurround>();
    cureModule = dqx::NewObject<Cure>();
    correctionModule = dqx::NewObject<SpeakerCorrection>();
    limiterLeft = dqx::NewObject<SoftwareLimiter>();
    limiterRight = dqx::NewObject<SoftwareLimiter>();

    // Every module starts switched off. The rate and channel count are set before Reset, so that
    // the reset already works with the final configuration.
    ForEachModule([this](auto *m) {
        m->SetEnable(false);
        m->SetSamplingRate(samplingRate);
        m->SetChannels(channelCount);
        m->Reset();
    });
    if (limiterLeft != nullptr) limiterLeft->ResetLimiter();
    if (limiterRight != nullptr) limiterRight->ResetLimiter();

    // One missing object is enough to leave this false, and processBuffer then returns before it
    // touches any of the pointers.
    modulesReady = frameBuffer && floatBuffer && convolverModule && vheModule && equalizerModule && colorfulModule &&
                   reverbModule && gainModule && dynamicModule && bassModule && clarityModule && diffSurroundModule &&
                   cureModule && correctionModule && limiterLeft && limiterRight;
}

// The unit owns all of these objects. They come from dqx::NewObject, so they are released with its
// counterpart and not with plain delete.
ProcessUnit_FX::~ProcessUnit_FX() {
    dqx::DeleteObject(frameBuffer);
    dqx::DeleteObject(floatBuffer);
    dqx::DeleteObject(convolverModule);
    dqx::DeleteObject(vheModule);
    dqx::DeleteObject(equalizerModule);
    dqx::DeleteObject(colorfulModule);
    dqx::DeleteObject(reverbModule);
    dqx::DeleteObject(gainModule);
    dqx::DeleteObject(dynamicModule);
    dqx::DeleteObject(bassModule);
    dqx::DeleteObject(clarityModule);
    dqx::DeleteObject(diffSurroundModule);
    dqx::DeleteObject(cureModule);
    dqx::DeleteObject(correctionModule);
    dqx::DeleteObject(limiterLeft);
    dqx::DeleteObject(limiterRight);
}

// Clears the audio held in buffers, modules and limiters, and leaves the switches and settings to
// each module's Reset. The null tests matter because a reset can arrive when construction or a
// buffer rebuild has failed.
void ProcessUnit_FX::ResetAllEffects() {
    if (frameBuffer != nullptr) frameBuffer->FlushBuffer();
    if (floatBuffer != nullptr) floatBuffer->Reset();
    ForEachModule([](auto *m) { m->Reset(); });
    if (limiterLeft != nullptr) limiterLeft->ResetLimiter();
    if (limiterRight != nullptr) limiterRight->ResetLimiter();
}

// Replaces both buffers with ones for the current channelCount. The old ones are freed first, so
// their contents are lost, and on failure either pointer may be null. The caller must then clear
// modulesReady.
bool ProcessUnit_FX::CreateSampleBuffers() {
    dqx::DeleteObject(frameBuffer);
    dqx::DeleteObject(floatBuffer);
    frameBuffer = dqx::NewObject<AdaptiveBuffer_FPI32>(channelCount, kBufferFrames);
    floatBuffer = dqx::NewObject<WaveBuffer_R32>(channelCount, kBufferFrames);
    return frameBuffer != nullptr && floatBuffer != nullptr;
}

// ---- framework commands ----

int32_t ProcessUnit_FX::command(uint32_t cmdCode, uint32_t cmdSize, void *pCmdData, uint32_t *replySize,
                                void *pReplyData) {
    switch (cmdCode) {
    case EFFECT_CMD_SET_CONFIG:
        // The outcome travels in the reply, so the command itself returns 0 even for a refused
        // configuration. SET_PARAM works the same way.
        SetConfig(cmdSize, pCmdData, replySize, pReplyData);
        return 0;
    case EFFECT_CMD_RESET:
        ResetAllEffects();
        break;
    case EFFECT_CMD_ENABLE:
        // Tested before the base class handles the command. An enable sent while the effect is
        // already running therefore does not cut off reverb tails or other running state.
        if (!hostEnabled) ResetAllEffects();
        break;
    case EFFECT_CMD_SET_PARAM:
        SetParam(cmdSize, pCmdData, replySize, pReplyData);
        return 0;
    case EFFECT_CMD_GET_PARAM:
        // False means the ID is not one of the status queries or the record is malformed; the base
        // class then gets the command.
        if (GetParam(cmdSize, pCmdData, replySize, pReplyData)) return 0;
        break;
    default:
        break;
    }
    return Effect::command(cmdCode, cmdSize, pCmdData, replySize, pReplyData);
}

void ProcessUnit_FX::SetConfig(uint32_t cmdSize, void *pCmdData, uint32_t *replySize, void *pReplyData) {
    if (pCmdData == nullptr || cmdSize < sizeof(effect_config_t)) {
        WriteReplyStatus(replySize, pReplyData, -EINVAL);
        return;
    }
    effect_config_t config;
    // Copied out, because the command data is a plain byte block with no promised alignment.
    memcpy(&config, pCmdData, sizeof config);
    // A configuration rejected at a later step may have stored a new rate or
    // channel count without passing it on, so compare with what the modules and
    // buffers hold (samples of one count in buffers of the other run past their end).
    const uint32_t oldRate = moduleRate;
    // Must be read before configure, which can change channelCount. With no frame buffer to ask,
    // the current count stands in for it.
    const uint32_t oldChannels = frameBuffer != nullptr ? frameBuffer->GetChannels() : channelCount;
    int32_t result = configure(&config);
    if (result != 0) {
        WriteReplyStatus(replySize, pReplyData, result);
        return;
    }
    // Say the modules run at 44100 and a rejected configuration left samplingRate at 48000. An
    // accepted one at 48000 still differs from moduleRate, so the modules are updated.
    if (samplingRate != oldRate) {
        moduleRate = samplingRate;
        ForEachModule([this](auto *m) { m->SetSamplingRate(samplingRate); });
        ResetAllEffects();
    }
    if (channelCount != oldChannels) {
        ForEachModule([this](auto *m) { m->SetChannels(channelCount); });
        // Without both buffers no block may be processed. Clearing the flag makes processBuffer
        // return 0 and leave the samples as they came.
        if (!CreateSampleBuffers()) modulesReady = false;
        ResetAllEffects();
    }
    WriteReplyStatus(replySize, pReplyData, 0);
}

namespace {

// Reads little-endian 32-bit words of a parameter record, wherever it lies.
int32_t Word(const void *record, size_t index) {
    // A record is 32-bit words: 0 status, 1 psize, 2 vsize, 3 the parameter ID, and the value from
    // word 4, at byte 16.
    int32_t w;
    memcpy(&w, static_cast<const char *>(record) + index * 4, sizeof w);
    return w;
}

// Sizes up to 16 are one to four plain words; the two block sizes select the path and float
// layouts in SetParam. Any other size is refused, so the branches there need no further case.
bool IsValueSize(uint32_t vsize) {
    return vsize == 4 || vsize == 8 || vsize == 12 || vsize == 16 || vsize == params::kNameBlockSize ||
           vsize == params::kFloatBlockSize;
}

}  // namespace

// Checks a record, unpacks its value by size and hands it to DispatchCommand. Without room for a
// status reply it does nothing at all, so a caller that passes no reply changes no setting.
void ProcessUnit_FX::SetParam(uint32_t cmdSize, void *pCmdData, uint32_t *replySize, void *pReplyData) {
    // The record comes from another process: it must describe no more than it carries.
    if (replySize == nullptr || pReplyData == nullptr || *replySize < sizeof(int32_t)) return;
    if (pCmdData == nullptr || cmdSize < sizeof(effect_param_t) + sizeof(int32_t)) {
        WriteReplyStatus(replySize, pReplyData, -EINVAL);
        return;
    }
    const uint32_t psize = static_cast<uint32_t>(Word(pCmdData, 1));
    const uint32_t vsize = static_cast<uint32_t>(Word(pCmdData, 2));
    if (psize != 4 || !IsValueSize(vsize)) {
        WriteReplyStatus(replySize, pReplyData, -EINVAL);
        return;
    }
    // The header is 12 bytes and the ID 4, so a path record needs at least 272 bytes and a float
    // block 8208. This check must come before any value word is read.
    if (static_cast<uint64_t>(sizeof(effect_param_t)) + psize + vsize > cmdSize) {
        QLOG("SET_PARAM refused, record of %u bytes is shorter than its value size %u", cmdSize, vsize);
        WriteReplyStatus(replySize, pReplyData, -EINVAL);
        return;
    }
    const int32_t paramId = Word(pCmdData, 3);
    // Words the record does not carry stay 0, so a setter that reads two words sees 0 for the
    // second when vsize is 4.
    int32_t val[4] = {0, 0, 0, 0};
    int32_t blockLength = 0;
    // Points into the caller's record and is not a copy. It stays null for plain word values.
    int8_t *blockData = nullptr;
    int8_t *value = static_cast<int8_t *>(pCmdData) + 16;
    if (vsize <= 16) {
        for (uint32_t i = 0; i < vsize / 4; ++i) val[i] = Word(pCmdData, 4 + i);
    } else if (vsize == params::kNameBlockSize) {
        // Word 4 is the length and the bytes start at 20, which leaves 252 of the 256. The val
        // words stay 0 in this layout, so a chunk sent this way has transfer ID 0.
        blockLength = Word(pCmdData, 4);
        blockData = value + 4;
        if (blockLength > static_cast<int32_t>(params::kMaxNameLength)) {
            QLOG("SET_PARAM refused, name length %d exceeds %u bytes", blockLength, params::kMaxNameLength);
            WriteReplyStatus(replySize, pReplyData, -EINVAL);
            return;
        }
        // A chunk in this form counts floats, and the block holds only 63 of them.
        const params::SetParamInfo *param = params::FindSetParam(paramId);
        constexpr int32_t kFloatsInNameBlock = static_cast<int32_t>(params::kMaxNameLength / sizeof(float));
        if (param != nullptr && param->target == params::Target::ConvolverChunk && blockLength > kFloatsInNameBlock) {
            QLOG("SET_PARAM refused, chunk of %d floats exceeds the %d of its block", blockLength, kFloatsInNameBlock);
            WriteReplyStatus(replySize, pReplyData, -EINVAL);
            return;
        }
    } else {
        // Word 4 is the transfer ID, word 5 the number of floats, and the data starts at byte 24:
        // (8192 - 8) / 4 gives room for 2046 floats.
        val[0] = Word(pCmdData, 4);
        blockLength = Word(pCmdData, 5);
        blockData = value + 8;
        if (blockLength > static_cast<int32_t>(params::kMaxChunkFloats)) {
            QLOG("SET_PARAM refused, chunk of %d floats exceeds %u", blockLength, params::kMaxChunkFloats);
            WriteReplyStatus(replySize, pReplyData, -EINVAL);
            return;
        }
    }
    DispatchCommand(paramId, val[0], val[1], val[2], val[3], blockLength, blockData);
    // Status 0 says the record was well formed. An ID without a table row is ignored by
    // DispatchCommand and gets the same reply.
    WriteReplyStatus(replySize, pReplyData, 0);
}

// Answers the status queries. The result says whether the command was handled here, not whether it
// succeeded: a reply buffer that is too small returns true with -EINVAL as the status.
bool ProcessUnit_FX::GetParam(uint32_t cmdSize, void *pCmdData, uint32_t *replySize, void *pReplyData) {
    if (pCmdData == nullptr || cmdSize < sizeof(effect_param_t) + sizeof(int32_t)) return false;
    if (Word(pCmdData, 1) != 4) return false;
    const int32_t paramId = Word(pCmdData, 3);
    if (params::FindStatus(paramId) == nullptr) return false;
    constexpr uint32_t kReplyBytes = sizeof(effect_param_t) + 2 * sizeof(int32_t);  // 20
    if (replySize == nullptr || pReplyData == nullptr || *replySize < kReplyBytes) {
        WriteReplyStatus(replySize, pReplyData, -EINVAL);
        return true;
    }
    const int32_t status = 0, vsize = 4, answer = StatusValue(paramId);
    char *reply = static_cast<char *>(pReplyData);
    // Only the status at 0, vsize at 8 and the answer at 16 are written. The psize word at 4 and
    // the ID at 12 keep what the reply buffer already held.
    memcpy(reply, &status, 4);
    memcpy(reply + 8, &vsize, 4);
    memcpy(reply + 16, &answer, 4);
    *replySize = kReplyBytes;
    return true;
}

int32_t ProcessUnit_FX::StatusValue(int32_t paramId) const {
    const params::StatusKey *query = params::FindStatusKey(paramId);
    // The key is used as an index, so dispatch::kAnswers must keep the order of params::Status.
    return query != nullptr ? dispatch::kAnswers[static_cast<size_t>(query->key)].answer(*this) : 0;
}

// ---- private parameters ----

// The row says how the words are read and which setter takes them.
void ProcessUnit_FX::DispatchCommand(int32_t paramId, int32_t val0, int32_t val1, int32_t val2, int32_t /*val3*/,
                                     int32_t blockLength, int8_t *blockData) {
    // Headphone and speaker IDs can share a target: 0x1000A and 0x10034 both lead to EqEnable and
    // so to the same setter.
    const params::SetParamInfo *param = params::FindSetParam(paramId);
    if (param == nullptr) return;
    // Setters get each word both converted and raw. For the band row 0x1000B, words 3 and -600
    // become index 3 and -6.0 dB.
    const dispatch::Args args{dispatch::Convert(param->form0, val0), dispatch::Convert(param->form1, val1),
                              {val0, val1, val2}, blockLength, blockData};
    // Indexed by the enum value, so dispatch::kSetters needs one entry per Target, in the enum's
    // order.
    dispatch::kSetters[static_cast<size_t>(param->target)].call(*this, args);
}

// ---- processing ----

int32_t ProcessUnit_FX::RunFloatStage(int16_t *samples, int32_t frames) {
    // Runs the block through the convolver and, in mode 1, VHE, then moves the result into
    // frameBuffer. Returns the frames delivered, which may be fewer than were given, or -1 on
    // failure. Nothing is written to samples here.
    floatBuffer->Reset();
    if (!floatBuffer->PushSamples(samples, static_cast<uint32_t>(frames))) {
        floatBuffer->Reset();
        return -1;
    }
    float *p = floatBuffer->GetCurrentBufferR32Ptr();
    // Works in place. It also runs when only VHE switched this stage on, and its count, not the
    // block's, is what VHE receives.
    uint32_t n = convolverModule->Process(p, p, static_cast<uint32_t>(frames));
    if (processMode == 1) n = vheModule->Process(p, p, n);

    // Sets the float buffer to the frames that came out. PushZero then makes room for the same
    // number in frameBuffer, as PopSamples writes straight through its pointer.
    floatBuffer->SetBufferOffset(n);
    frameBuffer->FlushBuffer();
    if (!frameBuffer->PushZero(n)) {
        floatBuffer->Reset();
        frameBuffer->FlushBuffer();
        return -1;
    }
    return static_cast<int32_t>(floatBuffer->PopSamples(frameBuffer->GetBufferPointer(), n, true));
}

// Processes buf in place. No enable switch is tested here; each module is called regardless. Order
// matters, since each one works on the output of the one before. The else branch is mode 2, the
// only other mode processBuffer lets through.
void ProcessUnit_FX::RunChain(int32_t *buf, int32_t frames) {
    const uint32_t n = static_cast<uint32_t>(frames);
    if (processMode == 1) {
        equalizerModule->Process(buf, frames);
        colorfulModule->Process(buf, n);
        diffSurroundModule->Process(buf, n);
        reverbModule->Process(buf, n);
        gainModule->Process(buf, n);
        dynamicModule->Process(buf, n);
        bassModule->Process(buf, frames);
        clarityModule->Process(buf, frames);
        cureModule->Process(buf, n);
    } else {
        equalizerModule->Process(buf, frames);
        reverbModule->Process(buf, n);
        correctionModule->Process(buf, n);
        gainModule->Process(buf, n);
    }
}

// Last stage before the samples return to 16 bits. Mono uses the left limiter alone, and stereo
// hands both to one call. Any other channel count returns false and the caller drops the block's
// result.
bool ProcessUnit_FX::Limit(int32_t *buf, uint32_t frames) {
    if (channelCount == 1) {
        limiterLeft->Process(buf, frames, 1);
        return true;
    }
    if (channelCount == 2) {
        SoftwareLimiter::ProcessStereo(*limiterLeft, *limiterRight, buf, frames);
        return true;
    }
    return false;
}

// Processes one block in place. It returns -ENODATA when inactive and -EINVAL for bad arguments.
// Otherwise it returns 0, also when the block passes through unprocessed, as in mode 0 or when the
// modules are not ready.
int32_t ProcessUnit_FX::processBuffer(int16_t *samples, int32_t frames) {
    dqx::cpu::Active();  // the first block of the process logs the vector level, in every mode
    const bool active = hostEnabled || (forceEnableAllowed && forceEnable);
    if (!active) return -ENODATA;
    if (samples == nullptr || frames <= 0) return -EINVAL;
    if (!modulesReady) return 0;
    if (processMode != 1 && processMode != 2) return 0;
    // Placed after the checks, so blocks that are refused or passed through do not count as
    // processing.
    if (stampEnabled) lastProcessMs = Now();

    // VHE counts only in mode 1, matching RunFloatStage. With neither enabled, the samples go
    // straight into the fixed-point buffer.
    const bool floatStage =
        convolverModule->GetEnabled() || (processMode == 1 && vheModule->GetEnabled());
    int32_t got;
    if (floatStage) {
        got = RunFloatStage(samples, frames);
        if (got < 0) return 0;
    } else {
        frameBuffer->FlushBuffer();
        if (!frameBuffer->PushFrames(samples, static_cast<uint32_t>(frames))) return 0;
        got = frames;
    }

    // The scaling and panning calls below take no count, so the buffer itself must hold the number
    // of valid frames.
    frameBuffer->SetBufferOffset(static_cast<uint32_t>(got));
    int32_t *buf = frameBuffer->GetBufferPointer();
    if (got > 0) {
        RunChain(buf, got);
        // Unity gain is skipped. Volume and balance come before the limiter, so that it sees the
        // final level.
        if (outputVolume != q24::kOne) frameBuffer->ScaleFrames(outputVolume);
        if ((leftGain < q24::kOne || rightGain < q24::kOne) && processMode == 1)
            frameBuffer->PanFrames(leftGain, rightGain);
        if (!Limit(buf, static_cast<uint32_t>(got))) {
            frameBuffer->FlushBuffer();
            return 0;
        }
        if (!frameBuffer->PopFrames(samples, static_cast<uint32_t>(got))) {
            frameBuffer->FlushBuffer();
            return 0;
        }
        if (got >= frames) return 0;
    }

    // The float stage held frames back: silence first, the delivered frames last.
    const size_t ch = channelCount;
    const size_t lead = static_cast<size_t>(frames - got) * ch;
    // With 480 stereo frames asked and 256 delivered, lead is 224 * 2 = 448 samples. The 512
    // delivered samples move up to index 448 and overlap their old place, hence memmove. If
    // nothing was delivered, the whole block becomes silence.
    memmove(samples + lead, samples, static_cast<size_t>(got) * ch * sizeof(int16_t));
    memset(samples, 0, lead * sizeof(int16_t));
    return 0;
}
