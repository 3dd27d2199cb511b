/*
 * Keeps interleaved samples in one storage block and converts them on the way in or out, straight
 * between the caller's buffer and the queue. A push asks Append for room at the tail, writes there
 * and only then raises sampleCount, so a failed push leaves the held samples as they were. A pop
 * reads at sampleData and lets Consume step past what was taken. The two concrete queues only
 * choose the conversion passed to the shared PushWith and PopWith.
 */
#include "buffers/WaveBuffer.h"

#include <cstring>

#include "buffers/SampleConvert.h"
#include "platform/Alloc.h"

template <class Sample>
SampleQueue<Sample>::SampleQueue(uint32_t channels, uint32_t frames)
    : sampleCapacity(channels * frames), channelCount(channels), storageCapacity(channels * frames) {
    storage = dqx::AllocSamples<Sample>(storageCapacity);
    sampleData = storage;
}

template <class Sample>
SampleQueue<Sample>::~SampleQueue() {
    dqx::PageFree(storage);
}

// The held samples may overlap their destination, hence memmove. Rewind follows the move because
// it resets the pointer the move reads from.
template <class Sample>
void SampleQueue<Sample>::Compact() {
    if (sampleData == storage) return;
    memmove(storage, sampleData, static_cast<size_t>(sampleCount) * sizeof(Sample));
    Rewind();
}

// Tries the cheapest way first: the room behind the tail, then compaction, then a larger block.
// With storage for 8 samples, 4 consumed and 2 held, the room is 4; adding 4 needs 6, which
// exceeds 4 but not 8, so Compact makes it fit. Callers raise sampleCount themselves after
// writing.
template <class Sample>
Sample *SampleQueue<Sample>::Append(uint64_t samples) {
    if (sampleData == nullptr) return nullptr;
    uint64_t needed = sampleCount + samples;
    if (needed > UINT32_MAX) return nullptr;
    if (needed <= sampleCapacity) return sampleData + sampleCount;
    if (needed <= storageCapacity) {
        Compact();
        return sampleData + sampleCount;
    }
    // The new block is exactly as large as needed. The old one is freed only after the copy, and a
    // failed allocation returns before anything has changed.
    Sample *grown = dqx::AllocSamples<Sample>(static_cast<size_t>(needed));
    if (grown == nullptr) return nullptr;
    memcpy(grown, sampleData, static_cast<size_t>(sampleCount) * sizeof(Sample));
    dqx::PageFree(storage);
    storage = grown;
    storageCapacity = static_cast<uint32_t>(needed);
    Rewind();
    return sampleData + sampleCount;
}

// Needs samples <= sampleCount, which the callers check. Pointer and capacity move together, so
// their sum still marks the end of the storage.
template <class Sample>
void SampleQueue<Sample>::Consume(uint32_t samples) {
    sampleCount -= samples;
    if (sampleCount == 0) {
        Rewind();
        return;
    }
    sampleData += samples;
    sampleCapacity -= samples;
}

template <class Sample>
uint32_t SampleQueue<Sample>::PopSamples(uint32_t frames, bool partial) {
    if (sampleData == nullptr || sampleCapacity == 0 || channelCount == 0) return 0;
    uint64_t wanted = static_cast<uint64_t>(frames) * channelCount;
    if (wanted > sampleCount) {
        if (!partial) return 0;
        uint32_t held = sampleCount / channelCount;
        Reset();  // a partial drop empties the queue, odd samples included
        return held;
    }
    Consume(static_cast<uint32_t>(wanted));
    return frames;
}

// Sets the number of held frames directly, without writing samples; when it grows, the added
// frames are whatever the storage contains. A request beyond the whole storage is ignored, and the
// return value is the storage size in frames either way.
template <class Sample>
uint32_t SampleQueue<Sample>::SetBufferOffset(uint32_t frames) {
    uint32_t size = GetBufferSize();
    if (frames <= size) {
        if (frames * channelCount > sampleCapacity) Compact();
        sampleCount = frames * channelCount;
    }
    return size;
}

