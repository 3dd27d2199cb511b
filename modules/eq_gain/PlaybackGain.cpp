#include "modules/eq_gain/PlaybackGain.h"

#include <cmath>

#include "buffers/FixedPoint.h"
#include "platform/Cpu.h"

#if DQX_X86
#include <immintrin.h>
#endif

namespace {
constexpr float kWeightingHz = 2200.0f;
constexpr float kWeightingQ = 0.33f;

#if DQX_X86
// The analysis' two weighting filters over interleaved stereo frames, adding
// each output's square to sum[0] (left) and sum[1] (right). Neither filter may
// be ramping. The feed-forward terms go in vectors and leave per channel and
// frame the 64-bit word u * 2^32 + 2^31 (u their 32-bit sum); the recursion
// then takes
//     y = (y1 * (negA1 * 2^8) + word + (Mul(negA2, y2) * 2^32)) >> 32,
// products and sums modulo 2^64, which is the section's sum bit for bit: the
// rounding and the terms in the top half leave bits 24..55 of
// negA1 * y1 + 2^23 + (the rest) * 2^24 as they are, moved up by 8. Each
// frame's Mul(negA2, y2) term is formed a frame ahead, off the recursion's
// path, and the squares are summed in vectors.
//
// The forms below go a step of four (AVX2) or eight (AVX-512) frames at a
// time and overlap three steps in one loop: the words of the next step, the
// recursion of this one, and the squares of the one two steps back, whose
// outputs have left the store buffer by then. The recursion's five-cycle
// chain per frame then hides most of the vector work. They take the largest
// multiple of the step in `count` and return how many frames that is; the
// rest is for the caller.

// Shared by both forms: `wordL`, `wordR` the step's words, `out` its outputs
// (left and right interleaved); the state in y1L, y2L, hL (the next frame's
// Mul(negA2, y2) term, in the top half) and the same for the right.
#define DQX_PG_STEP(k)                                                                         \
    do {                                                                                       \
        uint64_t cL = wordL[k] + hL, cR = wordR[k] + hR;                                       \
        /* Summed ahead of the product (not after it, on the chain). */                        \
        __asm__("" : "+r"(cL), "+r"(cR));                                                      \
        const int64_t yL = static_cast<int64_t>(static_cast<uint64_t>(y1L) * a1L + cL) >> 32;  \
        const int64_t yR = static_cast<int64_t>(static_cast<uint64_t>(y1R) * a1R + cR) >> 32;  \
        hL = (static_cast<uint64_t>(y1L) * a2L + 0x80000000u) & kHigh;                         \
        hR = (static_cast<uint64_t>(y1R) * a2R + 0x80000000u) & kHigh;                         \
        y2L = y1L;                                                                             \
        y2R = y1R;                                                                             \
        y1L = yL;                                                                              \
        y1R = yR;                                                                              \
        out[2 * (k)] = static_cast<int32_t>(yL);                                               \
        out[2 * (k) + 1] = static_cast<int32_t>(yR);                                           \
    } while (0)
// The recursion's state from the filters, and back.
#define DQX_PG_STATE_IN                                                                                 \
    constexpr uint64_t kHigh = 0xFFFFFFFF00000000u;                                                     \
    const uint64_t a1L = static_cast<uint64_t>(static_cast<int64_t>(l.negA1) * 256);                    \
    const uint64_t a2L = static_cast<uint64_t>(static_cast<int64_t>(l.negA2) * 256);                    \
    const uint64_t a1R = static_cast<uint64_t>(static_cast<int64_t>(r.negA1) * 256);                    \
    const uint64_t a2R = static_cast<uint64_t>(static_cast<int64_t>(r.negA2) * 256);                    \
    int64_t y1L = l.y1, y2L = l.y2, y1R = r.y1, y2R = r.y2;                                             \
    uint64_t hL = (static_cast<uint64_t>(y2L) * a2L + 0x80000000u) & kHigh;                             \
    uint64_t hR = (static_cast<uint64_t>(y2R) * a2R + 0x80000000u) & kHigh
// The loop over the steps, two at a time, so that each buffer's place is
// fixed: the words of step s + 1 go in while step s's are read, and the
// squares of step s - 2 are taken from the outputs before step s's overwrite
// them (at first they are zero).
#define DQX_PG_LOOP                     \
    do {                                \
        DQX_PG_WORDS(0u);               \
        unsigned s = 0;                 \
        for (; s + 2 < steps; s += 2) { \
            DQX_PG_WORDS(s + 1);        \
            DQX_PG_SQUARES(0u);         \
            DQX_PG_RECURSION(0u);       \
            DQX_PG_WORDS(s + 2);        \
            DQX_PG_SQUARES(1u);         \
            DQX_PG_RECURSION(1u);       \
        }                               \
        if (s + 1 < steps) {            \
            DQX_PG_WORDS(s + 1);        \
            DQX_PG_SQUARES(0u);         \
            DQX_PG_RECURSION(0u);       \
            ++s;                        \
        }                               \
        DQX_PG_SQUARES(s);              \
        DQX_PG_RECURSION(s);            \
        DQX_PG_SQUARES(s - 1);          \
        DQX_PG_SQUARES(s);              \
    } while (0)
#define DQX_PG_STATE_OUT(taken)                                   \
    do {                                                          \
        l.x1 = frames[2 * (taken) - 2];                           \
        r.x1 = frames[2 * (taken) - 1];                           \
        l.x2 = frames[2 * (taken) - 4];                           \
        r.x2 = frames[2 * (taken) - 3];                           \
        l.y1 = static_cast<int32_t>(y1L);                         \
        l.y2 = static_cast<int32_t>(y2L);                         \
        r.y1 = static_cast<int32_t>(y1R);                         \
        r.y2 = static_cast<int32_t>(y2R);                         \
    } while (0)

// (GCC 12 takes the undefined source operand inside the 512-bit intrinsics
// for an uninitialised value.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
DQX_TARGET_AVX512 unsigned AnalyseStereoAvx512(const int *frames, unsigned count, FixedBiquad &l, FixedBiquad &r,
                                               uint64_t sum[2]) {
    const unsigned steps = count / 8;
    if (steps == 0) return 0;
    const __m512i b0L = _mm512_set1_epi64(l.b0), b1L = _mm512_set1_epi64(l.b1), b2L = _mm512_set1_epi64(l.b2);
    const __m512i b0R = _mm512_set1_epi64(r.b0), b1R = _mm512_set1_epi64(r.b1), b2R = _mm512_set1_epi64(r.b2);
    const __m512i round = _mm512_set1_epi64(q24::kRound), half = _mm512_set1_epi64(0x80000000u);
    // The two frames before the next eight, in the top 128 bits.
    __m512i before = _mm512_set_epi32(r.x1, l.x1, r.x2, l.x2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    __m512i sumL = _mm512_setzero_si512(), sumR = _mm512_setzero_si512();
    DQX_PG_STATE_IN;
    // Words and outputs of two steps (the outputs zero before the first).
    alignas(64) uint64_t words[2][2][8];
    alignas(64) int32_t outs[2][16] = {};

    // Mul(b, x) in the low 32 bits of each lane (the top half is left over).
#define DQX_PG_MUL(b, x) _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epi32((b), (x)), round), 24)
#define DQX_PG_WORD(u) _mm512_or_si512(_mm512_slli_epi64((u), 32), half)
    // The words of step `s` into words[s & 1].
#define DQX_PG_WORDS(s)                                                                                          \
    do {                                                                                                         \
        const __m512i x = _mm512_loadu_si512(frames + 16 * static_cast<size_t>(s));                              \
        const __m512i p1 = _mm512_alignr_epi64(x, before, 7), p2 = _mm512_alignr_epi64(x, before, 6);            \
        before = x;                                                                                              \
        const __m512i uL =                                                                                       \
            _mm512_add_epi32(_mm512_add_epi32(DQX_PG_MUL(b0L, x), DQX_PG_MUL(b1L, p1)), DQX_PG_MUL(b2L, p2));    \
        const __m512i xr = _mm512_srli_epi64(x, 32), p1r = _mm512_srli_epi64(p1, 32),                            \
                      p2r = _mm512_srli_epi64(p2, 32);                                                           \
        const __m512i uR =                                                                                       \
            _mm512_add_epi32(_mm512_add_epi32(DQX_PG_MUL(b0R, xr), DQX_PG_MUL(b1R, p1r)), DQX_PG_MUL(b2R, p2r)); \
        _mm512_store_si512(words[(s) & 1][0], DQX_PG_WORD(uL));                                                  \
        _mm512_store_si512(words[(s) & 1][1], DQX_PG_WORD(uR));                                                  \
    } while (0)
    // The recursion of step `s`, its outputs into outs[s & 1].
#define DQX_PG_RECURSION(s)                         \
    do {                                            \
        const uint64_t *const wordL = words[(s) & 1][0]; \
        const uint64_t *const wordR = words[(s) & 1][1]; \
        int32_t *const out = outs[(s) & 1];         \
        DQX_PG_STEP(0);                             \
        DQX_PG_STEP(1);                             \
        DQX_PG_STEP(2);                             \
        DQX_PG_STEP(3);                             \
        DQX_PG_STEP(4);                             \
        DQX_PG_STEP(5);                             \
        DQX_PG_STEP(6);                             \
        DQX_PG_STEP(7);                             \
    } while (0)
    // The squares of the outputs in outs[s & 1]: left in the even lanes.
#define DQX_PG_SQUARES(s)                                              \
    do {                                                               \
        const __m512i v = _mm512_load_si512(outs[(s) & 1]);            \
        const __m512i vr = _mm512_srli_epi64(v, 32);                   \
        sumL = _mm512_add_epi64(sumL, _mm512_mul_epi32(v, v));         \
        sumR = _mm512_add_epi64(sumR, _mm512_mul_epi32(vr, vr));       \
    } while (0)
    DQX_PG_LOOP;
#undef DQX_PG_SQUARES
#undef DQX_PG_RECURSION
#undef DQX_PG_WORDS
#undef DQX_PG_WORD
#undef DQX_PG_MUL
    // (Lane by lane: the sums wrap, which the reduction intrinsic's signed
    // additions may not.)
    alignas(64) uint64_t lanes[2][8];
    _mm512_store_si512(lanes[0], sumL);
    _mm512_store_si512(lanes[1], sumR);
    for (int k = 0; k < 8; ++k) {
        sum[0] += lanes[0][k];
        sum[1] += lanes[1][k];
    }
    const unsigned taken = 8 * steps;
    DQX_PG_STATE_OUT(taken);
    return taken;
}
#pragma GCC diagnostic pop

DQX_TARGET_AVX2 unsigned AnalyseStereoAvx2(const int *frames, unsigned count, FixedBiquad &l, FixedBiquad &r,
                                           uint64_t sum[2]) {
    const unsigned steps = count / 4;
    if (steps == 0) return 0;
    const __m256i b0L = _mm256_set1_epi64x(l.b0), b1L = _mm256_set1_epi64x(l.b1), b2L = _mm256_set1_epi64x(l.b2);
    const __m256i b0R = _mm256_set1_epi64x(r.b0), b1R = _mm256_set1_epi64x(r.b1), b2R = _mm256_set1_epi64x(r.b2);
    const __m256i round = _mm256_set1_epi64x(q24::kRound), half = _mm256_set1_epi64x(0x80000000u);
    // The two frames before the next four, in the top 128 bits.
    __m256i last = _mm256_set_epi32(r.x1, l.x1, r.x2, l.x2, 0, 0, 0, 0);
    __m256i sumL = _mm256_setzero_si256(), sumR = _mm256_setzero_si256();
    DQX_PG_STATE_IN;
    alignas(32) uint64_t words[2][2][4];
    alignas(32) int32_t outs[2][8] = {};

#define DQX_PG_MUL(b, x) _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32((b), (x)), round), 24)
#define DQX_PG_WORD(u) _mm256_or_si256(_mm256_slli_epi64((u), 32), half)
#define DQX_PG_WORDS(s)                                                                                            \
    do {                                                                                                           \
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(frames + 8 * static_cast<size_t>(s))); \
        const __m256i p2 = _mm256_permute2x128_si256(last, x, 0x21);                                               \
        const __m256i p1 = _mm256_alignr_epi8(x, p2, 8);                                                           \
        last = x;                                                                                                  \
        const __m256i uL =                                                                                         \
            _mm256_add_epi32(_mm256_add_epi32(DQX_PG_MUL(b0L, x), DQX_PG_MUL(b1L, p1)), DQX_PG_MUL(b2L, p2));      \
        const __m256i xr = _mm256_srli_epi64(x, 32), p1r = _mm256_srli_epi64(p1, 32),                              \
                      p2r = _mm256_srli_epi64(p2, 32);                                                             \
        const __m256i uR =                                                                                         \
            _mm256_add_epi32(_mm256_add_epi32(DQX_PG_MUL(b0R, xr), DQX_PG_MUL(b1R, p1r)), DQX_PG_MUL(b2R, p2r));   \
        _mm256_store_si256(reinterpret_cast<__m256i *>(words[(s) & 1][0]), DQX_PG_WORD(uL));                       \
        _mm256_store_si256(reinterpret_cast<__m256i *>(words[(s) & 1][1]), DQX_PG_WORD(uR));                       \
    } while (0)
#define DQX_PG_RECURSION(s)                              \
    do {                                                 \
        const uint64_t *const wordL = words[(s) & 1][0]; \
        const uint64_t *const wordR = words[(s) & 1][1]; \
        int32_t *const out = outs[(s) & 1];              \
        DQX_PG_STEP(0);                                  \
        DQX_PG_STEP(1);                                  \
        DQX_PG_STEP(2);                                  \
        DQX_PG_STEP(3);                                  \
    } while (0)
#define DQX_PG_SQUARES(s)                                                                   \
    do {                                                                                    \
        const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i *>(outs[(s) & 1])); \
        const __m256i vr = _mm256_srli_epi64(v, 32);                                        \
        sumL = _mm256_add_epi64(sumL, _mm256_mul_epi32(v, v));                              \
        sumR = _mm256_add_epi64(sumR, _mm256_mul_epi32(vr, vr));                            \
    } while (0)
    DQX_PG_LOOP;
#undef DQX_PG_SQUARES
#undef DQX_PG_RECURSION
#undef DQX_PG_WORDS
#undef DQX_PG_WORD
#undef DQX_PG_MUL
    alignas(32) uint64_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), sumL);
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes + 4), sumR);
    sum[0] += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    sum[1] += lanes[4] + lanes[5] + lanes[6] + lanes[7];
    const unsigned taken = 4 * steps;
    DQX_PG_STATE_OUT(taken);
    return taken;
}
#undef DQX_PG_STATE_OUT
#undef DQX_PG_LOOP
#undef DQX_PG_STATE_IN
#undef DQX_PG_STEP

