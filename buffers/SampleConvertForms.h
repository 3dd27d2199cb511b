// Every form of the block conversions, side by side, so that tests can run
// each on the same data and benchmarks can time each. The functions of
// SampleConvert.h pick one of them per target:
//   scalar   one sample per step: the rule itself, never vectorised;
//   blocked  fixed-size blocks that the compiler turns into vector code, then
//            a scalar tail (every target without NEON); the two gains are
//            plain loops there, see SampleConvert.cpp;
//   neon     NEON intrinsics in the same blocks (ARMv7 NEON and AArch64);
//   avx2     AVX2 intrinsics (x86), taken when the processor has AVX2.
// All forms give bit-identical results for every input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Cpu.h"

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#define DQX_HAVE_NEON 1
#else
#define DQX_HAVE_NEON 0
#endif

namespace convert {

// Conversions move this many samples per vector step; the gain operations this many.
constexpr size_t kConvertBlock = 32;
constexpr size_t kGainBlock = 8;

#define DQX_CONVERT_FORM(ns)                                                                     \
    namespace ns {                                                                               \
    void ShortToQ24(const int16_t *src, int32_t *dst, size_t count);                             \
    void Q24ToShort(const int32_t *src, int16_t *dst, size_t count);                             \
    void ShortToFloat(const int16_t *src, float *dst, size_t count);                             \
    void FloatToShort(const float *src, int16_t *dst, size_t count);                             \
    void Q24ToFloat(const int32_t *src, float *dst, size_t count);                               \
    void FloatToQ24(const float *src, int32_t *dst, size_t count);                               \
    void ScaleQ24(int32_t *data, size_t count, int32_t gain);                                    \
    void PanQ24(int32_t *data, size_t frames, int32_t leftGain, int32_t rightGain);              \
    }

DQX_CONVERT_FORM(scalar)
DQX_CONVERT_FORM(blocked)
#if DQX_HAVE_NEON
DQX_CONVERT_FORM(neon)
#endif
#if DQX_X86
DQX_CONVERT_FORM(avx2)
#endif

#undef DQX_CONVERT_FORM

}  // namespace convert
