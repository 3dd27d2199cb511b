#include "modules/stereo/DepthSurround.h"

#include <cmath>
#include <type_traits>

#include "buffers/FixedPoint.h"
#include "modules/stereo/Tuning.h"
#include "platform/Cpu.h"

#if DQX_X86
#include <immintrin.h>
#endif

DepthSurround::DepthSurround()
    : appliedStrength(0), strength(0), isActive(false), isInverted(false), feedbackGain(0), leftEcho(0), rightEcho(0) {
    SetSamplingRate(44100);
    RefreshStrength(appliedStrength);
}

void DepthSurround::SetSamplingRate(unsigned rate) {
    using namespace tuning::depth;
    delayA.SetParameters(rate, kDelayASeconds);
    delayB.SetParameters(rate, kDelayBSeconds);
    sideShelf.SetHighPassParameter(0, kSideShelfHz, static_cast<float>(rate), kSideShelfDb, kSideShelfQ, 0.0f);
    leftEcho = 0;
    rightEcho = 0;
}

void DepthSurround::SetStrength(short value) { strength = value > kMaxStrength ? kMaxStrength : value; }

void DepthSurround::RefreshStrength(short value) {
    isActive = value != 0;
    isInverted = value >= tuning::depth::kInvertFrom;
    if (value == 0) {
        feedbackGain = 0;
        return;
    }
    const float levelDb = tuning::depth::LevelDb(value);
    const int64_t gain = q24::TruncToInt64(pow(10.0, static_cast<double>(levelDb) / 20.0) * 16777216.0);
    feedbackGain = gain > INT32_MAX ? INT32_MAX : static_cast<int32_t>(gain);
}

void DepthSurround::Process(int *buffer, unsigned frames, unsigned channels) {
    if (strength != appliedStrength) {
        appliedStrength = strength;
        RefreshStrength(appliedStrength);
    }
    if (channels != 2 || !isActive || buffer == nullptr) return;
#if DQX_X86
    if (dqx::cpu::Has(dqx::cpu::Level::Avx2) && delayA.samples != nullptr && delayB.samples != nullptr &&
        sideShelf.rampLeft <= 0)
        return dqx::cpu::Has(dqx::cpu::Level::Avx512) ? ProcessAvx512(buffer, frames) : ProcessAvx2(buffer, frames);
#endif
    // The echoes, the gain and the shelf in locals, the inversion chosen once
    // per block: stores into the buffer could otherwise alias them.
    const int32_t gain = feedbackGain;
    int32_t echoL = leftEcho, echoR = rightEcho;
    FixedBiquad shelf = sideShelf;
    auto run = [&](auto inverted) {
        for (unsigned n = 0; n < frames; ++n) {
            int32_t *frame = buffer + 2 * static_cast<size_t>(n);
            const int32_t L = frame[0];
            const int32_t R = frame[1];
            const int32_t a = delayA.ProcessSample(q24::Add(L, echoR));
            const int32_t b = delayB.ProcessSample(q24::Add(R, echoL));
            echoL = q24::Mul(gain, a);
            echoR = q24::Mul(gain, inverted ? q24::Neg(b) : b);
            const int32_t L2 = q24::Add(L, echoL);
            const int32_t R2 = q24::Add(R, echoR);
            const int32_t S = q24::Add(L2, R2) >> 1;
            const int32_t D = q24::Sub(L2, R2) >> 1;
            const int32_t D2 = q24::Sub(D, shelf.ProcessSample(D));
            frame[0] = q24::Add(S, D2);
            frame[1] = q24::Sub(S, D2);
        }
    };
    if (isInverted)
        run(std::true_type{});
    else
        run(std::false_type{});
    leftEcho = echoL;
    rightEcho = echoR;
    sideShelf = shelf;
}