// The closed form of the gain ramps below with AVX-512, eight frames at a
// time: frames 1 + k for k below the largest multiple of 8 in `rest`, at `p`.
// Returns how many frames it took.
// (GCC 12 takes the undefined source operand inside the 512-bit intrinsics
// for an uninitialised value.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
DQX_TARGET_AVX512 unsigned RampsAvx512(int *p, unsigned rest, int32_t firstL, int32_t firstR, const int64_t delta[2],
                                       int64_t maxGain) {
    const __m512i round = _mm512_set1_epi64(q24::kRound);
    const __m512i hi = _mm512_set1_epi64(maxGain), lo = _mm512_set1_epi64(-maxGain);
    const __m512i stepL = _mm512_set1_epi64(8 * delta[0]), stepR = _mm512_set1_epi64(8 * delta[1]);
    const __m512i count = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
    // Unclamped gains of frames 1 + k .. 8 + k.
    __m512i rampL = _mm512_add_epi64(_mm512_set1_epi64(firstL), _mm512_mullo_epi64(count, _mm512_set1_epi64(delta[0])));
    __m512i rampR = _mm512_add_epi64(_mm512_set1_epi64(firstR), _mm512_mullo_epi64(count, _mm512_set1_epi64(delta[1])));
    unsigned k = 0;
    for (; k + 8 <= rest; k += 8) {
        const __m512i gl = _mm512_min_epi64(_mm512_max_epi64(rampL, lo), hi);
        const __m512i gr = _mm512_min_epi64(_mm512_max_epi64(rampR, lo), hi);
        rampL = _mm512_add_epi64(rampL, stepL);
        rampR = _mm512_add_epi64(rampR, stepR);
        const __m512i v = _mm512_loadu_si512(p + 2 * k);
        const __m512i even = _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epi32(v, gl), round), 24);
        const __m512i odd =
            _mm512_slli_epi64(_mm512_add_epi64(_mm512_mul_epi32(_mm512_srli_epi64(v, 32), gr), round), 8);
        _mm512_storeu_si512(p + 2 * k, _mm512_mask_blend_epi32(0xAAAA, even, odd));
    }
    return k;
}
#pragma GCC diagnostic pop