template <class Sample>
int SampleQueue<Sample>::PushZeros(uint32_t frames) {
    if (frames == 0) return sampleData != nullptr ? 1 : 0;
    // The zeros go straight into the queue: a push on the audio path allocates
    // only when the queue must grow, like any other push.
    size_t count = static_cast<size_t>(frames) * channelCount;
    Sample *dst = Append(count);
    if (dst == nullptr) return 0;
    memset(dst, 0, count * sizeof(Sample));
    sampleCount += static_cast<uint32_t>(count);
    return 1;
}

// The source must not lie in this queue's storage, since Append may move or free that before
// convert reads it.
template <class Sample>
template <class Src, class Convert>
int SampleQueue<Sample>::PushWith(const Src *src, uint32_t frames, Convert convert) {
    if (sampleData == nullptr) return 0;
    if (frames == 0) return 1;
    if (src == nullptr) return 0;
    uint64_t count = static_cast<uint64_t>(frames) * channelCount;
    Sample *dst = Append(count);
    if (dst == nullptr) return 0;
    convert(src, dst, static_cast<size_t>(count));
    sampleCount += static_cast<uint32_t>(count);
    return 1;
}

template <class Sample>
template <class Dst, class Convert>
uint32_t SampleQueue<Sample>::PopWith(Dst *dst, uint32_t frames, bool partial, Convert convert) {
    if (sampleData == nullptr || sampleCapacity == 0 || channelCount == 0) return 0;
    uint64_t wanted = static_cast<uint64_t>(frames) * channelCount;
    if (wanted <= sampleCount) {
        if (wanted == 0) return 0;
        if (dst == nullptr) return 0;
        convert(sampleData, dst, static_cast<size_t>(wanted));
        Consume(static_cast<uint32_t>(wanted));
        return frames;
    }
    if (!partial) return 0;
    // Five samples held in stereo give 2 frames; Reset then discards the fifth. A null dst returns
    // earlier and keeps the queue intact.
    uint32_t held = sampleCount / channelCount;
    if (held > 0 && dst == nullptr) return 0;
    if (held > 0) convert(sampleData, dst, static_cast<size_t>(held) * channelCount);
    Reset();
    return held;
}

// The template bodies are visible only here, so both element types are instantiated for the
// header's extern declarations.
template class SampleQueue<float>;
template class SampleQueue<int32_t>;

namespace {
// Has the parameter order of the convert functions, so pushes and pops without a format change
// share the same bodies.
template <class T>
void Copy(const T *src, T *dst, size_t count) {
    memcpy(dst, src, count * sizeof(T));
}
}  // namespace

int WaveBuffer_R32::PushSamples(const int16_t *src, uint32_t frames) { return PushWith(src, frames, convert::ShortToFloat); }
int WaveBuffer_R32::PushSamples(const int32_t *src, uint32_t frames) { return PushWith(src, frames, convert::Q24ToFloat); }
int WaveBuffer_R32::PushSamples(const float *src, uint32_t frames) { return PushWith(src, frames, Copy<float>); }

uint32_t WaveBuffer_R32::PopSamples(int16_t *dst, uint32_t frames, bool partial) {
    return PopWith(dst, frames, partial, convert::FloatToShort);
}
uint32_t WaveBuffer_R32::PopSamples(int32_t *dst, uint32_t frames, bool partial) {
    return PopWith(dst, frames, partial, convert::FloatToQ24);
}
uint32_t WaveBuffer_R32::PopSamples(float *dst, uint32_t frames, bool partial) {
    return PopWith(dst, frames, partial, Copy<float>);
}

int WaveBuffer_I32::PushSamples(const int32_t *src, uint32_t frames) { return PushWith(src, frames, Copy<int32_t>); }
uint32_t WaveBuffer_I32::PopSamples(int32_t *dst, uint32_t frames, bool partial) {
    return PopWith(dst, frames, partial, Copy<int32_t>);
}
