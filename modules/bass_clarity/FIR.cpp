#include "modules/bass_clarity/FIR.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "buffers/FixedPoint.h"
#include "platform/Alloc.h"
#include "platform/Cpu.h"

#if DQX_X86
#include <immintrin.h>
#endif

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

#if DQX_X86
// The wider forms have the signed 32x32->64 multiply of the even 32-bit
// elements, so each rounded product comes straight from (x c + 2^23) >> 24.
// The odd outputs of a run come from the same loads started one input later,
// whose even elements are then the odd ones. The 64-bit lanes keep the low
// 32 bits of each wrapped sum; a logical shift leaves those bits as they are.
// The last load of a run reaches one input past its last output, at most the
// spare slot behind the block. Each returns the number of outputs written
// from `from` on. Macros rather than lambdas: a lambda would not take its
// function's target.
#define DQX_FIR_STEP(acc, mul, load, srli, add, at) acc = add(acc, srli(add(mul(load(at), c), round), 24))

// Stores eight outputs in order at the stride. At stride 2 each is spread to
// an even slot and the odd slots (the other channel) are masked off, so
// nothing past the last output is touched.
DQX_TARGET_AVX2 inline void StoreEight(int *samples, int j, int stride, __m256i y) {
    if (stride == 1) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(samples + j), y);
    } else if (stride == 2) {
        const __m256i even = _mm256_setr_epi32(-1, 0, -1, 0, -1, 0, -1, 0);
        int *at = samples + 2 * static_cast<ptrdiff_t>(j);
        _mm256_maskstore_epi32(at, even, _mm256_permutevar8x32_epi32(y, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3)));
        _mm256_maskstore_epi32(at + 8, even,
                               _mm256_permutevar8x32_epi32(y, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7)));
    } else {
        alignas(32) int32_t out[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(out), y);
        for (int i = 0; i < 8; ++i) samples[static_cast<ptrdiff_t>(j + i) * stride] = out[i];
    }
}

DQX_TARGET_AVX2 int FilterAvx2(const int32_t *coefficients, const int32_t *x, int n, int from, int count,
                               int *samples, int stride) {
    const __m256i round = _mm256_set1_epi64x(q24::kRound);
#define load(at) _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at))
#define pack(even, odd) _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA)
    int j = from;
    for (; j + 16 <= count; j += 16) {
        __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
        const int32_t *p = x + j;
        for (int k = 0; k < n; ++k, --p) {
            const __m256i c = _mm256_set1_epi32(coefficients[k]);
            DQX_FIR_STEP(a0, _mm256_mul_epi32, load, _mm256_srli_epi64, _mm256_add_epi64, p);
            DQX_FIR_STEP(a1, _mm256_mul_epi32, load, _mm256_srli_epi64, _mm256_add_epi64, p + 1);
            DQX_FIR_STEP(a2, _mm256_mul_epi32, load, _mm256_srli_epi64, _mm256_add_epi64, p + 8);
            DQX_FIR_STEP(a3, _mm256_mul_epi32, load, _mm256_srli_epi64, _mm256_add_epi64, p + 9);
        }
        StoreEight(samples, j, stride, pack(a0, a1));
        StoreEight(samples, j + 8, stride, pack(a2, a3));
    }
    for (; j + 8 <= count; j += 8) {
        __m256i a0 = _mm256_setzero_si256(), a1 = a0;
        const int32_t *p = x + j;
        for (int k = 0; k < n; ++k, --p) {
            const __m256i c = _mm256_set1_epi32(coefficients[k]);
            DQX_FIR_STEP(a0, _mm256_mul_epi32, load, _mm256_srli_epi64, _mm256_add_epi64, p);
            DQX_FIR_STEP(a1, _mm256_mul_epi32, load, _mm256_srli_epi64, _mm256_add_epi64, p + 1);
        }
        StoreEight(samples, j, stride, pack(a0, a1));
    }
#undef load
#undef pack
    return j - from;
}

