#include "modules/stereo/DepthSurround.h"

#include <cmath>
#include <type_traits>

#include "buffers/FixedPoint.h"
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
    delayA.SetParameters(rate, 0.02f);
    delayB.SetParameters(rate, 0.014f);
    sideShelf.SetHighPassParameter(0, 800.0f, static_cast<float>(rate), -11.0f, 0.72f, 0.0f);
    leftEcho = 0;
    rightEcho = 0;
}

void DepthSurround::SetStrength(short value) { strength = value > kMaxStrength ? kMaxStrength : value; }

void DepthSurround::RefreshStrength(short value) {
    isActive = value != 0;
    isInverted = value >= 500;
    if (value == 0) {
        feedbackGain = 0;
        return;
    }
    const float levelDb = (static_cast<float>(value) / 1000.0f) * 10.0f - 15.0f;
    const int64_t gain = q24::TruncToInt64(pow(10.0, static_cast<double>(levelDb) / 20.0) * 16777216.0);
    feedbackGain = gain > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(gain);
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
        return ProcessAvx2(buffer, frames);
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
// line wraps, so both are read and written in place without copies. The shelf's feed-forward terms come in the same vectors, as the
// words u * 2^32 + 2^31; its recursion then takes
//     y = (y1 * (negA1 * 2^8) + word + (Mul(negA2, y2) * 2^32)) >> 32
// (products and sums modulo 2^64), the section's sum bit for bit: the rounding
// and the terms in the top half leave bits 24..55 of
// negA1 * y1 + 2^23 + (the rest) * 2^24 as they are, moved up by 8.
DQX_TARGET_AVX2 void DepthSurround::ProcessAvx2(int *buffer, unsigned frames) {
    constexpr int kRun = 256;
    const int32_t gain = feedbackGain;
    const bool inverted = isInverted;
    const int32_t lenA = delayA.length, lenB = delayB.length;
    int32_t echoL = leftEcho, echoR = rightEcho;
    FixedBiquad &f = sideShelf;
    const __m256i g = _mm256_set1_epi64x(gain), round = _mm256_set1_epi64x(q24::kRound);
    const __m256i b0 = _mm256_set1_epi64x(f.b0), b1 = _mm256_set1_epi64x(f.b1), b2 = _mm256_set1_epi64x(f.b2);
    const __m256i half = _mm256_set1_epi64x(0x80000000u);
    const __m256i deinterleave = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const uint64_t a1 = static_cast<uint64_t>(static_cast<int64_t>(f.negA1) * 256);
    const uint64_t a2 = static_cast<uint64_t>(static_cast<int64_t>(f.negA2) * 256);
    constexpr uint64_t kHigh = 0xFFFFFFFF00000000u;
    int64_t y1 = f.y1, y2 = f.y2;
    int32_t d1 = f.x1, d2 = f.x2;  // the side signal one and two frames back
    alignas(32) int32_t mid[2 * kRun], side[2 * kRun];  // in the even entries
    alignas(32) uint64_t word[kRun + 1];

    // Mul(c, x) in the low 32 bits of each 64-bit lane.
#define DQX_DS_MUL(c, x) _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32((c), (x)), round), 24)
    const auto advance = [](TimeConstDelay &line, int count) {
        line.position += count;
        if (line.position >= line.length) line.position -= line.length;
    };
    for (unsigned done = 0; done < frames;) {
        int count = static_cast<int>(frames - done < static_cast<unsigned>(kRun) ? frames - done : kRun);
        if (count > lenA - delayA.position) count = lenA - delayA.position;
        if (count > lenB - delayB.position) count = lenB - delayB.position;
        int32_t *run = buffer + 2 * static_cast<size_t>(done);
        int32_t *const lineA = delayA.samples + delayA.position;
        int32_t *const lineB = delayB.samples + delayB.position;
        // The previous frame's echoes and side signals, in the top lanes.
        __m256i lastEcho = _mm256_set_epi32(echoR, echoL, 0, 0, 0, 0, 0, 0);
        __m256i lastSide = _mm256_set_epi32(0, d1, 0, d2, 0, 0, 0, 0);
        int n = 0;
        for (; n + 4 <= count; n += 4) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(run + 2 * n));
            const __m256i a = _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lineA + n)));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lineB + n));
            if (inverted) b = _mm_sub_epi32(_mm_setzero_si128(), b);
            const __m256i eL = DQX_DS_MUL(g, a), eR = DQX_DS_MUL(g, _mm256_cvtepi32_epi64(b));
            const __m256i echo = _mm256_blend_epi32(eL, _mm256_slli_epi64(eR, 32), 0xAA);
            const __m256i prevEcho = _mm256_alignr_epi8(echo, _mm256_permute2x128_si256(lastEcho, echo, 0x21), 8);
            lastEcho = echo;
            // Into the lines: L + the previous right echo, R + the previous left one.
            const __m256i into = _mm256_permutevar8x32_epi32(
                _mm256_add_epi32(v, _mm256_shuffle_epi32(prevEcho, 0xB1)), deinterleave);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(lineA + n), _mm256_castsi256_si128(into));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(lineB + n), _mm256_extracti128_si256(into, 1));
            const __m256i lr2 = _mm256_add_epi32(v, echo);
            const __m256i swapped = _mm256_shuffle_epi32(lr2, 0xB1);
            const __m256i s = _mm256_srai_epi32(_mm256_add_epi32(lr2, swapped), 1);
            const __m256i d = _mm256_srai_epi32(_mm256_sub_epi32(lr2, swapped), 1);
            _mm256_store_si256(reinterpret_cast<__m256i *>(mid + 2 * n), s);
            _mm256_store_si256(reinterpret_cast<__m256i *>(side + 2 * n), d);
            const __m256i p2 = _mm256_permute2x128_si256(lastSide, d, 0x21);
            const __m256i p1 = _mm256_alignr_epi8(d, p2, 8);
            lastSide = d;
            const __m256i u =
                _mm256_add_epi32(_mm256_add_epi32(DQX_DS_MUL(b0, d), DQX_DS_MUL(b1, p1)), DQX_DS_MUL(b2, p2));
            _mm256_store_si256(reinterpret_cast<__m256i *>(word + n), _mm256_or_si256(_mm256_slli_epi64(u, 32), half));
        }
        if (n > 0) {
            echoL = _mm256_extract_epi32(lastEcho, 6);
            echoR = _mm256_extract_epi32(lastEcho, 7);
            d1 = side[2 * n - 2];
            d2 = side[2 * n - 4];
        }
        for (; n < count; ++n) {
            const int32_t L = run[2 * n], R = run[2 * n + 1];
            const int32_t a = lineA[n], b = lineB[n];
            lineA[n] = q24::Add(L, echoR);
            lineB[n] = q24::Add(R, echoL);
            echoL = q24::Mul(gain, a);
            echoR = q24::Mul(gain, inverted ? q24::Neg(b) : b);
            const int32_t L2 = q24::Add(L, echoL), R2 = q24::Add(R, echoR);
            const int32_t d = q24::Sub(L2, R2) >> 1;
            mid[2 * n] = q24::Add(L2, R2) >> 1;
            side[2 * n] = d;
            const int32_t u = q24::Add(q24::Mul(f.b0, d), q24::Mul(f.b1, d1), q24::Mul(f.b2, d2));
            word[n] = (static_cast<uint64_t>(static_cast<uint32_t>(u)) << 32) + 0x80000000u;
            d2 = d1;
            d1 = d;
        }
        advance(delayA, count);
        advance(delayB, count);
        // The shelf's recursion, its Mul(negA2, y2) term joining the word a
        // frame ahead, and the output matrix.
        word[count] = 0;
        uint64_t c = word[0] + ((static_cast<uint64_t>(y2) * a2 + 0x80000000u) & kHigh);
        for (int k = 0; k < count; ++k) {
            const int64_t y = static_cast<int64_t>(static_cast<uint64_t>(y1) * a1 + c) >> 32;
            c = word[k + 1] + ((static_cast<uint64_t>(y1) * a2 + 0x80000000u) & kHigh);
            y2 = y1;
            y1 = y;
            const int32_t d2out = q24::Sub(side[2 * k], static_cast<int32_t>(y));
            run[2 * k] = q24::Add(mid[2 * k], d2out);
            run[2 * k + 1] = q24::Sub(mid[2 * k], d2out);
        }
        done += static_cast<unsigned>(count);
    }
#undef DQX_DS_MUL
    f.x1 = d1;
    f.x2 = d2;
    f.y1 = static_cast<int32_t>(y1);
    f.y2 = static_cast<int32_t>(y2);
    leftEcho = echoL;
    rightEcho = echoR;
}
#endif
