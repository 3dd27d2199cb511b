#include "modules/reverb/ReverbKernels.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "buffers/FixedPoint.h"
#include "buffers/Q24Lanes.h"

#if DQX_X86
#include <immintrin.h>
#endif

namespace {

constexpr int kChunkFrames = 256;
constexpr int kBankCombs = 2 * CRevModel::kCombs;

// The sixteen combs side by side, left 0-7 then right 0-7, so that a register
// loads the gains or states of neighbouring combs of one side.
struct CombBank {
    alignas(64) int32_t take[kBankCombs], keep[kBankCombs], feedback[kBankCombs], state[kBankCombs];
    int32_t *line[kBankCombs];
    int32_t size[kBankCombs], pos[kBankCombs];
};

CCombFilter &CombOf(CRevModel &m, int c) {
    return c < CRevModel::kCombs ? m.combLeft[c] : m.combRight[c - CRevModel::kCombs];
}

void Gather(CRevModel &m, CombBank &b) {
    for (int c = 0; c < kBankCombs; ++c) {
        const CCombFilter &f = CombOf(m, c);
        b.take[c] = f.dampTake;
        b.keep[c] = f.dampKeep;
        b.feedback[c] = f.feedbackGain;
        b.state[c] = f.lowpassState;
        b.line[c] = f.delayBuffer;
        b.size[c] = f.bufferSize;
        b.pos[c] = f.bufferPos;
    }
}

void Scatter(const CombBank &b, CRevModel &m) {
    for (int c = 0; c < kBankCombs; ++c) {
        CombOf(m, c).lowpassState = b.state[c];
        CombOf(m, c).bufferPos = b.pos[c];
    }
}

#if DQX_X86
// The combs at the AVX-512 level: sixteen lanes of 64 bits take every comb at
// once and each product is one 32x32 multiply, which takes the reverb from 9.2
// to 5.1 ns per frame (Google Benchmark, the rest of the run on eight lanes;
// the eight-lane template's combs were about as fast as their own AVX2 form,
// which went). The take product t is held as
// (t << 24) + 2^23, so that
//     state' = (keep * state + that) >> 24 = t + Mul(keep, state)
// is three operations. (GCC 12 takes the undefined source operand inside the
// 512-bit intrinsics for an uninitialised value.)
#pragma GCC diagnostic push
#if !defined(__clang__)  // a GCC-only warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
namespace avx512 {

// The sixteen combs (left 0-7, right 0-7), sixteen frames at a time, as two
// banks of eight: the even combs and the odd ones, a comb to a 64-bit lane.
// Each 64-bit word of a comb's sixteen loaded frames holds two frames, so
// turning the eight combs of a bank into frames is a transpose of 64-bit words
// (eight rows of eight), which leaves each word two frames of one comb: the
// first in its low half, where the 32x32 product reads it, the second a shift
// away. The new samples come back the same way, the second frame of a pair put
// in the high half by the shift that takes the product to Q24.
constexpr int kLanes = kBankCombs;

// Transposes eight rows of eight 64-bit words (in place).
DQX_TARGET_AVX512 __attribute__((always_inline)) inline void Transpose8x64(__m512i *v) {
    __m512i a[8], b[8];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = _mm512_unpacklo_epi64(v[2 * i], v[2 * i + 1]);
        a[2 * i + 1] = _mm512_unpackhi_epi64(v[2 * i], v[2 * i + 1]);
    }
    // a[2i + h], 128-bit lane L: rows 2i, 2i+1 of column 2L + h.
#pragma GCC unroll 2
    for (int g = 0; g < 2; ++g) {
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            b[4 * g + h] = _mm512_shuffle_i64x2(a[4 * g + h], a[4 * g + 2 + h], 0x88);
            b[4 * g + 2 + h] = _mm512_shuffle_i64x2(a[4 * g + h], a[4 * g + 2 + h], 0xDD);
        }
    }
    // b[4g + 2e + h], lane L: rows 4g + 2(L >> 1), +1 of column 2e + h + 4(L & 1).
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        v[j] = _mm512_shuffle_i64x2(b[j], b[4 + j], 0x88);
        v[4 + j] = _mm512_shuffle_i64x2(b[j], b[4 + j], 0xDD);
    }
}

