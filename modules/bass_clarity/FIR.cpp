#include "modules/bass_clarity/FIR.h"

#include <cstring>

#include "buffers/ExactQ24.h"
#include "buffers/FixedPoint.h"
#include "platform/Alloc.h"
#include "modules/bass_clarity/FIRLanes.h"
#include "platform/Cpu.h"

#if DQX_X86
#include <immintrin.h>
#endif

namespace {

// One output of the rule: each Q24 product rounded on its own, summed with wrap.
inline int32_t FilterOne(const int32_t *coefficients, const int32_t *x, int n) {
    int32_t y = 0;
    for (int k = 0; k < n; ++k) y = q24::Add(y, q24::Mul(coefficients[k], x[-k]));
    return y;
}

#if DQX_X86
// Stores eight outputs in order at the stride. At stride 2 each is spread to
// an even slot and the odd slots (the other channel) are masked off, so
// nothing past the last output is touched.
DQX_TARGET_AVX2 inline void StoreEight(int *samples, int j, int stride, __m256i y) {
    if (stride == 1) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(samples + j), y);
    } else if (stride == 2) {
        const __m256i even = _mm256_setr_epi32(-1, 0, -1, 0, -1, 0, -1, 0);
        int *at = samples + 2 * static_cast<ptrdiff_t>(j);
        _mm256_maskstore_epi32(at, even, _mm256_permutevar8x32_epi32(y, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3)));
        _mm256_maskstore_epi32(at + 8, even,
                               _mm256_permutevar8x32_epi32(y, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7)));
    } else {
        alignas(32) int32_t out[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(out), y);
        for (int i = 0; i < 8; ++i) samples[static_cast<ptrdiff_t>(j + i) * stride] = out[i];
    }
}

// The exact fused multiply-add form (buffers/ExactQ24.h), the products chained
// through the sum: each output's sum starts at 1.5 * 2^52 and each tap's
// multiply-add adds its rounded product (plus 4 c, from the bias) to it, an
// integer in [2^52, 2^53) throughout, so every rounding is the rule's. The
// sum's bit pattern less `offset` (that of 1.5 * 2^52 plus 4 times the sum of
// the coefficients) is then the wrapped sum of the products in its low 32
// bits. The lanes hold consecutive outputs; u is the biased history (u[0]
// for history[0]), x the biased input under output 0.

// Four 64-bit lanes of a and four of b as eight 32-bit outputs in order (low halves).
DQX_TARGET_AVX2 inline __m256i NarrowPair(__m256i a, __m256i b) {
    return _mm256_permutevar8x32_epi32(_mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xAA),
                                       _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}

// Rounding from the control register: run only when it rounds to nearest.
DQX_TARGET_AVX2 int FilterExactAvx2(const double *multipliers, const double *x, int n, int64_t offset, int count,
                                    int *samples, int stride) {
    const __m256d start = _mm256_set1_pd(q24::exact::kMagic);
    const __m256i offsets = _mm256_set1_epi64x(offset);
#define step(acc, at) acc = _mm256_fmadd_pd(_mm256_loadu_pd(at), c, acc)
#define out(a, b) \
    NarrowPair(_mm256_sub_epi64(_mm256_castpd_si256(a), offsets), _mm256_sub_epi64(_mm256_castpd_si256(b), offsets))
    int j = 0;
    for (; j + 16 <= count; j += 16) {
        __m256d a0 = start, a1 = start, a2 = start, a3 = start;
        const double *p = x + j;
        for (int k = 0; k < n; ++k, --p) {
            const __m256d c = _mm256_set1_pd(multipliers[k]);
            step(a0, p);
            step(a1, p + 4);
            step(a2, p + 8);
            step(a3, p + 12);
        }
        StoreEight(samples, j, stride, out(a0, a1));
        StoreEight(samples, j + 8, stride, out(a2, a3));
    }
    for (; j + 8 <= count; j += 8) {
        __m256d a0 = start, a1 = start;
        const double *p = x + j;
        for (int k = 0; k < n; ++k, --p) {
            const __m256d c = _mm256_set1_pd(multipliers[k]);
            step(a0, p);
            step(a1, p + 4);
        }
        StoreEight(samples, j, stride, out(a0, a1));
    }
#undef step
#undef out
    return j;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define DQX_FMA_512(a, b, c) _mm512_fmadd_round_pd(a, b, c, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)

// The taps k = first, first + 8, ... below n, for kVectors * 8 outputs from
// output j. Their inputs start kShift = (k - n + 1) mod 8 places before a
// vector boundary of u, the same for all of them, and each next tap's inputs
// start one vector earlier: so each tap loads one new vector of u and shifts
// one new window vector out of it and the one above (unaligned loads, which
// would straddle cache lines, would bound the loop), and the window slides
// down by one vector. kCount > 0 fixes the number of taps, so that the loop
// unrolls and the window slides by renaming alone.
template <int kShift, int kCount, int kVectors>
DQX_TARGET_AVX512 __attribute__((always_inline)) inline void TapsOnShift(const double *u, const double *multipliers,
                                                                        int first, int n, int j,
                                                                        __m512d (&acc)[kVectors]) {
    const int count = kCount > 0 ? kCount : (n - first + 7) / 8;
    if (count <= 0) return;
    // Tap `first` reads u from element b = n - 1 - first + j = 8 d - kShift.
    const int d = (n - 1 - first + j + kShift) / 8;
    const double *at = u + 8 * static_cast<ptrdiff_t>(d);
#define window(hi, lo) \
    (kShift == 0 ? (hi) \
                 : _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(hi), _mm512_castpd_si512(lo), 8 - kShift)))
    __m512d lo = kShift == 0 ? _mm512_setzero_pd() : _mm512_load_pd(at - 8);
    __m512d w[kVectors];
    {
        __m512d below = lo;
#pragma GCC unroll 8
        for (int v = 0; v < kVectors; ++v) {
            const __m512d here = _mm512_load_pd(at + 8 * v);
            w[v] = window(here, below);
            below = here;
        }
    }
