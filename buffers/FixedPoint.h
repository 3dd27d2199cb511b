// The fixed-point sample format and the arithmetic every module shares.
//
// Samples are signed 32-bit with 1.0 = 2^24 (Q24). A 16-bit sample enters as
// s * 512 and leaves as clamp(x + 256, -2^24, 2^24 - 1) >> 9. Sums inside the
// chain wrap in 32 bits (as the ARM code does); the wrap goes through unsigned
// arithmetic here so that it stays defined behaviour.
#pragma once

#include <cmath>
#include <cstdint>

namespace dqx {
// A value in the Q24 format (1.0 = 2^24): a gain, a coefficient or a sample.
// It lives here rather than at the top level, where the name is the helpers' namespace.
using q24 = int32_t;
}  // namespace dqx

namespace q24 {

constexpr dqx::q24 kOne = 0x1000000;   // 1.0
constexpr dqx::q24 kHalf = 0x800000;   // 0.5
constexpr int32_t kRound = 0x800000;  // 2^23, added before the shift of every product

// 32-bit two's-complement arithmetic with wrap-around.
constexpr int32_t Add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
constexpr int32_t Sub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
constexpr int32_t Neg(int32_t a) { return static_cast<int32_t>(0u - static_cast<uint32_t>(a)); }
constexpr int32_t Abs(int32_t a) { return a < 0 ? Neg(a) : a; }  // |INT32_MIN| stays INT32_MIN
constexpr int32_t Add(int32_t a, int32_t b, int32_t c) { return Add(Add(a, b), c); }

// Q24 product: (a * b + 2^23) >> 24 on the 64-bit product, low 32 bits kept.
constexpr dqx::q24 Mul(dqx::q24 a, dqx::q24 b) {
    return static_cast<int32_t>((static_cast<int64_t>(a) * b + kRound) >> 24);
}

// The same rounding on a 64-bit value times a 32-bit coefficient, where the
// 64-bit product keeps its low 64 bits (wraps) as the ARM multiply does.
constexpr int64_t Mul64(int64_t a, int32_t b) {
    uint64_t p = static_cast<uint64_t>(a) * static_cast<uint64_t>(static_cast<int64_t>(b));
    return static_cast<int64_t>(p + static_cast<uint64_t>(kRound)) >> 24;
}

// Rounding shift of a 64-bit value: (v + 2^23) >> 24, wrapping on overflow.
constexpr int64_t Round64(int64_t v) {
    return static_cast<int64_t>(static_cast<uint64_t>(v) + static_cast<uint64_t>(kRound)) >> 24;
}

// (a * 2^24) / b truncated toward zero, low 32 bits kept; b must not be 0.
constexpr dqx::q24 Div(dqx::q24 a, dqx::q24 b) {
    return static_cast<int32_t>((static_cast<int64_t>(a) * kOne) / b);
}

// Conversion of a double toward zero into int32. Out-of-range values saturate,
// as the ARM conversion instructions do; NaN gives 0.
constexpr int32_t TruncToInt32(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

constexpr int64_t TruncToInt64(double v) {
    if (!(v == v)) return 0;
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// A setting v to Q24: v * 2^24 + 0.5 in double precision, truncated toward zero.
// Usable at compile time, so that a committed Q24 constant can be checked
// against the value it stands for.
constexpr dqx::q24 FromDouble(double v) { return TruncToInt32(v * 16777216.0 + 0.5); }
constexpr dqx::q24 FromFloat(float v) { return FromDouble(static_cast<double>(v)); }

static_assert(FromDouble(1.0) == kOne && FromDouble(0.5) == kHalf);

// 16-bit entry and exit.
constexpr dqx::q24 From16(int16_t s) { return static_cast<int32_t>(s) * 512; }
constexpr int16_t To16(dqx::q24 x) {
    int64_t v = static_cast<int64_t>(x) + 256;  // no wrap near the int32 limits
    if (v < -kOne) v = -kOne;
    if (v > kOne - 1) v = kOne - 1;
    return static_cast<int16_t>(v >> 9);
}

}  // namespace q24

namespace fscale {

// 1/32767 rounded to single precision (bit pattern 0x38000100).
constexpr float kShortToFloat = 1.0f / 32767.0f;

inline float Short2Float(int16_t s) { return static_cast<float>(s) * kShortToFloat; }
inline float Int2Float(int32_t x) { return static_cast<float>(x) * (1.0f / 16777216.0f); }

// f * 2^24 truncated toward zero, saturated at the int32 limits (NaN gives 0).
inline int32_t Float2Int(float f) {
    float v = f * 16777216.0f;
    if (!(v == v)) return 0;
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// f * 32767 truncated toward zero, saturated to the 16-bit range (NaN gives 0).
inline int16_t Float2Short(float f) {
    float v = f * 32767.0f;
    if (!(v == v)) return 0;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<int16_t>(v);
}

}  // namespace fscale