// GCC 12 takes the undefined pass-through operand inside its AVX-512
// intrinsics for an uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// As StoreEight, sixteen outputs.
DQX_TARGET_AVX512 inline void StoreSixteen(int *samples, int j, int stride, __m512i y) {
    if (stride == 1) {
        _mm512_storeu_si512(samples + j, y);
    } else if (stride == 2) {
        const __m512i spread = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
        int *at = samples + 2 * static_cast<ptrdiff_t>(j);
        _mm512_mask_storeu_epi32(at, 0x5555, _mm512_permutexvar_epi32(spread, y));
        _mm512_mask_storeu_epi32(at + 16, 0x5555,
                                 _mm512_permutexvar_epi32(_mm512_add_epi32(spread, _mm512_set1_epi32(8)), y));
    } else {
        alignas(64) int32_t out[16];
        _mm512_store_si512(out, y);
        for (int i = 0; i < 16; ++i) samples[static_cast<ptrdiff_t>(j + i) * stride] = out[i];
    }
}

DQX_TARGET_AVX512 int FilterAvx512(const int32_t *coefficients, const int32_t *x, int n, int count, int *samples,
                                   int stride) {
    const __m512i round = _mm512_set1_epi64(q24::kRound);
#define load(at) _mm512_loadu_si512(at)
#define pack(even, odd) _mm512_mask_blend_epi32(0xAAAA, even, _mm512_slli_epi64(odd, 32))
    int j = 0;
    for (; j + 32 <= count; j += 32) {
        __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
        const int32_t *p = x + j;
        for (int k = 0; k < n; ++k, --p) {
            const __m512i c = _mm512_set1_epi32(coefficients[k]);
            DQX_FIR_STEP(a0, _mm512_mul_epi32, load, _mm512_srli_epi64, _mm512_add_epi64, p);
            DQX_FIR_STEP(a1, _mm512_mul_epi32, load, _mm512_srli_epi64, _mm512_add_epi64, p + 1);
            DQX_FIR_STEP(a2, _mm512_mul_epi32, load, _mm512_srli_epi64, _mm512_add_epi64, p + 16);
            DQX_FIR_STEP(a3, _mm512_mul_epi32, load, _mm512_srli_epi64, _mm512_add_epi64, p + 17);
        }
        StoreSixteen(samples, j, stride, pack(a0, a1));
        StoreSixteen(samples, j + 16, stride, pack(a2, a3));
    }
    if (j + 16 <= count) {
        __m512i a0 = _mm512_setzero_si512(), a1 = a0;
        const int32_t *p = x + j;
        for (int k = 0; k < n; ++k, --p) {
            const __m512i c = _mm512_set1_epi32(coefficients[k]);
            DQX_FIR_STEP(a0, _mm512_mul_epi32, load, _mm512_srli_epi64, _mm512_add_epi64, p);
            DQX_FIR_STEP(a1, _mm512_mul_epi32, load, _mm512_srli_epi64, _mm512_add_epi64, p + 1);
        }
        StoreSixteen(samples, j, stride, pack(a0, a1));
        j += 16;
    }
#undef load
#undef pack
    return j + FilterAvx2(coefficients, x, n, j, count, samples, stride);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#undef DQX_FIR_STEP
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
    int i = 0;
#if defined(__SSE2__)
    if (stride == 2) {
        // Eight samples are read for four inputs: the last of them, the other
        // channel's, may lie past the end of the buffer, so the final four
        // inputs are taken one at a time.
        for (; i + 4 < count; i += 4) {
            const __m128i *from = reinterpret_cast<const __m128i *>(samples + 2 * static_cast<ptrdiff_t>(i));
            const __m128 evens = _mm_shuffle_ps(_mm_castsi128_ps(_mm_loadu_si128(from)),
                                                _mm_castsi128_ps(_mm_loadu_si128(from + 1)), _MM_SHUFFLE(2, 0, 2, 0));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(blockInput + i), _mm_castps_si128(evens));
        }
    }
#endif
    for (; i < count; ++i) blockInput[i] = samples[static_cast<ptrdiff_t>(i) * stride];
    for (; i < b; ++i) blockInput[i] = 0;
    memcpy(history + (n - 1), blockInput, static_cast<size_t>(b) * sizeof(int32_t));

    // Outputs past count are never written, so they are not computed.
    const int32_t *x = history + (n - 1);
    int j = 0;
#if DQX_X86
    // Either wider form writes at least 8 outputs, so j > 0 below means it ran.
    if (count >= 8 && dqx::cpu::Has(dqx::cpu::Level::Avx512))
        j = FilterAvx512(coefficients, x, n, count, samples, stride);
    else if (count >= 8 && dqx::cpu::Has(dqx::cpu::Level::Avx2))
        j = FilterAvx2(coefficients, x, n, 0, count, samples, stride);
#endif
#if defined(__SSE2__)
    if (j == 0 && n <= kMaxVectorTaps && count >= 8) {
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