// The gain ramps of both channels over interleaved stereo frames. From the
// second frame on a gain within [-maxGain, maxGain] plus a constant step,
// clamped into the same range, is the clamp of the first one plus k steps: the
// ramp only moves one way and stays at the limit it reaches. So where the
// limit is not negative and k steps cannot overflow, the gains come four
// frames at a time from that closed form; otherwise they follow the rule.
// With `wide` the AVX-512 form takes the frames it can first.
DQX_TARGET_AVX2 void ApplyRampsAvx2(int *frames, unsigned count, int32_t gain[2], const int64_t delta[2],
                                    int64_t maxGain, bool wide) {
    const auto next = [maxGain](int64_t g, int64_t d) {
        const int64_t v = g + d;
        return static_cast<int32_t>(v > maxGain ? maxGain : v < -maxGain ? -maxGain : v);
    };
    constexpr int64_t kStepBound = int64_t{1} << 62;
    const int64_t stepLimit = kStepBound / (static_cast<int64_t>(count) + 8);
    bool closedForm = maxGain >= 0;
    for (int c = 0; c < 2; ++c) closedForm = closedForm && delta[c] < stepLimit && delta[c] > -stepLimit;
    if (!closedForm) {
        for (int c = 0; c < 2; ++c) {
            int32_t g = gain[c];
            for (unsigned k = 0; k < count; ++k) {
                int32_t &s = frames[c + 2 * static_cast<size_t>(k)];
                s = q24::Mul(g, s);
                g = next(g, delta[c]);
            }
            gain[c] = g;
        }
        return;
    }
    // Frame 0 with the gains as they stand.
    frames[0] = q24::Mul(gain[0], frames[0]);
    frames[1] = q24::Mul(gain[1], frames[1]);
    const int32_t firstL = next(gain[0], delta[0]), firstR = next(gain[1], delta[1]);
    const __m256i round = _mm256_set1_epi64x(q24::kRound);
    const __m256i hi = _mm256_set1_epi64x(maxGain), lo = _mm256_set1_epi64x(-maxGain);
    const __m256i stepL = _mm256_set1_epi64x(4 * delta[0]), stepR = _mm256_set1_epi64x(4 * delta[1]);
    int *p = frames + 2;
    const unsigned rest = count - 1;
    unsigned k = wide ? RampsAvx512(p, rest, firstL, firstR, delta, maxGain) : 0;
    // Unclamped gains of frames 1 + k .. 4 + k.
    const int64_t startL = firstL + static_cast<int64_t>(k) * delta[0];
    const int64_t startR = firstR + static_cast<int64_t>(k) * delta[1];
    __m256i rampL = _mm256_set_epi64x(startL + 3 * delta[0], startL + 2 * delta[0], startL + delta[0], startL);
    __m256i rampR = _mm256_set_epi64x(startR + 3 * delta[1], startR + 2 * delta[1], startR + delta[1], startR);
#define DQX_PG_CLAMP(v) \
    _mm256_blendv_epi8(_mm256_blendv_epi8((v), hi, _mm256_cmpgt_epi64((v), hi)), lo, _mm256_cmpgt_epi64(lo, (v)))
    for (; k + 4 <= rest; k += 4) {
        const __m256i gl = DQX_PG_CLAMP(rampL), gr = DQX_PG_CLAMP(rampR);
        rampL = _mm256_add_epi64(rampL, stepL);
        rampR = _mm256_add_epi64(rampR, stepR);
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 2 * k));
        const __m256i even = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(v, gl), round), 24);
        const __m256i odd =
            _mm256_slli_epi64(_mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(v, 32), gr), round), 8);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 2 * k), _mm256_blend_epi32(even, odd, 0xAA));
    }
