#include "modules/bass_clarity/SteadyBiquad.h"

#include "modules/bass_clarity/SteadyBiquadLanes.h"
#include "platform/Cpu.h"

#if DQX_X86
#include <immintrin.h>
#endif

namespace {

constexpr int kChunk = 256;

// The lane forms below the AVX2 pipelines: ARM's, and x86's without AVX2.
// Per stereo frame, less the idle path, the dynamic bass's resonant path
// takes 40 instructions on armv7 NEON against 84 plain, 26 against 60 on
// aarch64, and the bass module 14 fewer on armv7; x86 SSE2 lanes 3.1 ns
// against 3.5 for the resonant path. The AVX2 pipeline (2.1 ns there)
// forms the sums inside the recursion's loop and stays.
bool Lanes() { return q24::lanes::Baseline::kLanes > 1 && dqx::cpu::Has(dqx::cpu::Level::Baseline); }

#if DQX_LANES_NEON
constexpr bool kGainsPay = true;
#else
constexpr bool kGainsPay = false;
#endif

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
// the odd elements' from the same loads shifted down one element. Elements
// i - 2 .. i + 7 of x are read; the round, c0, c1 and c2 vectors are in scope.
#define DQX_SB_FEED_FORWARD(x, i, ff)                                                                                \
    do {                                                                                                             \
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>((x) + (i)));                         \
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>((x) + (i) - 1));                     \
        const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>((x) + (i) - 2));                     \
        _mm256_storeu_si256(reinterpret_cast<__m256i *>((ff) + (i)), DQX_SB_THREE_TAPS(v0, v1, v2));                 \
    } while (0)
// The eight wrapped sums of the three taps on x, x one back (v1) and two back (v2).
#define DQX_SB_THREE_TAPS(v0, v1, v2)                                                                                \
    _mm256_blend_epi32(                                                                                              \
        _mm256_add_epi64(_mm256_add_epi64(DQX_SB_TERM(v0, c0), DQX_SB_TERM(v1, c1)), DQX_SB_TERM(v2, c2)),          \
        _mm256_slli_epi64(_mm256_add_epi64(_mm256_add_epi64(DQX_SB_TERM(_mm256_srli_epi64(v0, 32), c0),              \
                                                            DQX_SB_TERM(_mm256_srli_epi64(v1, 32), c1)),             \
                                           DQX_SB_TERM(_mm256_srli_epi64(v2, 32), c2)),                              \
                          32),                                                                                       \
        0xAA)
#define DQX_SB_TERM(v, c) _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(v, c), round), 24)

// One output of the recursion from its feed-forward sum; a1 and a2 hold the
// last two outputs.
#define DQX_SB_STEP(ffValue, target)                                                                                 \
    do {                                                                                                             \
        const uint32_t rest = (ffValue) + static_cast<uint32_t>(SteadyBiquad::Mul(negA2, a2));                       \
        uint64_t above = (static_cast<uint64_t>(rest) << 32) + (uint64_t{1} << 31);                                  \
        DQX_SB_KEEP_APART(above);                                                                                    \
        const int64_t y = static_cast<int64_t>(negA1Scaled * static_cast<uint64_t>(a1) + above) >> 32;               \
        a2 = a1;                                                                                                     \
        a1 = y;                                                                                                      \
        (target) = static_cast<int32_t>(y);                                                                          \
    } while (0)
#if defined(__GNUC__)
#define DQX_SB_KEEP_APART(v) __asm__("" : "+r"(v))
#else
#define DQX_SB_KEEP_APART(v)
#endif