#if DQX_X86
// The wide form. Both delay lines are longer than a run of frames taken here,
// so within a run no echo depends on another: the echoes, the sums into the
// lines and the mid and side signals go four frames at a time in vectors, each
// line's sample read where the run's sum then goes. A run ends where either
// line wraps, so both are read and written in place without copies. The
// shelf's feed-forward terms come in the same vectors, as the words
// u * 2^32 + 2^31; its recursion then takes
//     y = (y1 * (negA1 * 2^8) + word + (Mul(negA2, y2) * 2^32)) >> 32
// (products and sums modulo 2^64), the section's sum bit for bit: the rounding
// and the terms in the top half leave bits 24..55 of
// negA1 * y1 + 2^23 + (the rest) * 2^24 as they are, moved up by 8.
//
// The recursion is a chain of one multiply, one add and one shift per frame;
// the vector work of the next run goes alongside it in the same loop, into the
// other of two sets of buffers, so that it fills the chain's latency. The two
// touch different memory: the vector work reads the next run's frames and the
// lines, the recursion writes the current run's frames only.
DQX_TARGET_AVX2 void DepthSurround::ProcessAvx2(int *buffer, unsigned frames) {
    constexpr int kRun = 256;
    const int32_t gain = feedbackGain;
    const int32_t lenA = delayA.length, lenB = delayB.length;
    int32_t echoL = leftEcho, echoR = rightEcho;
    FixedBiquad &f = sideShelf;
    const int32_t rightSign = isInverted ? -1 : 1;
    const __m128i rightSigns = _mm_set1_epi32(rightSign);
    const __m256i g = _mm256_set1_epi64x(gain), round = _mm256_set1_epi64x(q24::kRound);
    const __m256i b0 = _mm256_set1_epi64x(f.b0), b1 = _mm256_set1_epi64x(f.b1), b2 = _mm256_set1_epi64x(f.b2);
    const __m256i half = _mm256_set1_epi64x(0x80000000u);
    const __m256i deinterleave = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256i pairUp = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i minusPlus = _mm256_setr_epi32(-1, 1, -1, 1, -1, 1, -1, 1);
    const uint64_t a1 = static_cast<uint64_t>(static_cast<int64_t>(f.negA1) * 256);
    const uint64_t a2 = static_cast<uint64_t>(static_cast<int64_t>(f.negA2) * 256);
    constexpr uint64_t kHigh = 0xFFFFFFFF00000000u;
    int64_t y1 = f.y1, y2 = f.y2;
    int32_t d1 = f.x1, d2 = f.x2;  // the side signal one and two frames back
    // Per run: S + D and S - D of each frame (the output before the shelf's
    // part), the words, and the shelf's outputs.
    struct Stage {
        alignas(32) int32_t sum[2 * kRun];
        alignas(32) uint64_t word[kRun + 1];
        alignas(32) int32_t shelf[kRun];
    };
    Stage stages[2];

    // Mul(c, x) in the low 32 bits of each 64-bit lane.
#define DQX_DS_MUL(c, x) _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32((c), (x)), round), 24)
    // Frames n..n+3 of the run at `in` (lines at lineA, lineB) into stage `to`.
#define DQX_DS_VECTOR(n)                                                                                             \
    do {                                                                                                             \
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 2 * (n)));                       \
        const __m256i a = _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lineA + (n))));     \
        const __m128i b = _mm_sign_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lineB + (n))), rightSigns); \
        /* The right echoes straight into the odd entries: bits 24..55 moved up by 8. */                            \
        const __m256i eR = _mm256_slli_epi64(                                                                        \
            _mm256_add_epi64(_mm256_mul_epi32(g, _mm256_cvtepi32_epi64(b)), round), 8);                              \
        const __m256i echo = _mm256_blend_epi32(DQX_DS_MUL(g, a), eR, 0xAA);                                         \
        const __m256i prevEcho = _mm256_alignr_epi8(echo, _mm256_permute2x128_si256(lastEcho, echo, 0x21), 8);       \
        lastEcho = echo;                                                                                             \
        /* Into the lines: L + the previous right echo, R + the previous left one. */                               \
        const __m256i into = _mm256_permutevar8x32_epi32(                                                            \
            _mm256_add_epi32(v, _mm256_shuffle_epi32(prevEcho, 0xB1)), deinterleave);                                \
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lineA + (n)), _mm256_castsi256_si128(into));                    \
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lineB + (n)), _mm256_extracti128_si256(into, 1));               \
        const __m256i lr2 = _mm256_add_epi32(v, echo);                                                               \
        const __m256i swapped = _mm256_shuffle_epi32(lr2, 0xB1);                                                     \
        const __m256i s = _mm256_srai_epi32(_mm256_add_epi32(lr2, swapped), 1);                                      \
        const __m256i d = _mm256_srai_epi32(_mm256_sub_epi32(lr2, swapped), 1);                                      \
        const __m256i dd = _mm256_shuffle_epi32(d, 0xA0);                                                            \
        _mm256_store_si256(reinterpret_cast<__m256i *>(to->sum + 2 * (n)),                                           \
                           _mm256_blend_epi32(_mm256_add_epi32(s, dd), _mm256_sub_epi32(s, dd), 0xAA));              \
        const __m256i p2 = _mm256_permute2x128_si256(lastSide, d, 0x21);                                             \
        const __m256i p1 = _mm256_alignr_epi8(d, p2, 8);                                                             \
        lastSide = d;                                                                                                \
        const __m256i u =                                                                                            \
            _mm256_add_epi32(_mm256_add_epi32(DQX_DS_MUL(b0, d), DQX_DS_MUL(b1, p1)), DQX_DS_MUL(b2, p2));           \
        _mm256_store_si256(reinterpret_cast<__m256i *>(to->word + (n)),                                              \
                           _mm256_or_si256(_mm256_slli_epi64(u, 32), half));                                         \
    } while (0)
    // One frame of the shelf's recursion in the run of stage `from`.
