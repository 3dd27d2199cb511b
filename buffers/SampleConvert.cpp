#include "buffers/SampleConvert.h"

#include "buffers/FixedPoint.h"

namespace convert {

void ShortToQ24(const int16_t *__restrict src, int32_t *__restrict dst, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = static_cast<int32_t>(src[i]) * 512;
}

void Q24ToShort(const int32_t *__restrict src, int16_t *__restrict dst, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Saturating add then clamp: the same as q24::To16 for every input.
        int32_t x = src[i];
        int32_t v = x > INT32_MAX - 256 ? INT32_MAX : x + 256;
        v = v < -q24::kOne ? -q24::kOne : v;
        v = v > q24::kOne - 1 ? q24::kOne - 1 : v;
        dst[i] = static_cast<int16_t>(v >> 9);
    }
}

void ShortToFloat(const int16_t *__restrict src, float *__restrict dst, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(src[i]) * fscale::kShortToFloat;
}

void FloatToShort(const float *__restrict src, int16_t *__restrict dst, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = fscale::Float2Short(src[i]);
}

void Q24ToFloat(const int32_t *__restrict src, float *__restrict dst, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(src[i]) * (1.0f / 16777216.0f);
}

void FloatToQ24(const float *__restrict src, int32_t *__restrict dst, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = fscale::Float2Int(src[i]);
}

void ScaleQ24(int32_t *data, size_t count, int32_t gain) {
    for (size_t i = 0; i < count; ++i) data[i] = q24::Mul(data[i], gain);
}

void PanQ24(int32_t *data, size_t frames, int32_t leftGain, int32_t rightGain) {
    for (size_t i = 0; i < frames; ++i) {
        data[2 * i] = q24::Mul(data[2 * i], leftGain);
        data[2 * i + 1] = q24::Mul(data[2 * i + 1], rightGain);
    }
}

}  // namespace convert
