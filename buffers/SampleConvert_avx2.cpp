// The AVX2 forms of the block conversions and gains (x86 only), chosen at run
// time by SampleConvert.cpp. Each vector step follows the scalar rule of
// FixedPoint.h for every input; the samples after the last whole step go
// through that rule one by one.
#include "buffers/SampleConvertForms.h"
#include "platform/Cpu.h"

#if DQX_X86

#include <immintrin.h>

#include "buffers/FixedPoint.h"

namespace convert::avx2 {

namespace {

// Q24 products of eight samples by eight gains: (x * g + 2^23) >> 24, low 32
// bits. The even lanes multiply directly; the odd ones after a 32-bit shift,
// their result landing in the high half of each 64-bit lane.
DQX_TARGET_AVX2 inline __m256i MulQ24(__m256i x, __m256i gainEven, __m256i gainOdd) {
    const __m256i round = _mm256_set1_epi64x(q24::kRound);
    __m256i even = _mm256_add_epi64(_mm256_mul_epi32(x, gainEven), round);
    __m256i odd = _mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(x, 32), gainOdd), round);
    even = _mm256_srli_epi64(even, 24);
    odd = _mm256_slli_epi64(odd, 8);
    return _mm256_blend_epi32(even, odd, 0xAA);
}

// Sixteen 32-bit values already in the 16-bit range, in order.
DQX_TARGET_AVX2 inline void Store16(int16_t *dst, __m256i lo, __m256i hi) {
    __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), packed);
}

// clamp(x + 256, -2^24, 2^24 - 1) >> 9, the sum taken without wrap: the clamp
// moves ahead of the addition, by 256.
DQX_TARGET_AVX2 inline __m256i Exit16(__m256i x) {
    x = _mm256_max_epi32(x, _mm256_set1_epi32(-q24::kOne - 256));
    x = _mm256_min_epi32(x, _mm256_set1_epi32(q24::kOne - 1 - 256));
    return _mm256_srai_epi32(_mm256_add_epi32(x, _mm256_set1_epi32(256)), 9);
}

// f * 32767 truncated, saturated to 16 bits, NaN to 0 (still 32-bit lanes).
DQX_TARGET_AVX2 inline __m256i FloatTo16(__m256 f) {
    __m256 v = _mm256_mul_ps(f, _mm256_set1_ps(32767.0f));
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));  // NaN -> +0
    v = _mm256_max_ps(v, _mm256_set1_ps(-32768.0f));
    v = _mm256_min_ps(v, _mm256_set1_ps(32767.0f));
    return _mm256_cvttps_epi32(v);
}

DQX_TARGET_AVX2 inline __m256i Widen16(const int16_t *src) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src)));
}

}  // namespace

DQX_TARGET_AVX2 void ShortToQ24(const int16_t *src, int32_t *dst, size_t count) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256i lo = Widen16(src + i), hi = Widen16(src + i + 8);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), _mm256_slli_epi32(lo, 9));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i + 8), _mm256_slli_epi32(hi, 9));
    }
    for (; i < count; ++i) dst[i] = q24::From16(src[i]);
}

DQX_TARGET_AVX2 void Q24ToShort(const int32_t *src, int16_t *dst, size_t count) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
        __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i + 8));
        Store16(dst + i, Exit16(lo), Exit16(hi));
    }
    for (; i < count; ++i) dst[i] = q24::To16(src[i]);
}

DQX_TARGET_AVX2 void ShortToFloat(const int16_t *src, float *dst, size_t count) {
    const __m256 scale = _mm256_set1_ps(fscale::kShortToFloat);
    size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(dst + i, _mm256_mul_ps(_mm256_cvtepi32_ps(Widen16(src + i)), scale));
    for (; i < count; ++i) dst[i] = fscale::Short2Float(src[i]);
}

DQX_TARGET_AVX2 void FloatToShort(const float *src, int16_t *dst, size_t count) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16)
        Store16(dst + i, FloatTo16(_mm256_loadu_ps(src + i)), FloatTo16(_mm256_loadu_ps(src + i + 8)));
    for (; i < count; ++i) dst[i] = fscale::Float2Short(src[i]);
}

DQX_TARGET_AVX2 void Q24ToFloat(const int32_t *src, float *dst, size_t count) {
    const __m256 scale = _mm256_set1_ps(1.0f / 16777216.0f);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_mul_ps(_mm256_cvtepi32_ps(x), scale));
    }
    for (; i < count; ++i) dst[i] = fscale::Int2Float(src[i]);
}

// The truncating conversion gives INT32_MIN for NaN and for everything out of
// range; NaN then becomes 0 and the values at or above 2^31 INT32_MAX.
DQX_TARGET_AVX2 void FloatToQ24(const float *src, int32_t *dst, size_t count) {
    const __m256 scale = _mm256_set1_ps(16777216.0f);
    const __m256 limit = _mm256_set1_ps(2147483648.0f);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256 v = _mm256_mul_ps(_mm256_loadu_ps(src + i), scale);
        __m256i t = _mm256_cvttps_epi32(v);
        __m256i high = _mm256_castps_si256(_mm256_cmp_ps(v, limit, _CMP_GE_OQ));
        __m256i ordered = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_ORD_Q));
        t = _mm256_blendv_epi8(t, _mm256_set1_epi32(INT32_MAX), high);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), _mm256_and_si256(t, ordered));
    }
    for (; i < count; ++i) dst[i] = fscale::Float2Int(src[i]);
}

DQX_TARGET_AVX2 void ScaleQ24(int32_t *data, size_t count, int32_t gain) {
    const __m256i g = _mm256_set1_epi32(gain);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256i *p = reinterpret_cast<__m256i *>(data + i);
        _mm256_storeu_si256(p, MulQ24(_mm256_loadu_si256(p), g, g));
    }
    for (; i < count; ++i) data[i] = q24::Mul(data[i], gain);
}

DQX_TARGET_AVX2 void PanQ24(int32_t *data, size_t frames, int32_t leftGain, int32_t rightGain) {
    const __m256i left = _mm256_set1_epi32(leftGain), right = _mm256_set1_epi32(rightGain);
    size_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        __m256i *p = reinterpret_cast<__m256i *>(data + 2 * i);
        _mm256_storeu_si256(p, MulQ24(_mm256_loadu_si256(p), left, right));
    }
    for (; i < frames; ++i) {
        data[2 * i] = q24::Mul(data[2 * i], leftGain);
        data[2 * i + 1] = q24::Mul(data[2 * i + 1], rightGain);
    }
}

}  // namespace convert::avx2

#endif  // DQX_X86