#undef DQX_PG_CLAMP
    const auto at = [&](int32_t first, int64_t d, unsigned n) {  // the gain of frame 1 + n
        const int64_t v = first + static_cast<int64_t>(n) * d;
        return static_cast<int32_t>(v > maxGain ? maxGain : v < -maxGain ? -maxGain : v);
    };
    for (; k < rest; ++k) {
        p[2 * k] = q24::Mul(at(firstL, delta[0], k), p[2 * k]);
        p[2 * k + 1] = q24::Mul(at(firstR, delta[1], k), p[2 * k + 1]);
    }
    gain[0] = at(firstL, delta[0], rest);
    gain[1] = at(firstR, delta[1], rest);
}
#endif
}  // namespace

PlaybackGain::PlaybackGain()
    : invRatio(0.5f),
      logScale(0.43429446f),
      powerScale(3.552713678800501e-15),
      appliedRatio(2.0f),
      appliedVolume(q24::kOne),
      appliedMaxGain(q24::kOne),
      requestedRatio(2.0f),
      warmup(0),
      requestedVolume(q24::kOne),
      requestedMaxGain(q24::kOne),
      channelGain{0, 0},
      sampleRate(44100),
      channelCount(2),
      isEnabled(false) {
    for (FixedBiquad &f : weighting) f.SetBandPassParameter(0, kWeightingHz, 44100.0f, kWeightingQ);
}

