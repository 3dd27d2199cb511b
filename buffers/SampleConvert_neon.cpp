// NEON forms of the block conversions, for ARMv7 NEON and AArch64 alike
// (only intrinsics common to both). Each vector step computes exactly the
// scalar rule of FixedPoint.h:
//   - vqrshrn_n_s32(x, 9) is (x + 256) >> 9 without overflow, saturated to
//     16 bits: the exit rule's clamp in one instruction;
//   - vrshrn_n_s64(p, 24) is (p + 2^23) >> 24 on the 64-bit product, low 32
//     bits kept: the Q24 product;
//   - vcvtq_s32_f32 truncates toward zero, saturates at the int32 limits and
//     gives 0 for NaN, as Float2Int and Float2Short do.
// ARMv7 NEON flushes subnormal floats to zero; no step here can tell: the
// products that could be subnormal truncate to 0 either way, and the
// int-to-float products are at least 2^-24 in magnitude.
#include "buffers/SampleConvertForms.h"

#if DQX_HAVE_NEON

#include <arm_neon.h>

#include "buffers/FixedPoint.h"

namespace convert::neon {

// The compiler already turns the blocked loop into a widening multiply by 512
// per eight samples on both ARM targets, as good as vshll_n_s16 would be.
void ShortToQ24(const int16_t *src, int32_t *dst, size_t count) { blocked::ShortToQ24(src, dst, count); }

void Q24ToShort(const int32_t *src, int16_t *dst, size_t count) {
    size_t i = 0;
    for (; i + kConvertBlock <= count; i += kConvertBlock) {
        for (size_t j = 0; j < kConvertBlock; j += 8) {
            int16x4_t lo = vqrshrn_n_s32(vld1q_s32(src + i + j), 9);
            int16x4_t hi = vqrshrn_n_s32(vld1q_s32(src + i + j + 4), 9);
            vst1q_s16(dst + i + j, vcombine_s16(lo, hi));
        }
    }
    for (; i < count; ++i) dst[i] = q24::To16(src[i]);
}

void ShortToFloat(const int16_t *src, float *dst, size_t count) {
    const float32x4_t scale = vdupq_n_f32(fscale::kShortToFloat);
    size_t i = 0;
    for (; i + kConvertBlock <= count; i += kConvertBlock) {
        for (size_t j = 0; j < kConvertBlock; j += 8) {
            int16x8_t s = vld1q_s16(src + i + j);
            float32x4_t lo = vcvtq_f32_s32(vmovl_s16(vget_low_s16(s)));
            float32x4_t hi = vcvtq_f32_s32(vmovl_s16(vget_high_s16(s)));
            vst1q_f32(dst + i + j, vmulq_f32(lo, scale));
            vst1q_f32(dst + i + j + 4, vmulq_f32(hi, scale));
        }
    }
    for (; i < count; ++i) dst[i] = fscale::Short2Float(src[i]);
}

void FloatToShort(const float *src, int16_t *dst, size_t count) {
    const float32x4_t scale = vdupq_n_f32(32767.0f);
    size_t i = 0;
    for (; i + kConvertBlock <= count; i += kConvertBlock) {
        for (size_t j = 0; j < kConvertBlock; j += 8) {
            int32x4_t lo = vcvtq_s32_f32(vmulq_f32(vld1q_f32(src + i + j), scale));
            int32x4_t hi = vcvtq_s32_f32(vmulq_f32(vld1q_f32(src + i + j + 4), scale));
            vst1q_s16(dst + i + j, vcombine_s16(vqmovn_s32(lo), vqmovn_s32(hi)));
        }
    }
    for (; i < count; ++i) dst[i] = fscale::Float2Short(src[i]);
}

void Q24ToFloat(const int32_t *src, float *dst, size_t count) {
    const float32x4_t scale = vdupq_n_f32(1.0f / 16777216.0f);
    size_t i = 0;
    for (; i + kConvertBlock <= count; i += kConvertBlock) {
        for (size_t j = 0; j < kConvertBlock; j += 4)
            vst1q_f32(dst + i + j, vmulq_f32(vcvtq_f32_s32(vld1q_s32(src + i + j)), scale));
    }
    for (; i < count; ++i) dst[i] = fscale::Int2Float(src[i]);
}

void FloatToQ24(const float *src, int32_t *dst, size_t count) {
    const float32x4_t scale = vdupq_n_f32(16777216.0f);
    size_t i = 0;
    for (; i + kConvertBlock <= count; i += kConvertBlock) {
        for (size_t j = 0; j < kConvertBlock; j += 4)
            vst1q_s32(dst + i + j, vcvtq_s32_f32(vmulq_f32(vld1q_f32(src + i + j), scale)));
    }
    for (; i < count; ++i) dst[i] = fscale::Float2Int(src[i]);
}

namespace {

// Four Q24 products of x with the gains in g (g's two lanes repeat).
inline int32x4_t MulQ24(int32x4_t x, int32x2_t g) {
    int64x2_t lo = vmull_s32(vget_low_s32(x), g);
    int64x2_t hi = vmull_s32(vget_high_s32(x), g);
    return vcombine_s32(vrshrn_n_s64(lo, 24), vrshrn_n_s64(hi, 24));
}

inline void GainBlocks(int32_t *data, size_t count, int32x2_t g) {
    for (size_t i = 0; i + kGainBlock <= count; i += kGainBlock) {
        vst1q_s32(data + i, MulQ24(vld1q_s32(data + i), g));
        vst1q_s32(data + i + 4, MulQ24(vld1q_s32(data + i + 4), g));
    }
}

}  // namespace

void ScaleQ24(int32_t *data, size_t count, int32_t gain) {
    GainBlocks(data, count, vdup_n_s32(gain));
    for (size_t i = count - count % kGainBlock; i < count; ++i) data[i] = q24::Mul(data[i], gain);
}

void PanQ24(int32_t *data, size_t frames, int32_t leftGain, int32_t rightGain) {
    // A block starts on a frame boundary, so lane pairs are (left, right).
    const int32_t gains[2] = {leftGain, rightGain};
    const size_t count = 2 * frames;
    GainBlocks(data, count, vld1_s32(gains));
    for (size_t i = count - count % kGainBlock; i < count; i += 2) {
        data[i] = q24::Mul(data[i], leftGain);
        data[i + 1] = q24::Mul(data[i + 1], rightGain);
    }
}

}  // namespace convert::neon

#endif  // DQX_HAVE_NEON