// The whole run with the feed-forward sums of the next chunk formed in the
// loop that carries this chunk's recursion, where they fill the recursion's
// latency. Taps are read from `in` itself; the first chunk's first two take
// the held inputs. With out == in the recursion overwrites inputs, but only
// those of its own chunk, after the next chunk's sums have read the two
// before that chunk: a chunk's sums are done before the rest of the
// recursion of the chunk before it.
DQX_TARGET_AVX2 void RunAvx2(SteadyBiquad &s, const int32_t *in, int32_t *out, int count) {
    const __m256i round = _mm256_set1_epi64x(q24::kRound);
    const __m256i c0 = _mm256_set1_epi32(static_cast<int32_t>(s.b0));
    const __m256i c1 = _mm256_set1_epi32(static_cast<int32_t>(s.b1));
    const __m256i c2 = _mm256_set1_epi32(static_cast<int32_t>(s.b2));
    const int64_t b0 = s.b0, b1 = s.b1, b2 = s.b2, negA2 = s.negA2;
    const uint64_t negA1Scaled = s.negA1Scaled;
    // The inputs the section holds afterwards, read before any output lands.
    const int64_t lastX1 = count >= 1 ? in[count - 1] : s.x1;
    const int64_t lastX2 = count >= 2 ? in[count - 2] : count == 1 ? s.x1 : s.x2;
    alignas(32) uint32_t ff[2][kChunk];
    // The first chunk's sums: two with the held inputs, the rest from `in`.
    const int first = count < kChunk ? count : kChunk;
    {
        const int head = first < 2 ? first : 2;
        const int64_t taps[4] = {s.x2, s.x1, head > 0 ? in[0] : 0, head > 1 ? in[1] : 0};
        for (int i = 0; i < head; ++i)
            ff[0][i] = static_cast<uint32_t>(SteadyBiquad::Mul(b0, taps[i + 2])) +
                       static_cast<uint32_t>(SteadyBiquad::Mul(b1, taps[i + 1])) +
                       static_cast<uint32_t>(SteadyBiquad::Mul(b2, taps[i]));
        int i = head;
        for (; i + 8 <= first; i += 8) DQX_SB_FEED_FORWARD(in, i, ff[0]);
        FeedForwardPortable(b0, b1, b2, in, i, first, ff[0]);
    }
    int64_t a1 = s.y1, a2 = s.y2;
    int cur = 0;
    for (int at = 0; at < count;) {
        const int n = count - at < kChunk ? count - at : kChunk;
        const int next = at + n;
        const int nextN = count - next < kChunk ? count - next : kChunk;
        const int32_t *const nextIn = in + next;
        uint32_t *const nextFf = ff[cur ^ 1];
        const uint32_t *const curFf = ff[cur];
        int32_t *const o = out + at;
        const int both = (n < nextN ? n : nextN) & ~7;
        int i = 0;
        for (; i < both; i += 8) {
            DQX_SB_FEED_FORWARD(nextIn, i, nextFf);
            for (int j = i; j < i + 8; ++j) DQX_SB_STEP(curFf[j], o[j]);
        }
        int k = i;
        for (; k + 8 <= nextN; k += 8) DQX_SB_FEED_FORWARD(nextIn, k, nextFf);
        if (nextN > 0) FeedForwardPortable(b0, b1, b2, nextIn, k, nextN, nextFf);
        for (; i < n; ++i) DQX_SB_STEP(curFf[i], o[i]);
        at = next;
        cur ^= 1;
    }
    s.y1 = a1;
    s.y2 = a2;
    s.x1 = lastX1;
    s.x2 = lastX2;
}

#undef DQX_SB_KEEP_APART
#undef DQX_SB_STEP
#undef DQX_SB_TERM
#undef DQX_SB_FEED_FORWARD
#undef DQX_SB_THREE_TAPS
#endif

}  // namespace

