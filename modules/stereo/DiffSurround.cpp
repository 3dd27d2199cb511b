#include "modules/stereo/DiffSurround.h"

#include "buffers/FixedPoint.h"
#include "modules/stereo/Tuning.h"
#include "platform/Alloc.h"
#include "platform/Cpu.h"

#if DQX_X86
#include <immintrin.h>
#endif

#if DQX_X86
namespace {

// Interleaved frames to the two FIFOs' tails, eight frames a step; returns
// the frames done.
DQX_TARGET_AVX2 uint32_t SplitAvx2(const int32_t *in, int32_t *left, int32_t *right, uint32_t frames) {
    const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    uint32_t n = 0;
    for (; n + 8 <= frames; n += 8) {
        const __m256i a = _mm256_permutevar8x32_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 2 * static_cast<size_t>(n))), order);
        const __m256i b = _mm256_permutevar8x32_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 2 * static_cast<size_t>(n) + 8)), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(left + n), _mm256_permute2x128_si256(a, b, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(right + n), _mm256_permute2x128_si256(a, b, 0x31));
    }
    return n;
}

// The FIFOs' heads to interleaved frames, eight frames a step; returns the
// frames done.
DQX_TARGET_AVX2 uint32_t MergeAvx2(const int32_t *left, const int32_t *right, int32_t *out, uint32_t frames) {
    uint32_t n = 0;
    for (; n + 8 <= frames; n += 8) {
        const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(left + n));
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(right + n));
        const __m256i lo = _mm256_unpacklo_epi32(l, r), hi = _mm256_unpackhi_epi32(l, r);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * static_cast<size_t>(n)),
                            _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * static_cast<size_t>(n) + 8),
                            _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    return n;
}

}  // namespace
#endif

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
    uint32_t n = 0;
#if DQX_X86
    const bool avx2 = dqx::cpu::Has(dqx::cpu::Level::Avx2);
    if (avx2) n = SplitAvx2(buffer, left + leftStart, right + rightStart, frames);
#endif
    for (; n < frames; ++n) {
        left[leftStart + n] = buffer[2 * static_cast<size_t>(n)];
        right[rightStart + n] = buffer[2 * static_cast<size_t>(n) + 1];
    }
    n = 0;
#if DQX_X86
    if (avx2) n = MergeAvx2(left, right, buffer, frames);
#endif
    for (; n < frames; ++n) {
        buffer[2 * static_cast<size_t>(n)] = left[n];
        buffer[2 * static_cast<size_t>(n) + 1] = right[n];
    }
    leftFifo->PopSamples(frames, false);
    rightFifo->PopSamples(frames, false);
}
