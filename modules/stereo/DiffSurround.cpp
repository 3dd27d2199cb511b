#include "modules/stereo/DiffSurround.h"

#include "buffers/FixedPoint.h"
#include "platform/Alloc.h"

DiffSurround::DiffSurround()
    : sampleRate(44100), channelCount(2), isEnabled(false), delayTime(0.0f), leftFifo(nullptr), rightFifo(nullptr) {
    leftFifo = dqx::NewObject<WaveBuffer_I32>(1u, 4096u);
    rightFifo = dqx::NewObject<WaveBuffer_I32>(1u, 4096u);
    Reset();
}

DiffSurround::~DiffSurround() {
    dqx::DeleteObject(leftFifo);
    dqx::DeleteObject(rightFifo);
}

uint32_t DiffSurround::DelaySamples() const {
    const int32_t d = q24::TruncToInt32(static_cast<double>(delayTime) / 1000.0 * sampleRate);
    return d > 0 ? static_cast<uint32_t>(d) : 0u;
}

void DiffSurround::Reset() {
    if (leftFifo == nullptr || rightFifo == nullptr) return;
    leftFifo->Reset();
    rightFifo->Reset();
    rightFifo->PushZeros(DelaySamples());
}

void DiffSurround::SetDelayTime(float milliseconds) {
    // A negative delay would ask the FIFO for a negative count; NaN counts as none.
    float ms = milliseconds;
    if (!(ms >= kMinDelayMs)) ms = kMinDelayMs;
    if (ms > kMaxDelayMs) ms = kMaxDelayMs;
    if (ms == delayTime) return;
    delayTime = ms;
    Reset();
}

void DiffSurround::SetSamplingRate(unsigned rate) {
    if (rate == sampleRate) return;
    sampleRate = rate;
    Reset();
}

void DiffSurround::SetChannels(unsigned count) {
    if (count == channelCount) return;
    channelCount = count;
    Reset();
}

int DiffSurround::SetEnable(bool on) {
    if (!isEnabled && on) Reset();
    if (on == isEnabled) return 0;
    isEnabled = on;
    return 1;
}

void DiffSurround::Process(int *buffer, unsigned frames) {
    if (!isEnabled || channelCount != 2 || leftFifo == nullptr || rightFifo == nullptr || buffer == nullptr) return;
    if (!leftFifo->PushZeros(frames) || !rightFifo->PushZeros(frames)) {
        Reset();
        return;
    }
    int32_t *left = leftFifo->GetCurrentBufferI32Ptr();
    int32_t *right = rightFifo->GetCurrentBufferI32Ptr();
    const uint32_t leftStart = leftFifo->sampleCount - frames;
    const uint32_t rightStart = rightFifo->sampleCount - frames;
    for (uint32_t n = 0; n < frames; ++n) {
        left[leftStart + n] = buffer[2 * static_cast<size_t>(n)];
        right[rightStart + n] = buffer[2 * static_cast<size_t>(n) + 1];
    }
    for (uint32_t n = 0; n < frames; ++n) {
        buffer[2 * static_cast<size_t>(n)] = left[n];
        buffer[2 * static_cast<size_t>(n) + 1] = right[n];
    }
    leftFifo->PopSamples(frames, false);
    rightFifo->PopSamples(frames, false);
}
