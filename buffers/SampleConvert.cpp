#include "buffers/SampleConvert.h"

#include "buffers/FixedPoint.h"
#include "buffers/SampleConvertForms.h"

// The reference loops must stay one sample per step even at -O3, or the
// benchmark would compare vector code with vector code.
#if defined(__GNUC__) && !defined(__clang__)
#define DQX_ONE_SAMPLE_PER_STEP __attribute__((optimize("no-tree-vectorize")))
#else
#define DQX_ONE_SAMPLE_PER_STEP
#endif

namespace convert {

namespace {

// The 16-bit exit rule without 64-bit arithmetic, so that it vectorises:
// saturating +256, then the clamp. Equal to q24::To16 for every input.
inline int16_t ExitTo16(int32_t x) {
    int32_t v = x > INT32_MAX - 256 ? INT32_MAX : x + 256;
    v = v < -q24::kOne ? -q24::kOne : v;
    v = v > q24::kOne - 1 ? q24::kOne - 1 : v;
    return static_cast<int16_t>(v >> 9);
}

inline int32_t Entry(int16_t s) { return q24::From16(s); }
inline float ShortScale(int16_t s) { return fscale::Short2Float(s); }
inline float Q24Scale(int32_t x) { return fscale::Int2Float(x); }

// Whole blocks of Block samples with a fixed trip count (which the compiler
// vectorises even at -O2), then the remaining samples one by one.
template <size_t Block, class Src, class Dst, class Op>
inline void Blocked(const Src *__restrict src, Dst *__restrict dst, size_t count, Op op) {
    size_t i = 0;
    for (; i + Block <= count; i += Block)
        for (size_t j = 0; j < Block; ++j) dst[i + j] = op(src[i + j]);
    for (; i < count; ++i) dst[i] = op(src[i]);
}

}  // namespace

namespace scalar {

DQX_ONE_SAMPLE_PER_STEP void ShortToQ24(const int16_t *src, int32_t *dst, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = q24::From16(src[i]);
}
DQX_ONE_SAMPLE_PER_STEP void Q24ToShort(const int32_t *src, int16_t *dst, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = q24::To16(src[i]);
}
DQX_ONE_SAMPLE_PER_STEP void ShortToFloat(const int16_t *src, float *dst, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = fscale::Short2Float(src[i]);
}
DQX_ONE_SAMPLE_PER_STEP void FloatToShort(const float *src, int16_t *dst, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = fscale::Float2Short(src[i]);
}
DQX_ONE_SAMPLE_PER_STEP void Q24ToFloat(const int32_t *src, float *dst, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = fscale::Int2Float(src[i]);
}
DQX_ONE_SAMPLE_PER_STEP void FloatToQ24(const float *src, int32_t *dst, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = fscale::Float2Int(src[i]);
}
DQX_ONE_SAMPLE_PER_STEP void ScaleQ24(int32_t *data, size_t count, int32_t gain) {
    for (size_t i = 0; i < count; ++i) data[i] = q24::Mul(data[i], gain);
}
DQX_ONE_SAMPLE_PER_STEP void PanQ24(int32_t *data, size_t frames, int32_t leftGain, int32_t rightGain) {
    for (size_t i = 0; i < frames; ++i) {
        data[2 * i] = q24::Mul(data[2 * i], leftGain);
        data[2 * i + 1] = q24::Mul(data[2 * i + 1], rightGain);
    }
}

}  // namespace scalar

namespace blocked {

void ShortToQ24(const int16_t *src, int32_t *dst, size_t count) { Blocked<kConvertBlock>(src, dst, count, Entry); }
void Q24ToShort(const int32_t *src, int16_t *dst, size_t count) { Blocked<kConvertBlock>(src, dst, count, ExitTo16); }
void ShortToFloat(const int16_t *src, float *dst, size_t count) { Blocked<kConvertBlock>(src, dst, count, ShortScale); }
void FloatToShort(const float *src, int16_t *dst, size_t count) {
    Blocked<kConvertBlock>(src, dst, count, fscale::Float2Short);
}
void Q24ToFloat(const int32_t *src, float *dst, size_t count) { Blocked<kConvertBlock>(src, dst, count, Q24Scale); }
void FloatToQ24(const float *src, int32_t *dst, size_t count) {
    Blocked<kConvertBlock>(src, dst, count, fscale::Float2Int);
}

// The Q24 product needs a 32 x 32 -> 64-bit signed multiply, which x86-64's
// base vector set lacks: blocks would only add loop overhead there (the
// benchmark shows it), so these stay plain loops that a compiler targeting a
// wider set may still vectorise.
void ScaleQ24(int32_t *data, size_t count, int32_t gain) {
    for (size_t i = 0; i < count; ++i) data[i] = q24::Mul(data[i], gain);
}

void PanQ24(int32_t *data, size_t frames, int32_t leftGain, int32_t rightGain) {
    for (size_t i = 0; i < frames; ++i) {
        data[2 * i] = q24::Mul(data[2 * i], leftGain);
        data[2 * i + 1] = q24::Mul(data[2 * i + 1], rightGain);
    }
}

}  // namespace blocked

#if DQX_HAVE_NEON
namespace active = neon;
#else
namespace active = blocked;
#endif

// The AVX2 forms where the processor has them, else the target's own.
// At the scalar level, the rule one sample per step.
#if DQX_X86
#define DQX_CONVERT_SELECT(call)                                          \
    do {                                                                  \
        if (dqx::cpu::Has(dqx::cpu::Level::Avx2)) return avx2::call;      \
        if (!dqx::cpu::Has(dqx::cpu::Level::Baseline)) return scalar::call; \
        return active::call;                                              \
    } while (0)
#else
#define DQX_CONVERT_SELECT(call)                                          \
    do {                                                                  \
        if (!dqx::cpu::Has(dqx::cpu::Level::Baseline)) return scalar::call; \
        return active::call;                                              \
    } while (0)
#endif

void ShortToQ24(const int16_t *src, int32_t *dst, size_t count) { DQX_CONVERT_SELECT(ShortToQ24(src, dst, count)); }
void Q24ToShort(const int32_t *src, int16_t *dst, size_t count) { DQX_CONVERT_SELECT(Q24ToShort(src, dst, count)); }
void ShortToFloat(const int16_t *src, float *dst, size_t count) { DQX_CONVERT_SELECT(ShortToFloat(src, dst, count)); }
void FloatToShort(const float *src, int16_t *dst, size_t count) { DQX_CONVERT_SELECT(FloatToShort(src, dst, count)); }
void Q24ToFloat(const int32_t *src, float *dst, size_t count) { DQX_CONVERT_SELECT(Q24ToFloat(src, dst, count)); }
void FloatToQ24(const float *src, int32_t *dst, size_t count) { DQX_CONVERT_SELECT(FloatToQ24(src, dst, count)); }
void ScaleQ24(int32_t *data, size_t count, int32_t gain) { DQX_CONVERT_SELECT(ScaleQ24(data, count, gain)); }
void PanQ24(int32_t *data, size_t frames, int32_t leftGain, int32_t rightGain) {
    DQX_CONVERT_SELECT(PanQ24(data, frames, leftGain, rightGain));
}

#undef DQX_CONVERT_SELECT

}  // namespace convert