int PlaybackGain::SetEnable(bool enable) {
    if (enable == isEnabled) return 0;
    if (enable) Reset();
    isEnabled = enable;
    return 1;
}

void PlaybackGain::SetSamplingRate(unsigned rate) {
    if (rate == sampleRate) return;
    sampleRate = rate;
    Reset();
}

void PlaybackGain::SetChannels(unsigned channels) {
    if (channels == channelCount) return;
    channelCount = channels;
    Reset();
}

void PlaybackGain::Reset() {
    for (FixedBiquad &f : weighting)
        f.SetBandPassParameter(0, kWeightingHz, static_cast<float>(sampleRate), kWeightingQ);
    channelGain[0] = channelGain[1] = 0;
    warmup = 0;
}

void PlaybackGain::SetVolume(float volume) { requestedVolume = q24::FromFloat(volume); }

void PlaybackGain::SetMaxGainFactor(float factor) { requestedMaxGain = q24::FromFloat(factor); }

uint64_t PlaybackGain::AnalyseWave(int *frames, unsigned frameCount, int stride, int channel, FixedBiquad &filter) {
    if (frameCount == 0) return 0;
    uint64_t sum = 0;  // wraps like the 64-bit accumulator it models
    FixedBiquad f = filter;  // a local copy stays in registers
    for (unsigned k = 0; k < frameCount; ++k) {
        const int64_t y = f.ProcessSample(frames[channel + static_cast<int64_t>(k) * stride]);
        sum += static_cast<uint64_t>(y * y);
    }
    filter = f;
    return sum / frameCount;
}

