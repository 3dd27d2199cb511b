// The framework-facing half of an effect instance: the audio configuration the
// framework sets, its standard commands, and the choice of buffers per call.
#pragma once

#include <cstdint>

#include "platform/EffectApi.h"

class ProcessUnit_FX;

class Effect {
public:
    Effect();
    Effect(const Effect &) = delete;
    Effect &operator=(const Effect &) = delete;

    int32_t configure(const effect_config_t *config);
    // Standard commands; the processing unit calls this for the codes it leaves.
    virtual int32_t command(uint32_t cmdCode, uint32_t cmdSize, void *pCmdData, uint32_t *replySize,
                            void *pReplyData) = 0;
    int32_t process(audio_buffer_t *inBuffer, audio_buffer_t *outBuffer);

    bool hostEnabled = false;
    bool configValid = false;
    uint32_t samplingRate = 44100;
    uint32_t channelCount = 2;
    buffer_provider_t inputProvider{};
    buffer_provider_t outputProvider{};
    audio_buffer_t inputBuffer{};
    audio_buffer_t outputBuffer{};
    ProcessUnit_FX *processUnit = nullptr;
    // Buffer access modes as last configured. With an accumulating output and
    // distinct buffers, process adds its result to what the output holds.
    uint8_t inputAccessMode = EFFECT_BUFFER_ACCESS_READ;
    uint8_t outputAccessMode = EFFECT_BUFFER_ACCESS_WRITE;

protected:
    ~Effect();  // instances are destroyed as ProcessUnit_FX

private:
    // One buffer for this call: explicit, configured, or from the provider.
    // Returns true when the buffer was taken from the provider.
    static bool SelectBuffer(audio_buffer_t *given, const audio_buffer_t &configured,
                             const buffer_provider_t &provider, audio_buffer_t *chosen);
    static void ReleaseBuffer(bool fromProvider, const buffer_provider_t &provider, audio_buffer_t *buffer);
    // Makes room for the configured frame count in the accumulation scratch.
    bool ReserveScratch();
    int32_t ProcessAccumulating(const int16_t *in, int16_t *out, size_t frames);
    void FillConfig(effect_config_t *config) const;

    // Stereo frames the frames of an accumulating call are processed in before
    // they are added to the output; made at configuration time, never in process.
    int16_t *scratch = nullptr;
    size_t scratchFrames = 0;
};

// Writes the first int32 of a reply when the framework gave room for it.
bool WriteReplyStatus(uint32_t *replySize, void *pReplyData, int32_t status);