#pragma GCC unroll 8
    for (int m = 0; m < count; ++m) {
        const __m512d c = _mm512_set1_pd(multipliers[first + 8 * m]);
#pragma GCC unroll 8
        for (int v = 0; v < kVectors; ++v) acc[v] = DQX_FMA_512(w[v], c, acc[v]);
        if (m + 1 == count) break;
        at -= 8;
        const __m512d hi = lo;
        lo = kShift == 0 ? _mm512_setzero_pd() : _mm512_load_pd(at - 8);
#pragma GCC unroll 8
        for (int v = kVectors - 1; v > 0; --v) w[v] = w[v - 1];
        w[0] = kShift == 0 ? _mm512_load_pd(at) : window(hi, lo);
    }
#undef window
}

// Runs of kVectors * 8 outputs over all the taps; kTaps > 0 fixes their number.
template <int kTaps, int kVectors>
DQX_TARGET_AVX512 int RunsOf(const double *multipliers, const double *u, int n, int from, __m512i offsets, int count,
                             int *samples, int stride) {
    if (kTaps > 0) n = kTaps;
#define count_on(t) (kTaps > 0 ? (kTaps - (((t) + kTaps - 1) & 7) + 7) / 8 : 0)
#define taps_on(t) TapsOnShift<t, count_on(t), kVectors>(u, multipliers, ((t) + n - 1) & 7, n, j, acc)
    int j = from;
    for (; j + 8 * kVectors <= count; j += 8 * kVectors) {
        __m512d acc[kVectors];
#pragma GCC unroll 8
        for (int v = 0; v < kVectors; ++v) acc[v] = _mm512_set1_pd(q24::exact::kMagic);
        // Shift t holds the taps k = t + n - 1 (mod 8).
        taps_on(0);
        taps_on(1);
        taps_on(2);
        taps_on(3);
        taps_on(4);
        taps_on(5);
        taps_on(6);
        taps_on(7);
#pragma GCC unroll 8
        for (int v = 0; v < kVectors; ++v)
            StoreEight(samples, j + 8 * v, stride,
                       _mm512_cvtepi64_epi32(_mm512_sub_epi64(_mm512_castpd_si512(acc[v]), offsets)));
    }
#undef count_on
#undef taps_on
    return j;
}