int64_t PlaybackGain::TargetGain(uint64_t power) const {
    const float p = static_cast<float>(static_cast<double>(power) * powerScale);
    const float level = 23.0f + 10.0f * (logf(p + 1e-10f) * logScale);
    const float x = (level * invRatio - level) * (static_cast<float>(warmup) / 100.0f);
    const float q = x / 100.0f;
    const float g = x - 50.0f * (q * q);
    const float gain = powf(10.0f, g / 20.0f);
    return q24::TruncToInt64(static_cast<double>(gain) * 16777216.0);
}

void PlaybackGain::Process(int *frames, unsigned frameCount) {
    if (requestedRatio != appliedRatio) {
        appliedRatio = requestedRatio;
        invRatio = 1.0f / requestedRatio;
    }
    appliedVolume = requestedVolume;
    appliedMaxGain = requestedMaxGain;
    if (!isEnabled) return;
    // An empty block has no power, and more than two channels have no gain state.
    if (frames == nullptr || frameCount == 0 || (channelCount != 1 && channelCount != 2)) return;

    const int stride = static_cast<int>(channelCount);
    uint64_t power = 0;
    if (channelCount == 2) {
        // Both channels in one pass: the two filters' recurrences overlap.
        uint64_t sum[2] = {0, 0};
        FixedBiquad l = weighting[0], r = weighting[1];
        unsigned k = 0;
#if DQX_X86
        if (dqx::cpu::Has(dqx::cpu::Level::Avx2)) {
            // Samples of a coefficient ramp one at a time, then the wide form,
            // then the frames past its last step one at a time below.
            for (; k < frameCount && (l.rampLeft > 0 || r.rampLeft > 0); ++k) {
                const int64_t yl = l.ProcessSample(frames[2 * static_cast<size_t>(k)]);
                const int64_t yr = r.ProcessSample(frames[2 * static_cast<size_t>(k) + 1]);
                sum[0] += static_cast<uint64_t>(yl * yl);
                sum[1] += static_cast<uint64_t>(yr * yr);
            }
            if (k < frameCount) {
                const int *rest = frames + 2 * static_cast<size_t>(k);
                k += dqx::cpu::Has(dqx::cpu::Level::Avx512) ? AnalyseStereoAvx512(rest, frameCount - k, l, r, sum)
                                                            : AnalyseStereoAvx2(rest, frameCount - k, l, r, sum);
            }
        }
#endif
        for (; k < frameCount; ++k) {
            const int64_t yl = l.ProcessSample(frames[2 * static_cast<size_t>(k)]);
            const int64_t yr = r.ProcessSample(frames[2 * static_cast<size_t>(k) + 1]);
            sum[0] += static_cast<uint64_t>(yl * yl);
            sum[1] += static_cast<uint64_t>(yr * yr);
        }
        weighting[0] = l;
        weighting[1] = r;
        power = sum[0] / frameCount;
        if (sum[1] / frameCount > power) power = sum[1] / frameCount;
    } else {
        for (unsigned c = 0; c < channelCount; ++c) {
            const uint64_t pc = AnalyseWave(frames, frameCount, stride, static_cast<int>(c), weighting[c]);
            if (pc > power) power = pc;
        }
    }
    if (warmup <= 99) ++warmup;
    const int64_t target = TargetGain(power);

    uint32_t steps = sampleRate / 40;
    if (steps < frameCount) steps = frameCount;
    const int64_t maxGain = appliedMaxGain;
#if DQX_X86
    if (channelCount == 2 && dqx::cpu::Has(dqx::cpu::Level::Avx2)) {
        const int64_t t = q24::Mul64(target, appliedVolume);
        int64_t delta[2];
        for (int c = 0; c < 2; ++c) {
            delta[c] = (t - channelGain[c]) / static_cast<int64_t>(steps);
            if (delta[c] > 0) delta[c] >>= 4;
        }
        ApplyRampsAvx2(frames, frameCount, channelGain, delta, maxGain, dqx::cpu::Has(dqx::cpu::Level::Avx512));
        return;
    }
#endif
    for (unsigned c = 0; c < channelCount; ++c) {
        const int64_t t = q24::Mul64(target, appliedVolume);
        int64_t delta = (t - channelGain[c]) / static_cast<int64_t>(steps);
        if (delta > 0) delta >>= 4;
        int32_t gain = channelGain[c];
        for (unsigned k = 0; k < frameCount; ++k) {
            int32_t &s = frames[c + static_cast<size_t>(k) * channelCount];
            s = q24::Mul(gain, s);
            const int64_t v = gain + delta;
            if (v > maxGain)
                gain = static_cast<int32_t>(maxGain);
            else if (v < -maxGain)
                gain = static_cast<int32_t>(-maxGain);
            else
                gain = static_cast<int32_t>(v);
        }
        channelGain[c] = gain;
    }
}