DQX_TARGET_AVX512 int CombsAvx512(CombBank &bank, const int32_t *in, int32_t *sumL, int32_t *sumR, int count) {
    for (int c = 0; c < kLanes; ++c)
        if (bank.size[c] < 16 || bank.pos[c] >= bank.size[c]) return 0;
    const int32_t *take = bank.take, *keep = bank.keep, *feedback = bank.feedback;
    int32_t *state = bank.state;
    const int blocks = count & ~15;
    // Each frame's input as (in << 24) + 2^23: added to the feedback product,
    // the rounded Q24 product and the input sum in bits 24-55 (the per-sample
    // Add(input, Mul(feedback, state)) in 32 bits).
    alignas(64) uint64_t inRounded[kChunkFrames];
    const __m512i round = _mm512_set1_epi64(q24::kRound);
    for (int n = 0; n < blocks; n += 8) {
        const __m512i x = _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + n)));
        _mm512_store_si512(inRounded + n, _mm512_or_si512(_mm512_slli_epi64(x, 24), round));
    }
    const __m512i high = _mm512_set1_epi64(~INT64_C(0xFFFFFF));
    // Even combs in the low halves of the 64-bit lanes, odd ones shifted there.
    const __m512i takeEven = _mm512_load_si512(take), takeOdd = _mm512_srli_epi64(takeEven, 32);
    const __m512i keepEven = _mm512_load_si512(keep), keepOdd = _mm512_srli_epi64(keepEven, 32);
    const __m512i fbEven = _mm512_load_si512(feedback), fbOdd = _mm512_srli_epi64(fbEven, 32);
    __m512i sEven = _mm512_load_si512(state), sOdd = _mm512_srli_epi64(sEven, 32);
    // A block that wraps a line takes its first frames from the end and the
    // rest from the start: masked loads and stores, the start addressed as if
    // it followed the end (the masked-off words are not touched).
    int32_t *const *buffer = bank.line;
    const int32_t *size = bank.size;
    int32_t *pos = bank.pos;
    auto wrappedStart = [&](int c, int room) {
        return reinterpret_cast<int32_t *>(reinterpret_cast<uintptr_t>(buffer[c]) - sizeof(int32_t) * room);
    };
    for (int n = 0; n < blocks; n += 16) {
        // v[c]: comb c's sixteen frames, then (even[p], odd[p]) frames 2p, 2p+1.
        __m512i v[kLanes];
#pragma GCC unroll 16
        for (int c = 0; c < kLanes; ++c) {
            const int room = size[c] - pos[c];
            if (room >= 16) {
                v[c] = _mm512_loadu_si512(buffer[c] + pos[c]);
            } else {
                const __mmask16 end = static_cast<__mmask16>((1u << room) - 1);
                v[c] = _mm512_mask_loadu_epi32(_mm512_maskz_loadu_epi32(end, buffer[c] + pos[c]),
                                               static_cast<__mmask16>(~end), wrappedStart(c, room));
            }
        }
        __m512i l = v[0], r = v[CRevModel::kCombs];
#pragma GCC unroll 8
        for (int i = 1; i < CRevModel::kCombs; ++i) {
            l = _mm512_add_epi32(l, v[i]);
            r = _mm512_add_epi32(r, v[CRevModel::kCombs + i]);
        }
        _mm512_storeu_si512(sumL + n, l);
        _mm512_storeu_si512(sumR + n, r);
        __m512i even[8], odd[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            even[j] = v[2 * j];
            odd[j] = v[2 * j + 1];
        }
        Transpose8x64(even);
        Transpose8x64(odd);
#pragma GCC unroll 8
        for (int p = 0; p < 8; ++p) {
            __m512i newEven = _mm512_setzero_si512(), newOdd = _mm512_setzero_si512();
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                const __m512i outEven = h == 0 ? even[p] : _mm512_srli_epi64(even[p], 32);
                const __m512i outOdd = h == 0 ? odd[p] : _mm512_srli_epi64(odd[p], 32);
                const __m512i tEven = _mm512_ternarylogic_epi64(
                    _mm512_add_epi64(_mm512_mul_epi32(takeEven, outEven), round), high, round, 0xEA);
                const __m512i tOdd = _mm512_ternarylogic_epi64(
                    _mm512_add_epi64(_mm512_mul_epi32(takeOdd, outOdd), round), high, round, 0xEA);
                sEven = _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epi32(keepEven, sEven), tEven), 24);
                sOdd = _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epi32(keepOdd, sOdd), tOdd), 24);
                const __m512i x = _mm512_set1_epi64(static_cast<int64_t>(inRounded[n + 2 * p + h]));
                const __m512i fEven = _mm512_add_epi64(_mm512_mul_epi32(fbEven, sEven), x);
                const __m512i fOdd = _mm512_add_epi64(_mm512_mul_epi32(fbOdd, sOdd), x);
                if (h == 0) {
                    newEven = _mm512_srli_epi64(fEven, 24);
                    newOdd = _mm512_srli_epi64(fOdd, 24);
                } else {
                    newEven = _mm512_mask_blend_epi32(0xAAAA, newEven, _mm512_slli_epi64(fEven, 8));
                    newOdd = _mm512_mask_blend_epi32(0xAAAA, newOdd, _mm512_slli_epi64(fOdd, 8));
                }
            }
            even[p] = newEven;
            odd[p] = newOdd;
        }
        Transpose8x64(even);
        Transpose8x64(odd);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            v[2 * j] = even[j];
            v[2 * j + 1] = odd[j];
        }
