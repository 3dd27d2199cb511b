// The frame buffer that carries one host buffer through the fixed-point chain.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"

class AdaptiveBuffer_FPI32 {
public:
    AdaptiveBuffer_FPI32(uint32_t channels, uint32_t frames);
    ~AdaptiveBuffer_FPI32();
    AdaptiveBuffer_FPI32(const AdaptiveBuffer_FPI32 &) = delete;
    AdaptiveBuffer_FPI32 &operator=(const AdaptiveBuffer_FPI32 &) = delete;

    void FlushBuffer() { frameOffset = 0; }
    int PushZero(uint32_t frames);
    int PushFrames(const int16_t *src, uint32_t frames);
    int PushFrames(const int32_t *src, uint32_t frames);
    int PopFrames(int16_t *dst, uint32_t frames);
    // Q24 gains, applied as Q24 products.
    void ScaleFrames(dqx::q24 gain);
    void PanFrames(dqx::q24 leftGain, dqx::q24 rightGain);
    void SetBufferOffset(uint32_t frames) { frameOffset = frames; }

    int32_t *GetBufferPointer() const { return frameData; }
    uint32_t GetBufferLength() const { return frameCapacity; }
    uint32_t GetBufferOffset() const { return frameOffset; }
    uint32_t GetChannels() const { return channelCount; }

    int32_t *frameData = nullptr;
    uint32_t frameCapacity = 0;
    uint32_t frameOffset = 0;
    uint32_t channelCount = 0;

private:
    // Makes room for `frames` more frames; false leaves everything as it was.
    bool Reserve(uint32_t frames);
};
