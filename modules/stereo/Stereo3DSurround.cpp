#include "modules/stereo/Stereo3DSurround.h"

#include "buffers/FixedPoint.h"
#include "modules/stereo/Tuning.h"
#include "platform/Cpu.h"

#if DQX_X86
#include <immintrin.h>
#endif

Stereo3DSurround::Stereo3DSurround()
    : stereoWiden(0.0f),
      middleImage(q24::kOne),
      widenPlusOne(q24::kOne),
      normaliser(q24::kHalf),
      midCoeff(q24::kHalf),
      sideCoeff(q24::kHalf) {}

void Stereo3DSurround::SetStereoWiden(float widen) {
    stereoWiden = widen;
    UpdateCoeffs();
}

void Stereo3DSurround::SetMiddleImage(float image) {
    middleImage = q24::FromFloat(image);
    UpdateCoeffs();
}

void Stereo3DSurround::UpdateCoeffs() {
    const int32_t widen = q24::FromFloat(stereoWiden);
    widenPlusOne = q24::Add(widen, q24::kOne);
    if (widenPlusOne < q24::kOne) {
        normaliser = tuning::widen::kNarrowNormaliser;
    } else {
        // 1 / (2 + widen); the divisor is at least 2 here
        normaliser = static_cast<int32_t>((int64_t{1} << 48) / (static_cast<int64_t>(widen) + tuning::widen::kTwo));
    }
    midCoeff = q24::Mul(normaliser, middleImage);
    sideCoeff = q24::Mul(normaliser, widenPlusOne);
}

#if DQX_X86
namespace {

// Four frames a step: a copy with the channels swapped puts L + R and R - L in
// the low half of each 64-bit lane, where _mm256_mul_epi32 reads them.
DQX_TARGET_AVX2 unsigned MatrixAvx2(int *buffer, unsigned frames, int32_t midCoeff, int32_t sideCoeff) {
    const __m256i mc = _mm256_set1_epi64x(midCoeff), sc = _mm256_set1_epi64x(sideCoeff);
    const __m256i round = _mm256_set1_epi64x(q24::kRound);
    unsigned n = 0;
    for (; n + 4 <= frames; n += 4) {
        int *p = buffer + 2 * static_cast<size_t>(n);
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i swapped = _mm256_shuffle_epi32(v, 0xB1);
        const __m256i mid =
            _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(_mm256_add_epi32(v, swapped), mc), round), 24);
        const __m256i side =
            _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(_mm256_sub_epi32(swapped, v), sc), round), 24);
        const __m256i left = _mm256_sub_epi32(mid, side), right = _mm256_add_epi32(mid, side);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm256_blend_epi32(left, _mm256_slli_epi64(right, 32), 0xAA));
    }
    return n;
}

}  // namespace
#endif

void Stereo3DSurround::Process(int *buffer, unsigned frames, unsigned channels) {
    if (channels != 2 || buffer == nullptr) return;
    unsigned n = 0;
#if DQX_X86
    if (dqx::cpu::Has(dqx::cpu::Level::Avx2)) n = MatrixAvx2(buffer, frames, midCoeff, sideCoeff);
#endif
    for (; n < frames; ++n) {
        int32_t *frame = buffer + 2 * static_cast<size_t>(n);
        const int32_t L = frame[0];
        const int32_t R = frame[1];
        const int32_t mid = q24::Mul(q24::Add(L, R), midCoeff);
        const int32_t side = q24::Mul(q24::Sub(R, L), sideCoeff);
        frame[0] = q24::Sub(mid, side);
        frame[1] = q24::Add(mid, side);
    }
}