#define DQX_DS_STEP(k)                                                                                               \
    do {                                                                                                             \
        const int64_t y = static_cast<int64_t>(static_cast<uint64_t>(y1) * a1 + c) >> 32;                            \
        c = from->word[(k) + 1] + ((static_cast<uint64_t>(y1) * a2 + 0x80000000u) & kHigh);                          \
        y2 = y1;                                                                                                     \
        y1 = y;                                                                                                      \
        from->shelf[k] = static_cast<int32_t>(y);                                                                    \
    } while (0)
    // Frames k..k+3 of the recursion and their output: S + D - y, S - D + y.
#define DQX_DS_RECURSION(k)                                                                                          \
    do {                                                                                                             \
        DQX_DS_STEP(k);                                                                                              \
        DQX_DS_STEP((k) + 1);                                                                                        \
        DQX_DS_STEP((k) + 2);                                                                                        \
        DQX_DS_STEP((k) + 3);                                                                                        \
        const __m256i y4 = _mm256_permutevar8x32_epi32(                                                              \
            _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(from->shelf + (k)))), pairUp);    \
        _mm256_storeu_si256(                                                                                         \
            reinterpret_cast<__m256i *>(out + 2 * (k)),                                                              \
            _mm256_add_epi32(_mm256_load_si256(reinterpret_cast<const __m256i *>(from->sum + 2 * (k))),               \
                             _mm256_sign_epi32(y4, minusPlus)));                                                     \
    } while (0)

    // The run whose recursion is pending (none at first), and its stage.
    int32_t *out = nullptr;
    int outCount = 0;
    Stage *from = &stages[1];
    uint64_t c = 0;
    for (unsigned done = 0;;) {
        int count = 0;
        if (done < frames) {
            count = static_cast<int>(frames - done < static_cast<unsigned>(kRun) ? frames - done : kRun);
            if (count > lenA - delayA.position) count = lenA - delayA.position;
            if (count > lenB - delayB.position) count = lenB - delayB.position;
        }
        if (count == 0 && outCount == 0) break;
        const int32_t *const in = buffer + 2 * static_cast<size_t>(done);
        int32_t *const lineA = delayA.samples + delayA.position;
        int32_t *const lineB = delayB.samples + delayB.position;
        Stage *const to = from == &stages[0] ? &stages[1] : &stages[0];
        // The previous frame's echoes and side signals, in the top lanes.
        __m256i lastEcho = _mm256_set_epi32(echoR, echoL, 0, 0, 0, 0, 0, 0);
        __m256i lastSide = _mm256_set_epi32(0, d1, 0, d2, 0, 0, 0, 0);
        // The pending recursion starts from its run's first word, and its
        // Mul(negA2, y2) term.
        from->word[outCount] = 0;
        c = from->word[0] + ((static_cast<uint64_t>(y2) * a2 + 0x80000000u) & kHigh);
        const int both = (count < outCount ? count : outCount) & ~3;
        int n = 0;
        for (; n < both; n += 4) {
            DQX_DS_VECTOR(n);
            DQX_DS_RECURSION(n);
        }
        for (int k = n; k + 4 <= outCount; k += 4) DQX_DS_RECURSION(k);
        for (int k = outCount & ~3; k < outCount; ++k) {
            DQX_DS_STEP(k);
            const int32_t y = from->shelf[k];
            out[2 * k] = static_cast<int32_t>(static_cast<uint32_t>(from->sum[2 * k]) - static_cast<uint32_t>(y));
            out[2 * k + 1] =
                static_cast<int32_t>(static_cast<uint32_t>(from->sum[2 * k + 1]) + static_cast<uint32_t>(y));
        }
        for (; n + 4 <= count; n += 4) DQX_DS_VECTOR(n);
        if (n > 0) {
            echoL = _mm256_extract_epi32(lastEcho, 6);
            echoR = _mm256_extract_epi32(lastEcho, 7);
            d1 = _mm256_extract_epi32(lastSide, 6);
            d2 = _mm256_extract_epi32(lastSide, 4);
        }
        for (; n < count; ++n) {
            const int32_t L = in[2 * n], R = in[2 * n + 1];
            const int32_t a = lineA[n], b = lineB[n];
            lineA[n] = q24::Add(L, echoR);
            lineB[n] = q24::Add(R, echoL);
            echoL = q24::Mul(gain, a);
            echoR = q24::Mul(gain, rightSign < 0 ? q24::Neg(b) : b);
            const int32_t L2 = q24::Add(L, echoL), R2 = q24::Add(R, echoR);
            const int32_t s = q24::Add(L2, R2) >> 1, d = q24::Sub(L2, R2) >> 1;
            to->sum[2 * n] = q24::Add(s, d);
            to->sum[2 * n + 1] = q24::Sub(s, d);
            const int32_t u = q24::Add(q24::Mul(f.b0, d), q24::Mul(f.b1, d1), q24::Mul(f.b2, d2));
            to->word[n] = (static_cast<uint64_t>(static_cast<uint32_t>(u)) << 32) + 0x80000000u;
            d2 = d1;
            d1 = d;
        }
        if (count > 0) {
            delayA.position += count;
            if (delayA.position >= lenA) delayA.position -= lenA;
            delayB.position += count;
            if (delayB.position >= lenB) delayB.position -= lenB;
        }
        done += static_cast<unsigned>(count);
        out = buffer + 2 * static_cast<size_t>(done - static_cast<unsigned>(count));
        outCount = count;
        from = to;
    }
