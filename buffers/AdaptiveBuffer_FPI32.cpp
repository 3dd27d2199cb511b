/*
 * Queues interleaved 32-bit samples in one block: pushes append at frameOffset, pops take from the
 * front and move the rest down, and the gains work in place on what is queued. A push goes through
 * Reserve, which may replace the block, so a pointer from GetBufferPointer must be fetched again
 * afterwards. Pushes and pops return 1, or 0 with the queue unchanged. Without a block they all
 * return 0.
 */
#include "buffers/AdaptiveBuffer_FPI32.h"

#include <cstring>

#include "buffers/SampleConvert.h"
#include "platform/Alloc.h"

AdaptiveBuffer_FPI32::AdaptiveBuffer_FPI32(uint32_t channels, uint32_t frames) : channelCount(channels) {
    if (channels == 0) return;
    frameData = dqx::AllocSamples<int32_t>(static_cast<size_t>(frames) * channels);
    if (frameData != nullptr) frameCapacity = frames;
}

AdaptiveBuffer_FPI32::~AdaptiveBuffer_FPI32() { dqx::PageFree(frameData); }

bool AdaptiveBuffer_FPI32::Reserve(uint32_t frames) {
    if (frameData == nullptr) return false;
    // Summed in 64 bits so that it cannot wrap: 4294967295 + 1 stays 2^32 and is refused below.
    uint64_t needed = static_cast<uint64_t>(frameOffset) + frames;
    if (needed <= frameCapacity) return true;
    if (needed > UINT32_MAX) return false;
    // Grows to exactly what is needed: 600 queued plus 600 more gives 1200. The old block is freed
    // only after the copy, so a failed allocation loses nothing.
    int32_t *grown = dqx::AllocSamples<int32_t>(static_cast<size_t>(needed) * channelCount);
    if (grown == nullptr) return false;
    memcpy(grown, frameData, static_cast<size_t>(frameOffset) * channelCount * sizeof(int32_t));
    dqx::PageFree(frameData);
    frameData = grown;
    frameCapacity = static_cast<uint32_t>(needed);
    return true;
}

int AdaptiveBuffer_FPI32::PushZero(uint32_t frames) {
    if (!Reserve(frames)) return 0;
    memset(frameData + static_cast<size_t>(frameOffset) * channelCount, 0,
           static_cast<size_t>(frames) * channelCount * sizeof(int32_t));
    frameOffset += frames;
    return 1;
}

int AdaptiveBuffer_FPI32::PushFrames(const int16_t *src, uint32_t frames) {
    if (frames == 0) return frameData != nullptr ? 1 : 0;
    if (src == nullptr || !Reserve(frames)) return 0;
    convert::ShortToQ24(src, frameData + static_cast<size_t>(frameOffset) * channelCount,
                        static_cast<size_t>(frames) * channelCount);
    frameOffset += frames;
    return 1;
}

int AdaptiveBuffer_FPI32::PushFrames(const int32_t *src, uint32_t frames) {
    if (frames == 0) return frameData != nullptr ? 1 : 0;
    if (src == nullptr || !Reserve(frames)) return 0;
    // src must not point into this buffer, since Reserve may just have freed that block.
    memcpy(frameData + static_cast<size_t>(frameOffset) * channelCount, src,
           static_cast<size_t>(frames) * channelCount * sizeof(int32_t));
    frameOffset += frames;
    return 1;
}

int AdaptiveBuffer_FPI32::PopFrames(int16_t *dst, uint32_t frames) {
    // A request for more than is queued is refused whole, with no partial pop.
    if (frameData == nullptr || frames > frameOffset) return 0;
    if (frames == 0) return 1;
    if (dst == nullptr) return 0;
    size_t taken = static_cast<size_t>(frames) * channelCount;
    size_t left = static_cast<size_t>(frameOffset - frames) * channelCount;
    convert::Q24ToShort(frameData, dst, taken);
    // The ranges can overlap, hence memmove: popping 256 of 1024 stereo frames moves 1536 samples
    // down by 512.
    memmove(frameData, frameData + taken, left * sizeof(int32_t));
    frameOffset -= frames;
    return 1;
}

void AdaptiveBuffer_FPI32::ScaleFrames(dqx::q24 gain) {
    if (frameData == nullptr) return;
    convert::ScaleQ24(frameData, static_cast<size_t>(frameOffset) * channelCount, gain);
}

void AdaptiveBuffer_FPI32::PanFrames(dqx::q24 leftGain, dqx::q24 rightGain) {
    if (frameData == nullptr || channelCount != 2) return;
    // Takes a frame count, where ScaleQ24 takes samples.
    convert::PanQ24(frameData, frameOffset, leftGain, rightGain);
}