// The rounding named in each instruction: the control register does not matter.
DQX_TARGET_AVX512 int FilterExactAvx512(const double *multipliers, const double *u, int n, int64_t offset,
                                        int count, int *samples, int stride) {
    const __m512i offsets = _mm512_set1_epi64(offset);
    // Eight sums at once, each multiply-add's latency hidden behind the
    // others'. The bass-cut filter's length spelt out; any other runs the
    // same steps in loops.
    int j = n == 63 ? RunsOf<63, 8>(multipliers, u, n, 0, offsets, count, samples, stride)
                    : RunsOf<0, 8>(multipliers, u, n, 0, offsets, count, samples, stride);
    j = n == 63 ? RunsOf<63, 2>(multipliers, u, n, j, offsets, count, samples, stride)
                : RunsOf<0, 2>(multipliers, u, n, j, offsets, count, samples, stride);
    const double *x = u + (n - 1);
    for (; j + 8 <= count; j += 8) {
        __m512d a0 = _mm512_set1_pd(q24::exact::kMagic);
        const double *p = x + j;
        for (int k = 0; k < n; ++k, --p) a0 = DQX_FMA_512(_mm512_loadu_pd(p), _mm512_set1_pd(multipliers[k]), a0);
        StoreEight(samples, j, stride, _mm512_cvtepi64_epi32(_mm512_sub_epi64(_mm512_castpd_si512(a0), offsets)));
    }
    return j;
}
#undef DQX_FMA_512
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The history's first `vectors` * 8 inputs as biased doubles; true if the
// first `length` of them fit the exact form's range (the rest are never read
// as inputs).
DQX_TARGET_AVX2 bool BiasOperands(const int32_t *history, int length, size_t vectors, double *operands) {
    const __m256i low = _mm256_set1_epi32(-q24::exact::kSampleLimit);
    const __m256i high = _mm256_set1_epi32(q24::exact::kSampleLimit - 1);
    const __m256d bias = _mm256_set1_pd(q24::exact::kBias);
    __m256i outside = _mm256_setzero_si256();
    for (size_t i = 0; i < vectors * 8; i += 8) {
        const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i *>(history + i));
        const int left = length - static_cast<int>(i);
        // Only the first `left` words count.
        const __m256i counted = _mm256_cmpgt_epi32(_mm256_set1_epi32(left), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        outside = _mm256_or_si256(
            outside, _mm256_and_si256(counted, _mm256_or_si256(_mm256_cmpgt_epi32(low, v), _mm256_cmpgt_epi32(v, high))));
        _mm256_store_pd(operands + i, _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), bias));
        _mm256_store_pd(operands + i + 4, _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)), bias));
    }
    return _mm256_testz_si256(outside, outside);
}
#endif

}  // namespace

FIR::FIR()
    : history(nullptr),
      coefficients(nullptr),
      blockInput(nullptr),
      operands(nullptr),
      multipliers(nullptr),
      gains(nullptr),
      historySize(0),
      offsetSum(0),
      coefficientsFit(false),
      coefficientsAreGains(false),
      taps(0),
      blockLength(0),
      ready(false) {}

FIR::~FIR() {
    dqx::PageFree(history);
    dqx::PageFree(coefficients);
    dqx::PageFree(blockInput);
    dqx::PageFree(operands);
    dqx::PageFree(multipliers);
    dqx::PageFree(gains);
}

int FIR::LoadCoefficients(const int *values, int tapCount, int length) {
    if (tapCount < 1 || length < 1 || values == nullptr) return 0;
    // The exact form reads whole vectors of eight, up to input taps + length + 5
    // of the history, which must fit an int32 index.
    const int64_t vectors = (static_cast<int64_t>(tapCount) + length + 6 + 7) / 8;
    if (vectors * 8 > INT32_MAX) return 0;
    ready = false;
    dqx::PageFree(history);
    dqx::PageFree(coefficients);
    dqx::PageFree(blockInput);
    dqx::PageFree(operands);
    dqx::PageFree(multipliers);
    dqx::PageFree(gains);
    historySize = static_cast<int32_t>(vectors * 8);
    history = dqx::AllocSamples<int32_t>(static_cast<size_t>(historySize));
    coefficients = dqx::AllocSamples<int32_t>(static_cast<size_t>(tapCount));
    blockInput = dqx::AllocSamples<int32_t>(static_cast<size_t>(length));
    operands = dqx::AllocSamples<double>(static_cast<size_t>(historySize));
    multipliers = dqx::AllocSamples<double>(static_cast<size_t>(tapCount));
    gains = dqx::AllocSamples<int32_t>(static_cast<size_t>(tapCount));
    if (history == nullptr || coefficients == nullptr || blockInput == nullptr || operands == nullptr ||
        multipliers == nullptr || gains == nullptr)
        return 0;
    taps = tapCount;
    blockLength = length;
    memcpy(coefficients, values, static_cast<size_t>(tapCount) * sizeof(int32_t));
    // The chained sums stay below 2^51 from their start for up to 2^21 taps
    // (each adds at most 2^29 in magnitude).
    coefficientsFit = tapCount <= (1 << 21);
    uint64_t offsets = static_cast<uint64_t>(q24::exact::kMagicBits);
    for (int k = 0; k < tapCount; ++k) {
        coefficientsFit = coefficientsFit && q24::exact::CoefficientFits(values[k]);
        multipliers[k] = q24::exact::Coefficient(values[k]);
        offsets += static_cast<uint64_t>(q24::exact::BiasShare(values[k]));
    }
    offsetSum = static_cast<int64_t>(offsets);
    coefficientsAreGains = true;
    for (int k = 0; k < tapCount; ++k) {
        using L = q24::lanes::Baseline;
        int32_t gain[L::kLanes];
        L::Store(gain, L::Gain(L::Splat(values[k])));
        gains[k] = gain[0];
        coefficientsAreGains = coefficientsAreGains && q24::lanes::IsGain(values[k]);
    }
    Reset();
    ready = true;
    return 1;
}