#undef DQX_DS_RECURSION
#undef DQX_DS_STEP
#undef DQX_DS_VECTOR
#undef DQX_DS_MUL
    f.x1 = d1;
    f.x2 = d2;
    f.y1 = static_cast<int32_t>(y1);
    f.y2 = static_cast<int32_t>(y2);
    leftEcho = echoL;
    rightEcho = echoR;
}

// The same eight frames at a time. (GCC 12 takes the undefined source operand
// inside the 512-bit intrinsics for an uninitialised value.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
DQX_TARGET_AVX512 void DepthSurround::ProcessAvx512(int *buffer, unsigned frames) {
    constexpr int kRun = 256;
    const int32_t gain = feedbackGain;
    const int32_t lenA = delayA.length, lenB = delayB.length;
    int32_t echoL = leftEcho, echoR = rightEcho;
    FixedBiquad &f = sideShelf;
    const int32_t rightSign = isInverted ? -1 : 1;
    const __m256i rightSigns = _mm256_set1_epi32(rightSign);
    const __m512i g = _mm512_set1_epi64(gain), round = _mm512_set1_epi64(q24::kRound);
    const __m512i b0 = _mm512_set1_epi64(f.b0), b1 = _mm512_set1_epi64(f.b1), b2 = _mm512_set1_epi64(f.b2);
    const __m512i half = _mm512_set1_epi64(0x80000000u);
    const __m512i deinterleave = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m512i pairUp = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    const uint64_t a1 = static_cast<uint64_t>(static_cast<int64_t>(f.negA1) * 256);
    const uint64_t a2 = static_cast<uint64_t>(static_cast<int64_t>(f.negA2) * 256);
    constexpr uint64_t kHigh = 0xFFFFFFFF00000000u;
    int64_t y1 = f.y1, y2 = f.y2;
    int32_t d1 = f.x1, d2 = f.x2;  // the side signal one and two frames back
    // Per run: S + D and S - D of each frame (the output before the shelf's
    // part), the words, and the shelf's outputs.
    struct Stage {
        alignas(32) int32_t sum[2 * kRun];
        alignas(32) uint64_t word[kRun + 1];
        alignas(32) int32_t shelf[kRun];
    };
    Stage stages[2];

    // Mul(c, x) in the low 32 bits of each 64-bit lane.
#define DQX_DS_MUL(c, x) _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epi32((c), (x)), round), 24)
    // Frames n..n+7 of the run at `in` (lines at lineA, lineB) into stage `to`.
#define DQX_DS_VECTOR(n)                                                                                             \
    do {                                                                                                             \
        const __m512i v = _mm512_loadu_si512(in + 2 * (n));                                                          \
        const __m512i a = _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(lineA + (n)))); \
        const __m256i b =                                                                                            \
            _mm256_sign_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(lineB + (n))), rightSigns);      \
        const __m512i eR =                                                                                           \
            _mm512_slli_epi64(_mm512_add_epi64(_mm512_mul_epi32(g, _mm512_cvtepi32_epi64(b)), round), 8);            \
        const __m512i echo = _mm512_mask_blend_epi32(0xAAAA, DQX_DS_MUL(g, a), eR);                                  \
        const __m512i prevEcho = _mm512_alignr_epi64(echo, lastEcho, 7);                                             \
        lastEcho = echo;                                                                                             \
        const __m512i into = _mm512_permutexvar_epi32(                                                               \
            deinterleave, _mm512_add_epi32(v, _mm512_shuffle_epi32(prevEcho, static_cast<_MM_PERM_ENUM>(0xB1))));    \
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(lineA + (n)), _mm512_castsi512_si256(into));                 \
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(lineB + (n)), _mm512_extracti64x4_epi64(into, 1));           \
        const __m512i lr2 = _mm512_add_epi32(v, echo);                                                               \
        const __m512i swapped = _mm512_shuffle_epi32(lr2, static_cast<_MM_PERM_ENUM>(0xB1));                         \
        const __m512i s = _mm512_srai_epi32(_mm512_add_epi32(lr2, swapped), 1);                                      \
        const __m512i d = _mm512_srai_epi32(_mm512_sub_epi32(lr2, swapped), 1);                                      \
        const __m512i dd = _mm512_shuffle_epi32(d, static_cast<_MM_PERM_ENUM>(0xA0));                                \
        _mm512_storeu_si512(to->sum + 2 * (n), _mm512_mask_sub_epi32(_mm512_add_epi32(s, dd), 0xAAAA, s, dd));      \
        const __m512i p1 = _mm512_alignr_epi64(d, lastSide, 7), p2 = _mm512_alignr_epi64(d, lastSide, 6);           \
        lastSide = d;                                                                                                \
        const __m512i u =                                                                                            \
            _mm512_add_epi32(_mm512_add_epi32(DQX_DS_MUL(b0, d), DQX_DS_MUL(b1, p1)), DQX_DS_MUL(b2, p2));           \
        _mm512_storeu_si512(to->word + (n), _mm512_or_si512(_mm512_slli_epi64(u, 32), half));                        \
    } while (0)
    // One frame of the shelf's recursion in the run of stage `from`.