void SteadyBiquad::Run(const int32_t *in, int32_t *out, int count) {
#if DQX_X86
    // The AVX2 pipeline keeps the headphone chain 8.8 times as fast as its
    // sox equivalent, 8.1 with the baseline lanes (bench/compare, round by
    // round). Its stereo twins, which formed the pairs' sums inside the same
    // loop, went: the chain was 8.7 times as fast with them, 8.6 without.
    if (dqx::cpu::Has(dqx::cpu::Level::Avx2)) return RunAvx2(*this, in, out, count);
#endif
    // On NEON coefficients that are gains take one rounding multiply a
    // product (and the half sums theirs): the bass alone 154 -> 150
    // instructions per stereo frame on aarch64, 191 -> 187 on armv7.
    using q24::lanes::IsGain;
    const bool gains = kGainsPay && IsGain(static_cast<int32_t>(b0)) && IsGain(static_cast<int32_t>(b1)) &&
                       IsGain(static_cast<int32_t>(b2));
    // The chunk's inputs behind the two held ones, so every tap reads from one array.
    int32_t x[kChunk + 2];
    uint32_t ff[kChunk];
    for (int at = 0; at < count; at += kChunk) {
        const int n = count - at < kChunk ? count - at : kChunk;
        x[0] = static_cast<int32_t>(x2);
        x[1] = static_cast<int32_t>(x1);
        for (int i = 0; i < n; ++i) x[i + 2] = in[at + i];
        int done = 0;
        if (Lanes()) {
            const int32_t c0 = static_cast<int32_t>(b0), c1 = static_cast<int32_t>(b1), c2 = static_cast<int32_t>(b2);
            done = gains ? steady::FeedForward<q24::lanes::Baseline, kGainsPay>(c0, c1, c2, x + 2, n, ff)
                         : steady::FeedForward<q24::lanes::Baseline, false>(c0, c1, c2, x + 2, n, ff);
        }
        FeedForwardPortable(b0, b1, b2, x + 2, done, n, ff);
        const auto step = [this](uint32_t sum, int64_t last, int64_t before) {
            const uint32_t rest = sum + static_cast<uint32_t>(Mul(negA2, before));
            uint64_t above = (static_cast<uint64_t>(rest) << 32) + (uint64_t{1} << 31);
#if defined(__GNUC__)
            __asm__("" : "+r"(above));
#endif
            return static_cast<int64_t>(negA1Scaled * static_cast<uint64_t>(last) + above) >> 32;
        };
        int64_t a1 = y1, a2 = y2;
        int32_t *const o = out + at;
        // Two outputs a round, the last two named afresh rather than moved:
        // 15 -> 11 instructions an output on aarch64 (42 -> 33 per stereo
        // frame in the headphone chain); armv7 unchanged.
        int i = 0;
        for (; i + 2 <= n; i += 2) {
            const int64_t first = step(ff[i], a1, a2);
            const int64_t second = step(ff[i + 1], first, a1);
            o[i] = static_cast<int32_t>(first);
            o[i + 1] = static_cast<int32_t>(second);
            a2 = first;
            a1 = second;
        }
        if (i < n) {
            const int64_t last = step(ff[i], a1, a2);
            o[i] = static_cast<int32_t>(last);
            a2 = a1;
            a1 = last;
        }
        y1 = a1;
        y2 = a2;
        x1 = x[n + 1];
        x2 = x[n];
    }
}

void SteadyBiquad::AddToPairs(int32_t *frames, int count) {
    int32_t sum[kChunk];
    for (int at = 0; at < count; at += kChunk) {
        const int n = count - at < kChunk ? count - at : kChunk;
        int32_t *frame = frames + 2 * static_cast<size_t>(at);
        const bool lanes = Lanes();
        int i = lanes ? steady::PairSums<q24::lanes::Baseline, false>(frame, n, sum) : 0;
        for (; i < n; ++i) sum[i] = q24::Add(frame[2 * i], frame[2 * i + 1]);
        Run(sum, sum, n);
        for (i = lanes ? steady::AddToBoth<q24::lanes::Baseline>(frame, sum, n) : 0; i < n; ++i) {
            frame[2 * i] = q24::Add(frame[2 * i], sum[i]);
            frame[2 * i + 1] = q24::Add(frame[2 * i + 1], sum[i]);
        }
    }
}

void SteadyBiquad::RunHalfSums(const int32_t *frames, int32_t *out, int count) {
    int i = Lanes() ? steady::PairSums<q24::lanes::Baseline, true>(frames, count, out) : 0;
    for (; i < count; ++i) out[i] = q24::Mul(q24::Add(frames[2 * i], frames[2 * i + 1]), q24::kHalf);
    Run(out, out, count);
}