#pragma GCC unroll 16
        for (int c = 0; c < kLanes; ++c) {
            const int room = size[c] - pos[c];
            if (room >= 16) {
                _mm512_storeu_si512(buffer[c] + pos[c], v[c]);
                pos[c] = room == 16 ? 0 : pos[c] + 16;
            } else {
                const __mmask16 end = static_cast<__mmask16>((1u << room) - 1);
                _mm512_mask_storeu_epi32(buffer[c] + pos[c], end, v[c]);
                _mm512_mask_storeu_epi32(wrappedStart(c, room), static_cast<__mmask16>(~end), v[c]);
                pos[c] = 16 - room;
            }
        }
    }
    _mm512_store_si512(state, _mm512_mask_blend_epi32(0xAAAA, sEven, _mm512_slli_epi64(sOdd, 32)));
    return blocks;
}

}  // namespace avx512
#pragma GCC diagnostic pop

// Where the comb stage of the eight-lane run starts: AVX-512 takes the whole
// blocks of sixteen frames first.
struct WideCombs {
    static int Run(CombBank &b, const int32_t *in, int32_t *sumL, int32_t *sumR, int count) {
        return avx512::CombsAvx512(b, in, sumL, sumR, count);
    }
};
#endif

// No comb stage ahead of the lanes' own.
struct NoWideCombs {
    static int Run(CombBank &, const int32_t *, int32_t *, int32_t *, int) { return 0; }
};

namespace baseline {
#include "modules/reverb/ReverbKernels.inl"
}  // namespace baseline

#if DQX_X86
DQX_BEGIN_AVX2
namespace avx2 {
#include "modules/reverb/ReverbKernels.inl"
}  // namespace avx2
DQX_END_AVX2
#endif

}  // namespace

namespace reverb {

void RunLanes(CRevModel &m, int *frames, int count, int stride) {
    baseline::Run<q24::lanes::Baseline>(m, frames, count, stride);
}

#if DQX_X86
DQX_TARGET_AVX2 void RunLanesAvx2(CRevModel &m, int *frames, int count, int stride) {
    avx2::Run<q24::lanes::Avx2, NoWideCombs>(m, frames, count, stride);
}

DQX_TARGET_AVX2 void RunLanesAvx512(CRevModel &m, int *frames, int count, int stride) {
    avx2::Run<q24::lanes::Avx2, WideCombs>(m, frames, count, stride);
}
#endif

}  // namespace reverb
