#include "modules/bass_clarity/FIR.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "buffers/FixedPoint.h"
#include "platform/Alloc.h"

namespace {

// One output of the rule: each Q24 product rounded on its own, summed with wrap.
inline int32_t FilterOne(const int32_t *coefficients, const int32_t *x, int n) {
    int32_t y = 0;
    for (int k = 0; k < n; ++k) y = q24::Add(y, q24::Mul(coefficients[k], x[-k]));
    return y;
}

#if defined(__SSE2__)
constexpr int kMaxVectorTaps = 256;

// SSE2 has only an unsigned 32x32->64 multiply. With a' = a + 2^31 and
// b' = b + 2^31 taken unsigned, a*b = a'b' - 2^31 (a' + b') + 2^62; the last
// two terms are multiples of 2^24, so each rounded product is
// ((a'b' + 2^23) >> 24) - 128 (a + b) modulo 2^32. Eight outputs at a time.
void FilterEight(const uint32_t *flippedCoefficients, const int32_t *x, int n, int32_t *out) {
    const __m128i flip = _mm_set1_epi32(INT32_MIN);
    const __m128i round = _mm_set1_epi64x(q24::kRound);
    __m128i e0 = _mm_setzero_si128(), o0 = e0, e1 = e0, o1 = e0;
    for (int k = 0; k < n; ++k) {
        const __m128i c = _mm_set1_epi32(static_cast<int32_t>(flippedCoefficients[k]));
        const __m128i x0 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x - k)), flip);
        const __m128i x1 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x - k + 4)), flip);
        e0 = _mm_add_epi64(e0, _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(x0, c), round), 24));
        o0 = _mm_add_epi64(o0, _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(x0, 32), c), round), 24));
        e1 = _mm_add_epi64(e1, _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(x1, c), round), 24));
        o1 = _mm_add_epi64(o1, _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(x1, 32), c), round), 24));
    }
    // Lanes hold outputs (0, 2), (1, 3), (4, 6), (5, 7) in their low halves.
    const __m128i lo = _mm_unpacklo_epi32(_mm_shuffle_epi32(e0, 0x08), _mm_shuffle_epi32(o0, 0x08));
    const __m128i hi = _mm_unpacklo_epi32(_mm_shuffle_epi32(e1, 0x08), _mm_shuffle_epi32(o1, 0x08));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4), hi);
}
#elif defined(__ARM_NEON)
// The signed widening multiply and the rounding narrowing shift give each
// rounded product's low 32 bits directly. Eight outputs at a time.
void FilterEight(const int32_t *coefficients, const int32_t *x, int n, int32_t *out) {
    int32x2_t a0 = vdup_n_s32(0), a1 = a0, a2 = a0, a3 = a0;
    for (int k = 0; k < n; ++k) {
        const int32x2_t c = vdup_n_s32(coefficients[k]);
        const int32x4_t x0 = vld1q_s32(x - k), x1 = vld1q_s32(x - k + 4);
        a0 = vadd_s32(a0, vrshrn_n_s64(vmull_s32(vget_low_s32(x0), c), 24));
        a1 = vadd_s32(a1, vrshrn_n_s64(vmull_s32(vget_high_s32(x0), c), 24));
        a2 = vadd_s32(a2, vrshrn_n_s64(vmull_s32(vget_low_s32(x1), c), 24));
        a3 = vadd_s32(a3, vrshrn_n_s64(vmull_s32(vget_high_s32(x1), c), 24));
    }
    vst1q_s32(out, vcombine_s32(a0, a1));
    vst1q_s32(out + 4, vcombine_s32(a2, a3));
}
#endif

}  // namespace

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

    // Outputs past count are never written, so they are not computed.
    const int32_t *x = history + (n - 1);
    int j = 0;
#if defined(__SSE2__)
    if (n <= kMaxVectorTaps && count >= 8) {
        uint32_t flipped[kMaxVectorTaps];
        uint32_t coefficientSum = 0;
        for (int k = 0; k < n; ++k) {
            flipped[k] = static_cast<uint32_t>(coefficients[k]) ^ 0x80000000u;
            coefficientSum += static_cast<uint32_t>(coefficients[k]);
        }
        // Sum of the n inputs under the first output, then slid one input at a time.
        uint32_t inputSum = 0;
        for (int k = 0; k < n; ++k) inputSum += static_cast<uint32_t>(x[-k]);
        int32_t eight[8];
        for (; j + 8 <= count; j += 8) {
            FilterEight(flipped, x + j, n, eight);
            for (int i = 0; i < 8; ++i) {
                const uint32_t y = static_cast<uint32_t>(eight[i]) - 128u * (inputSum + coefficientSum);
                samples[static_cast<ptrdiff_t>(j + i) * stride] = static_cast<int32_t>(y);
                inputSum += static_cast<uint32_t>(x[j + i + 1]) - static_cast<uint32_t>(x[j + i + 1 - n]);
            }
        }
    }
#elif defined(__ARM_NEON)
    for (; j + 8 <= count; j += 8) {
        int32_t eight[8];
        FilterEight(coefficients, x + j, n, eight);
        for (int i = 0; i < 8; ++i) samples[static_cast<ptrdiff_t>(j + i) * stride] = eight[i];
    }
#endif
    for (; j < count; ++j) samples[static_cast<ptrdiff_t>(j) * stride] = FilterOne(coefficients, x + j, n);

    // The last taps - 1 inputs are the end of the history; taking them from
    // there also works for a block shorter than the filter.
    if (n > 1) memmove(history, history + b, static_cast<size_t>(n - 1) * sizeof(int32_t));
}