void FIR::Reset() {
    if (history != nullptr) memset(history, 0, static_cast<size_t>(historySize) * sizeof(int32_t));
}

void FIR::FilterSamplesInterleaved(int *samples, int count, int stride) {
    if (!ready || samples == nullptr || count < 0) return;
    if (count > blockLength) count = blockLength;  // never past the block input
    const int n = taps, b = blockLength;
    // Whole registers at the baseline level (the vector forms below are
    // measured with it).
    const bool lanes = q24::lanes::Baseline::kLanes > 1 && dqx::cpu::Has(dqx::cpu::Level::Baseline);
    int i = 0;
    if (stride == 2 && lanes) i = fir::GatherPairs<q24::lanes::Baseline>(samples, count, blockInput);
    for (; i < count; ++i) blockInput[i] = samples[static_cast<ptrdiff_t>(i) * stride];
    for (; i < b; ++i) blockInput[i] = 0;
    memcpy(history + (n - 1), blockInput, static_cast<size_t>(b) * sizeof(int32_t));

    // Outputs past count are never written, so they are not computed.
    const int32_t *x = history + (n - 1);
    int j = 0;
#if DQX_X86
    // The exact forms, for blocks whose inputs lie within four times full
    // scale: the bass-cut filter's block (1008 stereo frames) takes 6.9 ns
    // per frame with AVX2 and 3.1 with AVX-512 against 41 with SSE2 lanes.
    // On the whole headphone chain against its sox equivalent: 8.7 times as
    // fast with AVX-512, 7.8 with the AVX2 form in its place; at the AVX2
    // level 7.0, and 5.2 without that form (bench/compare, round by round).
    // Every one writes at least 8 outputs, so j > 0 below means one ran.
    const bool avx512 = dqx::cpu::Has(dqx::cpu::Level::Avx512);
    if (count >= 8 && coefficientsFit && (avx512 || (dqx::cpu::Has(dqx::cpu::Level::Avx2) && q24::exact::RoundsToNearest())) &&
        BiasOperands(history, n - 1 + count, static_cast<size_t>(n + count + 6 + 7) / 8, operands)) {
        j = avx512 ? FilterExactAvx512(multipliers, operands, n, offsetSum, count, samples, stride)
                   : FilterExactAvx2(multipliers, operands + (n - 1), n, offsetSum, count, samples, stride);
    }
#endif
    // The lanes, where no exact form ran: the bass module per stereo frame,
    // the bass-cut filter most of it (instructions, less the idle path):
    // armv7 1401 plain, 296 on NEON lanes, 168 with its coefficients as gains
    // (one rounding multiply per product); aarch64 977 plain, 281 on lanes,
    // 133 with gains. On x86 without AVX2 the SSE2 lanes take the bass-cut
    // filter's block in 41 ns per stereo frame against 61 plain.
    if (lanes) {
        using L = q24::lanes::Baseline;
        if (coefficientsAreGains) j = fir::FilterLanes<L, true>(gains, x, n, j, count, samples, stride);
        j = fir::FilterLanes<L, false>(coefficients, x, n, j, count, samples, stride);
    }
    for (; j < count; ++j) samples[static_cast<ptrdiff_t>(j) * stride] = FilterOne(coefficients, x + j, n);

    // The last taps - 1 inputs are the end of the history; taking them from
    // there also works for a block shorter than the filter.
    if (n > 1) memmove(history, history + b, static_cast<size_t>(n - 1) * sizeof(int32_t));
}
