#include "modules/stereo/DiffSurround.h"

#include "buffers/FixedPoint.h"
#include "modules/stereo/StereoLanes.h"
#include "modules/stereo/Tuning.h"
#include "platform/Alloc.h"
#include "platform/Cpu.h"

namespace {

// The copies a register of frames at a time (StereoLanes.h), as wide as the
// level allows; they return the frames done, the rest being the plain loops'.
// Measured per stereo frame against the plain loops alone: armhf NEON 8.4
// guest instructions instead of 18.4, arm64 7.8 instead of 19.7; x86 SSE2
// 0.46 ns and AVX2 0.32 ns instead of 0.74 ns.
uint32_t SplitWide(const int32_t *in, int32_t *left, int32_t *right, uint32_t frames) {
#if DQX_X86
    if (dqx::cpu::Has(dqx::cpu::Level::Avx2)) return stereo_lanes::avx2::SplitFrames(in, left, right, frames);
#endif
    if (dqx::cpu::Has(dqx::cpu::Level::Baseline)) return stereo_lanes::baseline::SplitFrames(in, left, right, frames);
    return 0;
}

uint32_t MergeWide(const int32_t *left, const int32_t *right, int32_t *out, uint32_t frames) {
#if DQX_X86
    if (dqx::cpu::Has(dqx::cpu::Level::Avx2)) return stereo_lanes::avx2::MergeFrames(left, right, out, frames);
#endif
    if (dqx::cpu::Has(dqx::cpu::Level::Baseline)) return stereo_lanes::baseline::MergeFrames(left, right, out, frames);
    return 0;
}

}  // namespace

DiffSurround::DiffSurround()
    : sampleRate(44100), channelCount(2), isEnabled(false), delayTime(0.0f), leftFifo(nullptr), rightFifo(nullptr) {
    leftFifo = dqx::NewObject<WaveBuffer_I32>(1u, tuning::diff_surround::kFifoSamples);
    rightFifo = dqx::NewObject<WaveBuffer_I32>(1u, tuning::diff_surround::kFifoSamples);
    Reset();
}

DiffSurround::~DiffSurround() {
    dqx::DeleteObject(leftFifo);
    dqx::DeleteObject(rightFifo);
}

uint32_t DiffSurround::DelaySamples() const {
    // The fraction is dropped: 20 ms at 44100 gives 882 samples, and 0.5 ms gives 22 rather than
    // 22.05.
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
    // Written as a negated comparison because any comparison with NaN is false; a plain "less
    // than" would let NaN through.
    if (!(ms >= kMinDelayMs)) ms = kMinDelayMs;
    if (ms > kMaxDelayMs) ms = kMaxDelayMs;
    // Compared after clamping, so asking for 1500 while at 1000 changes nothing and keeps the
    // queued audio.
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
    uint32_t n = SplitWide(buffer, left + leftStart, right + rightStart, frames);
    for (; n < frames; ++n) {
        left[leftStart + n] = buffer[2 * static_cast<size_t>(n)];
        right[rightStart + n] = buffer[2 * static_cast<size_t>(n) + 1];
    }
    n = MergeWide(left, right, buffer, frames);
    for (; n < frames; ++n) {
        buffer[2 * static_cast<size_t>(n)] = left[n];
        buffer[2 * static_cast<size_t>(n) + 1] = right[n];
    }
    leftFifo->PopSamples(frames, false);
    rightFifo->PopSamples(frames, false);
}
