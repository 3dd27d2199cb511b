#include "modules/bass_clarity/SteadyBiquad.h"

#include "platform/Cpu.h"

#if DQX_X86
#include <immintrin.h>
#endif

namespace {

constexpr int kChunk = 256;

// ff[i] = b0 x[i] + b1 x[i - 1] + b2 x[i - 2], each product rounded on its
// own, wrapped; x[-1] and x[-2] are readable. Returns how many were formed.
int FeedForwardPortable(int64_t b0, int64_t b1, int64_t b2, const int32_t *x, int from, int count, uint32_t *ff) {
    for (int i = from; i < count; ++i)
        ff[i] = static_cast<uint32_t>(SteadyBiquad::Mul(b0, x[i])) + static_cast<uint32_t>(SteadyBiquad::Mul(b1, x[i - 1])) +
                static_cast<uint32_t>(SteadyBiquad::Mul(b2, x[i - 2]));
    return count;
}

#if DQX_X86
// Eight at a time: the even elements' products from the loads as they are,
// the odd elements' from the same loads shifted down one element.
DQX_TARGET_AVX2 int FeedForwardAvx2(int64_t b0, int64_t b1, int64_t b2, const int32_t *x, int count, uint32_t *ff) {
    const __m256i round = _mm256_set1_epi64x(q24::kRound);
    const __m256i c0 = _mm256_set1_epi32(static_cast<int32_t>(b0));
    const __m256i c1 = _mm256_set1_epi32(static_cast<int32_t>(b1));
    const __m256i c2 = _mm256_set1_epi32(static_cast<int32_t>(b2));
#define DQX_TERM(v, c) _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(v, c), round), 24)
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + i));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + i - 1));
        const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + i - 2));
        const __m256i even = _mm256_add_epi64(_mm256_add_epi64(DQX_TERM(v0, c0), DQX_TERM(v1, c1)), DQX_TERM(v2, c2));
        const __m256i odd = _mm256_add_epi64(_mm256_add_epi64(DQX_TERM(_mm256_srli_epi64(v0, 32), c0),
                                                              DQX_TERM(_mm256_srli_epi64(v1, 32), c1)),
                                             DQX_TERM(_mm256_srli_epi64(v2, 32), c2));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(ff + i),
                            _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA));
    }
#undef DQX_TERM
    return i;
}
#endif

}  // namespace

void SteadyBiquad::Run(const int32_t *in, int32_t *out, int count) {
#if DQX_X86
    const bool wide = dqx::cpu::Has(dqx::cpu::Level::Avx2);
#endif
    // The chunk's inputs behind the two held ones, so every tap reads from one array.
    int32_t x[kChunk + 2];
    uint32_t ff[kChunk];
    for (int at = 0; at < count; at += kChunk) {
        const int n = count - at < kChunk ? count - at : kChunk;
        x[0] = static_cast<int32_t>(x2);
        x[1] = static_cast<int32_t>(x1);
        for (int i = 0; i < n; ++i) x[i + 2] = in[at + i];
        int done = 0;
#if DQX_X86
        if (wide) done = FeedForwardAvx2(b0, b1, b2, x + 2, n, ff);
#endif
        FeedForwardPortable(b0, b1, b2, x + 2, done, n, ff);
        int64_t a1 = y1, a2 = y2;
        for (int i = 0; i < n; ++i) {
            const uint32_t rest = ff[i] + static_cast<uint32_t>(Mul(negA2, a2));
            uint64_t above = (static_cast<uint64_t>(rest) << 32) + (uint64_t{1} << 31);
#if defined(__GNUC__)
            __asm__("" : "+r"(above));
#endif
            const int64_t y = static_cast<int64_t>(negA1Scaled * static_cast<uint64_t>(a1) + above) >> 32;
            a2 = a1;
            a1 = y;
            out[at + i] = static_cast<int32_t>(y);
        }
        y1 = a1;
        y2 = a2;
        x1 = x[n + 1];
        x2 = x[n];
    }
}
