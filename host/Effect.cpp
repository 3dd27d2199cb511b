#include "host/Effect.h"

#include <algorithm>
#include <cstring>

#include "platform/Alloc.h"
#include "platform/Log.h"
#include "unit/ProcessUnit_FX.h"

namespace {
// Scratch for accumulating calls: at least a block of the processing unit, at
// most this much however large a configuration announces its buffers; longer
// calls are processed in pieces of the scratch.
constexpr size_t kScratchMinFrames = 4096;
constexpr size_t kScratchMaxFrames = 65536;
constexpr size_t kScratchChannels = 2;
// The lowest rate the modules are designed for; the log line names it as is.
constexpr uint32_t kMinSamplingRate = 22050;
}  // namespace

Effect::Effect() = default;

Effect::~Effect() { dqx::PageFree(scratch); }

// Returns false and leaves the reply untouched when a pointer is null or fewer than four bytes are
// offered. *replySize is not changed.
bool WriteReplyStatus(uint32_t *replySize, void *pReplyData, int32_t status) {
    if (replySize == nullptr || pReplyData == nullptr || *replySize < sizeof(int32_t)) return false;
    memcpy(pReplyData, &status, sizeof status);
    return true;
}

namespace {

// Keeps only the low 32 bits of a 64-bit pointer to suit %u, so the result is fit for log text
// alone.
unsigned AddressText(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

uint32_t ChannelsOfMask(uint32_t mask) {
    if (mask == AUDIO_CHANNEL_OUT_MONO) return 1;
    if (mask == AUDIO_CHANNEL_OUT_STEREO) return 2;
    return 0;
}

uint32_t MaskOfChannels(uint32_t count) { return count == 1 ? AUDIO_CHANNEL_OUT_MONO : AUDIO_CHANNEL_OUT_STEREO; }

int16_t SaturatingAdd(int16_t a, int16_t b) {
    int32_t sum = int32_t{a} + int32_t{b};
    return static_cast<int16_t>(std::clamp<int32_t>(sum, INT16_MIN, INT16_MAX));
}

// offered is a format string that must take one unsigned and one int. A null address is stored and
// logged without failing, since SelectBuffer then turns to the provider.
void TakeBuffer(const buffer_config_t &cfg, audio_buffer_t *into, const char *offered, const char *isNull) {
    QLOG(offered, AddressText(cfg.buffer.raw), static_cast<int>(cfg.buffer.frameCount));
    into->frameCount = cfg.buffer.frameCount;
    into->raw = cfg.buffer.raw;
    if (cfg.buffer.raw == nullptr) QLOG("%s", isNull);
}

void TakeProvider(const buffer_config_t &cfg, buffer_provider_t *into, const char *offered) {
    QLOG("%s", offered);
    *into = cfg.bufferProvider;
    if (into->getBuffer == nullptr) QLOG("Buffer provider (getBuffer) is NULL");
    if (into->releaseBuffer == nullptr) QLOG("Buffer provider (releaseBuffer) is NULL");
}

}  // namespace

int32_t Effect::configure(const effect_config_t *config) {
    QLOG("Quonix enter configure");
    const buffer_config_t &in = config->inputCfg;
    const buffer_config_t &out = config->outputCfg;
    auto fail = [this]() {
        configValid = false;
        return -EINVAL;
    };

    if (in.mask & EFFECT_CONFIG_BUFFER)
        TakeBuffer(in, &inputBuffer, "Audio system offered audio input buffer, address of buffer = %u, length = %d",
                   "Audio input buffer is NULL");
    if (in.mask & EFFECT_CONFIG_PROVIDER)
        TakeProvider(in, &inputProvider, "Audio system offered audio input buffer provider");
    if (out.mask & EFFECT_CONFIG_BUFFER)
        TakeBuffer(out, &outputBuffer, "Audio system offered audio output buffer, address of buffer = %u, length = %d",
                   "Audio output buffer is NULL");
    if (out.mask & EFFECT_CONFIG_PROVIDER)
        TakeProvider(out, &outputProvider, "Audio system offered audio output buffer provider");

    if ((in.mask & EFFECT_CONFIG_SMP_RATE) && (out.mask & EFFECT_CONFIG_SMP_RATE)) {
        QLOG("Configuring samplerate, in = %d, out = %d", static_cast<int>(in.samplingRate),
             static_cast<int>(out.samplingRate));
        if (in.samplingRate != out.samplingRate) {
            QLOG("Quonix disabled, reason [in.samplingRate = %d, out.samplingRate = %d]",
                 static_cast<int>(in.samplingRate), static_cast<int>(out.samplingRate));
            return fail();
        }
        if (out.samplingRate < kMinSamplingRate) {
            QLOG("Quonix disabled, reason [in.samplingRate < 22050]");
            return fail();
        }
        samplingRate = out.samplingRate;
    }

    if ((in.mask & EFFECT_CONFIG_CHANNELS) && (out.mask & EFFECT_CONFIG_CHANNELS)) {
        QLOG("Configuring channels, in = %d, out = %d", static_cast<int>(in.channels), static_cast<int>(out.channels));
        uint32_t nIns = ChannelsOfMask(in.channels);
        uint32_t nOuts = ChannelsOfMask(out.channels);
        QLOG("Configuring channels, in = %d, out = %d", static_cast<int>(nIns), static_cast<int>(nOuts));
        if (nIns == 0 || nOuts == 0 || nIns != nOuts) {
            QLOG("Quonix disabled, reason [nIns = %d, nOuts = %d]", static_cast<int>(nIns), static_cast<int>(nOuts));
            return fail();
        }
        channelCount = nIns;
    }

    if (in.mask & EFFECT_CONFIG_FORMAT) {
        QLOG("Configuring input sample format, in = %d", in.format);
        if (in.format != AUDIO_FORMAT_PCM_16_BIT) {
            QLOG("Quonix disabled, reason [in.format = %d]", in.format);
            return fail();
        }
    }
    if (out.mask & EFFECT_CONFIG_FORMAT) {
        QLOG("Configuring output sample format, out = %d", out.format);
        if (out.format != AUDIO_FORMAT_PCM_16_BIT) {
            QLOG("Quonix disabled, reason [out.format = %d]", out.format);
            return fail();
        }
    }
    if (in.mask & EFFECT_CONFIG_ACC_MODE) {
        QLOG("Configuring input buffer access mode, in = %d", in.accessMode);
        inputAccessMode = in.accessMode;
    }
    if (out.mask & EFFECT_CONFIG_ACC_MODE) {
        QLOG("Configuring output buffer access mode, out = %d", out.accessMode);
        outputAccessMode = out.accessMode;
    }
    if (outputAccessMode == EFFECT_BUFFER_ACCESS_ACCUMULATE && !ReserveScratch()) {
        QLOG("Quonix disabled, reason [no memory for the accumulation buffer]");
        return fail();
    }

    QLOG("Quonix configuring successful");
    configValid = true;
    return 0;
}

int32_t Effect::command(uint32_t cmdCode, uint32_t cmdSize, void * /*pCmdData*/, uint32_t *replySize,
                        void *pReplyData) {
    QLOG("Effect command, code = %d, size = %d", static_cast<int>(cmdCode), static_cast<int>(cmdSize));
    switch (cmdCode) {
    case EFFECT_CMD_INIT:
    case EFFECT_CMD_SET_CONFIG:
    case EFFECT_CMD_SET_PARAM:
    case EFFECT_CMD_SET_PARAM_COMMIT:
        WriteReplyStatus(replySize, pReplyData, 0);
        break;
    case EFFECT_CMD_ENABLE:
        hostEnabled = true;
        WriteReplyStatus(replySize, pReplyData, 0);
        break;
    case EFFECT_CMD_DISABLE:
        hostEnabled = false;
        WriteReplyStatus(replySize, pReplyData, 0);
        break;
    case EFFECT_CMD_GET_CONFIG:
        // The reply is the configuration itself, so a reply without room for
        // it can only be refused through the result.
        if (replySize == nullptr || pReplyData == nullptr || *replySize < sizeof(effect_config_t)) return -EINVAL;
        {
            effect_config_t config;
            FillConfig(&config);
            memcpy(pReplyData, &config, sizeof config);
            *replySize = sizeof config;
        }
        break;
    case EFFECT_CMD_GET_PARAM:
        // A query nobody answers: status -EINVAL and no value.
        if (replySize != nullptr && pReplyData != nullptr && *replySize >= sizeof(effect_param_t)) {
            effect_param_t reply;
            memcpy(&reply, pReplyData, sizeof reply);
            reply.status = -EINVAL;
            reply.vsize = 0;
            memcpy(pReplyData, &reply, sizeof reply);
            *replySize = sizeof(effect_param_t);
        } else {
            WriteReplyStatus(replySize, pReplyData, -EINVAL);
        }
        break;
    default:
        break;
    }
    return 0;
}

void Effect::FillConfig(effect_config_t *config) const {
    memset(config, 0, sizeof *config);
    buffer_config_t &in = config->inputCfg;
    buffer_config_t &out = config->outputCfg;
    in.buffer = inputBuffer;
    out.buffer = outputBuffer;
    in.samplingRate = out.samplingRate = samplingRate;
    in.channels = out.channels = MaskOfChannels(channelCount);
    in.bufferProvider = inputProvider;
    out.bufferProvider = outputProvider;
    in.format = out.format = AUDIO_FORMAT_PCM_16_BIT;
    in.accessMode = inputAccessMode;
    out.accessMode = outputAccessMode;
    in.mask = out.mask = EFFECT_CONFIG_ALL;
}

bool Effect::ReserveScratch() {
    size_t wanted = std::max({kScratchMinFrames, inputBuffer.frameCount, outputBuffer.frameCount});
    wanted = std::min(wanted, kScratchMaxFrames);
    if (scratch != nullptr && scratchFrames >= wanted) return true;
    int16_t *grown = dqx::AllocSamples<int16_t>(wanted * kScratchChannels);
    if (grown == nullptr) return false;
    dqx::PageFree(scratch);
    scratch = grown;
    scratchFrames = wanted;
    return true;
}

int32_t Effect::ProcessAccumulating(const int16_t *in, int16_t *out, size_t frames) {
    if (frames == 0) return processUnit != nullptr ? processUnit->processBuffer(scratch, 0) : 0;
    int32_t result = 0;
    for (size_t done = 0; done < frames;) {
        size_t n = std::min(frames - done, scratchFrames);
        size_t first = done * channelCount, count = n * channelCount;
        memcpy(scratch, in + first, count * sizeof(int16_t));
        // Whatever the unit answers, the scratch holds what it leaves for the
        // output: the processed frames, or the input when it passed them.
        int32_t r = processUnit != nullptr ? processUnit->processBuffer(scratch, static_cast<int32_t>(n)) : 0;
        if (result == 0) result = r;
        for (size_t i = 0; i < count; ++i) out[first + i] = SaturatingAdd(out[first + i], scratch[i]);
        done += n;
    }
    return result;
}

// A given buffer wins even when its address is null, which process then rejects without a
// fallback. The provider is asked last, and true means the caller owes it a ReleaseBuffer.
bool Effect::SelectBuffer(audio_buffer_t *given, const audio_buffer_t &configured, const buffer_provider_t &provider,
                          audio_buffer_t *chosen) {
    if (given != nullptr) {
        *chosen = *given;
        return false;
    }
    if (configured.raw != nullptr) {
        *chosen = configured;
        return false;
    }
    chosen->frameCount = 0;
    chosen->raw = nullptr;
    if (provider.getBuffer != nullptr && provider.releaseBuffer != nullptr) {
        provider.getBuffer(provider.cookie, chosen);
        if (chosen->raw != nullptr) return true;
        chosen->frameCount = 0;
    }
    return false;
}

// fromProvider is true only after SelectBuffer found releaseBuffer set, so no null test is needed.
void Effect::ReleaseBuffer(bool fromProvider, const buffer_provider_t &provider, audio_buffer_t *buffer) {
    if (fromProvider) provider.releaseBuffer(provider.cookie, buffer);
}

int32_t Effect::process(audio_buffer_t *inBuffer, audio_buffer_t *outBuffer) {
    if (!configValid) return -EINVAL;
    audio_buffer_t in{}, out{};
    bool inFromProvider = SelectBuffer(inBuffer, inputBuffer, inputProvider, &in);
    bool outFromProvider = SelectBuffer(outBuffer, outputBuffer, outputProvider, &out);

    int32_t result = -EINVAL;
    if (in.frameCount == out.frameCount && in.raw != nullptr && out.raw != nullptr) {
        if (in.raw != out.raw && outputAccessMode == EFFECT_BUFFER_ACCESS_ACCUMULATE && scratch != nullptr) {
            result = ProcessAccumulating(in.s16, out.s16, in.frameCount);
        } else {
            if (in.raw != out.raw) memmove(out.raw, in.raw, in.frameCount * channelCount * sizeof(int16_t));
            result = 0;
            if (processUnit != nullptr) {
                // The frame count is handed on as a signed count; larger buffers are refused.
                int32_t frames =
                    in.frameCount > static_cast<size_t>(INT32_MAX) ? -1 : static_cast<int32_t>(in.frameCount);
                result = processUnit->processBuffer(out.s16, frames);
            }
        }
    }
    ReleaseBuffer(inFromProvider, inputProvider, &in);
    ReleaseBuffer(outFromProvider, outputProvider, &out);
    return result;
}
