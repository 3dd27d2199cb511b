// Q24 products through one double-precision fused multiply-add, exact.
//
// A fused multiply-add rounds once, so for an integer operand u in [0, 2^27)
// and a coefficient c with |c| < 2^26,
//
//     s = fma(u, (c + 2^-27) 2^-24, 1.5 * 2^52)            (round to nearest)
//
// is exactly 1.5 * 2^52 + floor((u c + 2^23) / 2^24): at that magnitude the
// spacing of doubles is 1, so s is u c / 2^24 plus the tiny u 2^-27 / 2^24
// (under 2^-24) rounded to the nearest integer. u c is an integer, so u c / 2^24
// lies on a multiple of 2^-24; the tiny term never carries it past the next
// rounding boundary and lifts exact halves (u c = 2^23 mod 2^24) upward, which
// is where the rule's floor of + 2^23 rounds them. (u = 0 gives no half.) The
// coefficient (c + 2^-27) 2^-24 has at most 53 significant bits, so it is
// exact too.
//
// A sample |x| < 2^26 enters as u = x + 2^26; since 2^26 c / 2^24 = 4c is an
// integer, floor(((x + 2^26) c + 2^23) / 2^24) = 4c + floor((x c + 2^23) / 2^24),
// so s - (1.5 * 2^52 + 4c) = q24::Mul(x, c), with no wrap at these sizes. As an
// integer the bit pattern of s is that of 1.5 * 2^52 plus the same value, so
// sums of such results can also be taken on the bit patterns with 64-bit adds.
//
// The same holds with any integer S in place of 1.5 * 2^52 while S and the
// result stay in [2^52, 2^53), where the spacing is still 1: the multiply-add
// then adds the rounded product (plus 4c) to S exactly. So products chain
// through one running sum, a multiply-add each.
//
// The rounding must be to nearest: the AVX-512 forms name it in the
// instruction, the others check the control register (RoundsToNearest).
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace q24::exact {

constexpr double kMagic = 6755399441055744.0;  // 1.5 * 2^52
constexpr int64_t kMagicBits = 0x4338000000000000;  // its bit pattern
constexpr int32_t kSampleLimit = 1 << 26;      // samples -2^26 <= x < 2^26
constexpr double kBias = 67108864.0;           // 2^26, added to each sample
constexpr int32_t kCoefficientLimit = 1 << 26;  // coefficients |c| < 2^26

constexpr bool SampleFits(int64_t x) { return x >= -kSampleLimit && x < kSampleLimit; }
constexpr bool CoefficientFits(int32_t c) { return c > -kCoefficientLimit && c < kCoefficientLimit; }

// The multiplier standing for c (exact for a coefficient that fits).
constexpr double Coefficient(int32_t c) {
    return (static_cast<double>(c) + 1.0 / 134217728.0) * (1.0 / 16777216.0);
}

// What the bias adds to each rounded product: 2^26 c / 2^24 = 4c. A sum of
// products carries the shares of all its coefficients.
constexpr int64_t BiasShare(int64_t c) { return 4 * c; }

// What the result carries besides q24::Mul(x, c): s = Offset(c) + Mul(x, c).
constexpr double Offset(int32_t c) { return kMagic + static_cast<double>(BiasShare(c)); }
constexpr int64_t OffsetBits(int32_t c) { return kMagicBits + BiasShare(c); }

// The biased operand of a sample that fits.
constexpr double Operand(int64_t x) { return static_cast<double>(x) + kBias; }

// Whether the floating-point control register rounds to nearest (the forms
// that take the rounding from it run only then).
inline bool RoundsToNearest() {
#if defined(__x86_64__) || defined(__i386__)
    return (_mm_getcsr() & 0x6000u) == 0;
#else
    return false;
#endif
}

}  // namespace q24::exact
