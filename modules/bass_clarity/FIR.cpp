#include "modules/bass_clarity/FIR.h"

#include <cstring>

#include "buffers/FixedPoint.h"
#include "platform/Alloc.h"

FIR::FIR() : history(nullptr), coefficients(nullptr), blockInput(nullptr), taps(0), blockLength(0), ready(false) {}

FIR::~FIR() {
    dqx::PageFree(history);
    dqx::PageFree(coefficients);
    dqx::PageFree(blockInput);
}

int FIR::LoadCoefficients(const int *values, int tapCount, int length) {
    if (tapCount < 1 || length < 1 || values == nullptr) return 0;
    // The history length must fit an int32 index.
    if (static_cast<int64_t>(tapCount) + length + 1 > INT32_MAX) return 0;
    ready = false;
    dqx::PageFree(history);
    dqx::PageFree(coefficients);
    dqx::PageFree(blockInput);
    history = dqx::AllocSamples<int32_t>(static_cast<size_t>(tapCount) + length + 1);
    coefficients = dqx::AllocSamples<int32_t>(static_cast<size_t>(tapCount));
    blockInput = dqx::AllocSamples<int32_t>(static_cast<size_t>(length));
    if (history == nullptr || coefficients == nullptr || blockInput == nullptr) return 0;
    taps = tapCount;
    blockLength = length;
    memcpy(coefficients, values, static_cast<size_t>(tapCount) * sizeof(int32_t));
    Reset();
    ready = true;
    return 1;
}

void FIR::Reset() {
    if (history != nullptr) memset(history, 0, (static_cast<size_t>(taps) + blockLength + 1) * sizeof(int32_t));
}

void FIR::FilterSamplesInterleaved(int *samples, int count, int stride) {
    if (!ready || samples == nullptr || count < 0) return;
    if (count > blockLength) count = blockLength;  // never past the block input
    const int n = taps, b = blockLength;
    for (int i = 0; i < count; ++i) blockInput[i] = samples[static_cast<ptrdiff_t>(i) * stride];
    for (int i = count; i < b; ++i) blockInput[i] = 0;
    memcpy(history + (n - 1), blockInput, static_cast<size_t>(b) * sizeof(int32_t));

    for (int j = 0; j < b; ++j) {
        const int32_t *x = history + (n - 1 + j);
        int32_t y = 0;
        for (int k = 0; k < n; ++k) y = q24::Add(y, q24::Mul(coefficients[k], x[-k]));
        if (j < count) samples[static_cast<ptrdiff_t>(j) * stride] = y;
    }

    // The last taps - 1 inputs are the end of the history; taking them from
    // there also works for a block shorter than the filter.
    if (n > 1) memmove(history, history + b, static_cast<size_t>(n - 1) * sizeof(int32_t));
}
