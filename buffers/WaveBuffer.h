// First-in first-out queues of interleaved samples: pushed at the end, taken
// from the front, the held samples always starting at index 0 of the data
// pointer so that they can be processed in place through it. A pop moves that
// pointer on through the storage; the held samples go back to the start of
// the storage only when a push would otherwise run past its end, so a queue
// that is pushed and popped block by block moves its samples seldom.
// sampleCapacity is the room from the data pointer to the end of the storage.
#pragma once

#include <cstdint>

template <class Sample>
class SampleQueue {
public:
    SampleQueue(uint32_t channels, uint32_t frames);
    ~SampleQueue();
    SampleQueue(const SampleQueue &) = delete;
    SampleQueue &operator=(const SampleQueue &) = delete;

    void Reset() {
        sampleCount = 0;
        Rewind();
    }
    // Drops frames from the front (all whole frames held when `partial` and short).
    uint32_t PopSamples(uint32_t frames, bool partial);
    uint32_t SetBufferOffset(uint32_t frames);
    uint32_t GetBufferOffset() const { return channelCount ? sampleCount / channelCount : 0; }
    uint32_t GetBufferSize() const { return channelCount ? storageCapacity / channelCount : 0; }
    int PushZeros(uint32_t frames);

    Sample *sampleData = nullptr;
    uint32_t sampleCapacity = 0;
    uint32_t sampleCount = 0;
    uint32_t channelCount = 0;

protected:
    Sample *storage = nullptr;
    uint32_t storageCapacity = 0;

    // An empty queue starts again at the start of its storage.
    void Rewind() {
        sampleData = storage;
        sampleCapacity = storageCapacity;
    }
    // Moves the held samples to the start of the storage.
    void Compact();
    // Room for `samples` more; returns where they go, or null (queue unchanged).
    Sample *Append(uint64_t samples);
    // Removes `samples` from the front.
    void Consume(uint32_t samples);
    // Shared bodies of the converting pushes and pops.
    template <class Src, class Convert>
    int PushWith(const Src *src, uint32_t frames, Convert convert);
    template <class Dst, class Convert>
    uint32_t PopWith(Dst *dst, uint32_t frames, bool partial, Convert convert);
};

class WaveBuffer_R32 : public SampleQueue<float> {
public:
    using SampleQueue<float>::SampleQueue;
    using SampleQueue<float>::PopSamples;

    int PushSamples(const int16_t *src, uint32_t frames);
    int PushSamples(const int32_t *src, uint32_t frames);
    int PushSamples(const float *src, uint32_t frames);
    uint32_t PopSamples(int16_t *dst, uint32_t frames, bool partial);
    uint32_t PopSamples(int32_t *dst, uint32_t frames, bool partial);
    uint32_t PopSamples(float *dst, uint32_t frames, bool partial);
    float *GetCurrentBufferR32Ptr() const { return sampleData; }
};

class WaveBuffer_I32 : public SampleQueue<int32_t> {
public:
    using SampleQueue<int32_t>::SampleQueue;
    using SampleQueue<int32_t>::PopSamples;

    int PushSamples(const int32_t *src, uint32_t frames);
    uint32_t PopSamples(int32_t *dst, uint32_t frames, bool partial);
    int32_t *GetCurrentBufferI32Ptr() const { return sampleData; }
};

extern template class SampleQueue<float>;
extern template class SampleQueue<int32_t>;
