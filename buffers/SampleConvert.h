// Block conversions between the sample formats. Each target takes the fastest
// of the forms in SampleConvertForms.h (NEON on ARM; on x86 AVX2 where the
// processor has it, else fixed-size blocks the compiler vectorises); every
// sample's result is the scalar rule of FixedPoint.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace convert {

void ShortToQ24(const int16_t *src, int32_t *dst, size_t count);
void Q24ToShort(const int32_t *src, int16_t *dst, size_t count);
void ShortToFloat(const int16_t *src, float *dst, size_t count);
void FloatToShort(const float *src, int16_t *dst, size_t count);
void Q24ToFloat(const int32_t *src, float *dst, size_t count);
void FloatToQ24(const float *src, int32_t *dst, size_t count);
void ScaleQ24(int32_t *data, size_t count, int32_t gain);
// Two-channel interleaved data: left samples by leftGain, right by rightGain.
void PanQ24(int32_t *data, size_t frames, int32_t leftGain, int32_t rightGain);

}  // namespace convert