#define DQX_DS_STEP(k)                                                                                               \
    do {                                                                                                             \
        const int64_t y = static_cast<int64_t>(static_cast<uint64_t>(y1) * a1 + c) >> 32;                            \
        c = from->word[(k) + 1] + ((static_cast<uint64_t>(y1) * a2 + 0x80000000u) & kHigh);                          \
        y2 = y1;                                                                                                     \
        y1 = y;                                                                                                      \
        from->shelf[k] = static_cast<int32_t>(y);                                                                    \
    } while (0)
    // Frames k..k+7 of the recursion and their output: S + D - y, S - D + y.
#define DQX_DS_RECURSION(k)                                                                                          \
    do {                                                                                                             \
        DQX_DS_STEP(k);                                                                                              \
        DQX_DS_STEP((k) + 1);                                                                                        \
        DQX_DS_STEP((k) + 2);                                                                                        \
        DQX_DS_STEP((k) + 3);                                                                                        \
        DQX_DS_STEP((k) + 4);                                                                                        \
        DQX_DS_STEP((k) + 5);                                                                                        \
        DQX_DS_STEP((k) + 6);                                                                                        \
        DQX_DS_STEP((k) + 7);                                                                                        \
        const __m512i y8 = _mm512_permutexvar_epi32(                                                                 \
            pairUp, _mm512_castsi256_si512(_mm256_load_si256(reinterpret_cast<const __m256i *>(from->shelf + (k))))); \
        const __m512i sum = _mm512_loadu_si512(from->sum + 2 * (k));                                                 \
        _mm512_storeu_si512(out + 2 * (k), _mm512_mask_sub_epi32(_mm512_add_epi32(sum, y8), 0x5555, sum, y8));       \
    } while (0)

    // The run whose recursion is pending (none at first), and its stage.
    int32_t *out = nullptr;
    int outCount = 0;
    Stage *from = &stages[1];
    uint64_t c = 0;
    for (unsigned done = 0;;) {
        int count = 0;
        if (done < frames) {
            count = static_cast<int>(frames - done < static_cast<unsigned>(kRun) ? frames - done : kRun);
            if (count > lenA - delayA.position) count = lenA - delayA.position;
            if (count > lenB - delayB.position) count = lenB - delayB.position;
        }
        if (count == 0 && outCount == 0) break;
        const int32_t *const in = buffer + 2 * static_cast<size_t>(done);
        int32_t *const lineA = delayA.samples + delayA.position;
        int32_t *const lineB = delayB.samples + delayB.position;
        Stage *const to = from == &stages[0] ? &stages[1] : &stages[0];
        // The previous frame's echoes and side signals, in the top lanes.
        __m512i lastEcho = _mm512_set_epi32(echoR, echoL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        __m512i lastSide = _mm512_set_epi32(0, d1, 0, d2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        // The pending recursion starts from its run's first word, and its
        // Mul(negA2, y2) term.
        from->word[outCount] = 0;
        c = from->word[0] + ((static_cast<uint64_t>(y2) * a2 + 0x80000000u) & kHigh);
        const int both = (count < outCount ? count : outCount) & ~7;
        int n = 0;
        for (; n < both; n += 8) {
            DQX_DS_VECTOR(n);
            DQX_DS_RECURSION(n);
        }
        for (int k = n; k + 8 <= outCount; k += 8) DQX_DS_RECURSION(k);
        for (int k = outCount & ~7; k < outCount; ++k) {
            DQX_DS_STEP(k);
            const int32_t y = from->shelf[k];
            out[2 * k] = static_cast<int32_t>(static_cast<uint32_t>(from->sum[2 * k]) - static_cast<uint32_t>(y));
            out[2 * k + 1] =
                static_cast<int32_t>(static_cast<uint32_t>(from->sum[2 * k + 1]) + static_cast<uint32_t>(y));
        }
        for (; n + 8 <= count; n += 8) DQX_DS_VECTOR(n);
        if (n > 0) {
            const __m128i echoes = _mm512_extracti32x4_epi32(lastEcho, 3);
            const __m128i sides = _mm512_extracti32x4_epi32(lastSide, 3);
            echoL = _mm_extract_epi32(echoes, 2);
            echoR = _mm_extract_epi32(echoes, 3);
            d1 = _mm_extract_epi32(sides, 2);
            d2 = _mm_extract_epi32(sides, 0);
        }
        for (; n < count; ++n) {
            const int32_t L = in[2 * n], R = in[2 * n + 1];
            const int32_t a = lineA[n], b = lineB[n];
            lineA[n] = q24::Add(L, echoR);
            lineB[n] = q24::Add(R, echoL);
            echoL = q24::Mul(gain, a);
            echoR = q24::Mul(gain, rightSign < 0 ? q24::Neg(b) : b);
            const int32_t L2 = q24::Add(L, echoL), R2 = q24::Add(R, echoR);
            const int32_t s = q24::Add(L2, R2) >> 1, d = q24::Sub(L2, R2) >> 1;
            to->sum[2 * n] = q24::Add(s, d);
            to->sum[2 * n + 1] = q24::Sub(s, d);
            const int32_t u = q24::Add(q24::Mul(f.b0, d), q24::Mul(f.b1, d1), q24::Mul(f.b2, d2));
            to->word[n] = (static_cast<uint64_t>(static_cast<uint32_t>(u)) << 32) + 0x80000000u;
            d2 = d1;
            d1 = d;
        }
        if (count > 0) {
            delayA.position += count;
            if (delayA.position >= lenA) delayA.position -= lenA;
            delayB.position += count;
            if (delayB.position >= lenB) delayB.position -= lenB;
        }
        done += static_cast<unsigned>(count);
        out = buffer + 2 * static_cast<size_t>(done - static_cast<unsigned>(count));
        outCount = count;
        from = to;
    }
#undef DQX_DS_RECURSION
#undef DQX_DS_STEP
#undef DQX_DS_VECTOR
#undef DQX_DS_MUL
    f.x1 = d1;
    f.x2 = d2;
    f.y1 = static_cast<int32_t>(y1);
    f.y2 = static_cast<int32_t>(y2);
    leftEcho = echoL;
    rightEcho = echoR;
}
#pragma GCC diagnostic pop
#endif
