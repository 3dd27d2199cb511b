#include "modules/eq_gain/IIRFilter.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include "buffers/ExactQ24.h"
#include "buffers/FixedPoint.h"
#include "platform/Alloc.h"
#include "modules/eq_gain/EqualizerForms.h"
#include "platform/Cpu.h"

#if DQX_X86
// GCC 12's AVX-512 headers initialise their undefined vectors from themselves,
// which its uninitialised-use check reports once the intrinsics are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace {

constexpr double kTwoPi = 6.283185307179586;

using namespace tuning::equalizer;

// Centre table and band width in octaves for a band count, or null.
const double *BandTable(int bands, double *width) {
    switch (bands) {
        case 10: *width = kOctaveWidth10; return kCentres10;
        case 15: *width = kOctaveWidth15; return kCentres15;
        case 25: *width = kOctaveWidth25; return kCentres25;
        case 31: *width = kOctaveWidth25; return kCentres31;
        default: return nullptr;
    }
}

bool SupportedBandCount(int bands) { return bands == 10 || bands == 15 || bands == 25 || bands == 31; }

}  // namespace

MinPhaseIIRCoeffs::MinPhaseIIRCoeffs() : bandCoeffs(nullptr), sampleRate(44100), bandCount(0) {}

MinPhaseIIRCoeffs::~MinPhaseIIRCoeffs() { dqx::DeleteArray(bandCoeffs); }

void MinPhaseIIRCoeffs::Find_F1_F2(double centre, double widthOctaves, double *f1, double *f2) {
    const double r = pow(2.0, widthOctaves * 0.5);
    *f1 = centre / r;
    *f2 = centre * r;
}

int MinPhaseIIRCoeffs::SolveRoot(double a, double b, double c, double *root) {
    const double k = (c - b * b / (4.0 * a)) / a;
    if (k > 0.0) return -1;
    const double h = b / (2.0 * a);
    const double d = sqrt(-k);
    const double r1 = -h - d;
    const double r2 = -h + d;
    *root = r1 < r2 ? r1 : r2;
    return 0;
}

int MinPhaseIIRCoeffs::UpdateCoeffs(int bands, int rate) {
    double width = 0.0;
    const double *centres = BandTable(bands, &width);
    if (centres == nullptr || rate < kLowestRate) return 0;
    sampleRate = rate;
    bandCount = bands;
    dqx::DeleteArray(bandCoeffs);
    bandCoeffs = dqx::NewArray<Band>(static_cast<size_t>(bands));
    if (bandCoeffs == nullptr) return 0;
    memset(bandCoeffs, 0, sizeof(Band) * static_cast<size_t>(bands));

    const double h = kEdgeGain;
    const double h2 = kEdgeGain2;
    const double q8 = kEdgeGainEighth;
    const double q4 = kEdgeGainQuarter;
    for (int i = 0; i < bands; ++i) {
        const double fc = centres[i];
        double f1 = 0.0, f2 = 0.0;
        Find_F1_F2(fc, width, &f1, &f2);
        const double c0 = cos(kTwoPi * fc / rate);
        const double c1 = cos(kTwoPi * f1 / rate);
        const double s1 = sin(kTwoPi * f1 / rate);
        const double a = h * c0 * c0 - h2 * c1 * c0 + h - s1 * s1;
        const double b = h * c0 * c0 + h2 * c1 * c1 - h2 * c1 * c0 - h + s1 * s1;
        const double c = q8 * c0 * c0 - q4 * c1 * c0 + q8 - 0.25 * s1 * s1;
        double beta = 0.0;
        if (SolveRoot(a, b, c, &beta) != 0) continue;
        bandCoeffs[i].beta2 = q24::FromDouble(2.0 * beta);
        bandCoeffs[i].alpha2 = q24::FromDouble(((0.5 - beta) * 0.5) * 2.0);
        bandCoeffs[i].gamma2 = q24::FromDouble(((beta + 0.5) * c0) * 2.0);
    }
    return 1;
}

IIRFilter::IIRFilter(int bands) : bandCount(0), sampleRate(44100), channelCount(2), isEnabled(false) {
    if (SupportedBandCount(bands)) {
        bandCount = bands;
        designer.UpdateCoeffs(bands, 44100);
    }
    for (dqx::q24 &g : bandGain) g = kUnityBandGain;
    Reset();
}

void IIRFilter::SetBandLevel(int band, float levelDb) {
    if (band < 0 || band >= kMaxBands) return;
    const double gain = pow(10.0, static_cast<double>(levelDb) / 20.0);
    bandGain[band] = q24::FromDouble(gain * kBandWeight);
}

int IIRFilter::SetEnable(bool on) {
    if (!isEnabled && on) Reset();
    const bool changed = isEnabled != on;
    isEnabled = on;
    return changed ? 1 : 0;
}

void IIRFilter::SetSamplingRate(int rate) {
    if (rate == sampleRate) return;
    sampleRate = rate;
    if (bandCount != 0) designer.UpdateCoeffs(bandCount, rate);
    Reset();
}

void IIRFilter::SetChannels(int count) {
    if (count == channelCount) return;
    channelCount = count;
    Reset();
}

void IIRFilter::Reset() {
    memset(history, 0, sizeof(history));
    posCurrent = 2;
    posPrev = 1;
    posPrev2 = 0;
}

namespace dqx::equalizer_chunks {
std::atomic<uint64_t> exact{0}, redone{0};
}

namespace {

using eqforms::kChunkFrames;
using eqforms::kLaneSlots;
using eqforms::Lanes;

#if DQX_X86

// Stores the lane sums of one frame (the low 32 bits of each 64-bit lane
// count; lanes alternate channels in stereo) as the frame's samples.
DQX_TARGET_AVX2 inline void StoreFrame(__m128i pairs, int channels, int32_t *frame) {
    if (channels == 2) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(frame), _mm_shuffle_epi32(pairs, 0x08));
    } else {
        frame[0] = _mm_cvtsi128_si32(_mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 0x0e)));
    }
}

// The input of one frame in the low half of every lane of its channel.
DQX_TARGET_AVX2 inline __m256i FrameInput256(const int32_t *frame, int channels) {
    if (channels == 2) {
        int64_t pair;
        memcpy(&pair, frame, sizeof pair);
        return _mm256_shuffle_epi32(_mm256_set1_epi64x(pair), 0x50);
    }
    return _mm256_set1_epi32(frame[0]);
}

// (GCC 12 takes the undefined source operand inside the 512-bit intrinsics for
// an uninitialised value wherever they are inlined, as in the loops below.)
#pragma GCC diagnostic push
#if !defined(__clang__)  // a GCC-only warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

DQX_TARGET_AVX512 inline __m512i FrameInput512(const int32_t *frame, int channels) {
    if (channels == 2) {
        int64_t pair;
        memcpy(&pair, frame, sizeof pair);
        return _mm512_shuffle_epi32(_mm512_set1_epi64(pair), _MM_PERM_BBAA);
    }
    return _mm512_set1_epi32(frame[0]);
}

// AVX-512: G vectors of 8 lanes from vector v0 on, over `count` frames. The
// 64x32 products keeping the low 64 bits are vpmullq on the sign-extended
// coefficients. With First the frame sums start in `acc`, else they add to
// it; with Last they are completed and stored in place of the input.
template <int G, int Channels, bool First, bool Last>
DQX_TARGET_AVX512 void RunLanes512(Lanes &s, int v0, int32_t *frames, __m512i *acc, int count) {
    const __m512i round = _mm512_set1_epi64(q24::kRound);
    __m512i alpha[G], gamma[G], beta[G], gain[G], p1[G], p2[G], y1[G], y2[G], y3[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        const int o = (v0 + g) * 8;
        alpha[g] = _mm512_load_si512(s.alpha + o);
        gamma[g] = _mm512_load_si512(s.gamma + o);
        beta[g] = _mm512_load_si512(s.beta + o);
        gain[g] = _mm512_load_si512(s.gain + o);
        p1[g] = _mm512_load_si512(s.p1 + o);
        p2[g] = _mm512_load_si512(s.p2 + o);
        y1[g] = _mm512_load_si512(s.y1 + o);
        y2[g] = _mm512_load_si512(s.y2 + o);
        y3[g] = _mm512_load_si512(s.y3 + o);
    }
    for (int n = 0; n < count; ++n) {
        int32_t *frame = frames + static_cast<ptrdiff_t>(n) * Channels;
        const __m512i x = FrameInput512(frame, Channels);
        __m512i sum = First ? _mm512_setzero_si512() : _mm512_load_si512(acc + n);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const __m512i p = _mm512_mul_epi32(x, alpha[g]);
            const __m512i a = _mm512_srai_epi64(_mm512_add_epi64(_mm512_sub_epi64(p, p2[g]), round), 24);
            const __m512i c = _mm512_srai_epi64(_mm512_add_epi64(_mm512_mullo_epi64(y2[g], beta[g]), round), 24);
            const __m512i b = _mm512_srai_epi64(_mm512_add_epi64(_mm512_mullo_epi64(y1[g], gamma[g]), round), 24);
            const __m512i y = _mm512_add_epi64(_mm512_sub_epi64(a, c), b);
            // Only the low 32 bits of each band's share are kept: a logical shift serves.
            sum = _mm512_add_epi64(sum, _mm512_srli_epi64(_mm512_add_epi64(_mm512_mullo_epi64(y, gain[g]), round), 24));
            p2[g] = p1[g];
            p1[g] = p;
            y3[g] = y2[g];
            y2[g] = y1[g];
            y1[g] = y;
        }
        if (Last) {
            const __m256i quads = _mm256_add_epi32(_mm512_castsi512_si256(sum), _mm512_extracti64x4_epi64(sum, 1));
            StoreFrame(_mm_add_epi32(_mm256_castsi256_si128(quads), _mm256_extracti128_si256(quads, 1)), Channels,
                       frame);
        } else {
            _mm512_store_si512(acc + n, sum);
        }
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        const int o = (v0 + g) * 8;
        _mm512_store_si512(s.p1 + o, p1[g]);
        _mm512_store_si512(s.p2 + o, p2[g]);
        _mm512_store_si512(s.y1 + o, y1[g]);
        _mm512_store_si512(s.y2 + o, y2[g]);
        _mm512_store_si512(s.y3 + o, y3[g]);
    }
}
#pragma GCC diagnostic pop

// The exact form (buffers/ExactQ24.h): every rounded product as one fused
// multiply-add in doubles, for at most kExactLanes lanes in one pass. It holds
// y + 2^26 for the outputs y and x - x[n-2] + 2^26 for the input operand, so
// it is exact while all of these lie in [0, 2^27) and every coefficient
// fits; the kernel keeps the largest bit pattern of them as unsigned (a double
// in [0, 2^27) lies below that of 2^27, a negative one has its top bit set)
// and reports whether the chunk stayed in range. Beyond it the values are
// meaningless but finite (they grow at most about fivefold a frame), and the
// caller redoes the chunk through the integer form.
//
// The three products of a band output are chained: an addend s that is an
// integer in [2^52, 2^53) in place of 1.5 * 2^52 gives s plus the same rounded
// product (the spacing of doubles there is still 1), and the negated
// multiplier gives minus the rounded product (rounding to nearest is
// symmetric, and the tiny term keeps every value off a tie). So
//
//     fma(y[n-1] + 2^26, G, fma(y[n-2] + 2^26, -B, fma(u, A, 1.5 * 2^52)))
//         = 1.5 * 2^52 + 4 (alpha - beta + gamma) + y[n],
//
// and subtracting `offset` = 1.5 * 2^52 + 4 (alpha - beta + gamma) - 2^26
// (both integers in [2^52, 2^53): exact) leaves y[n] + 2^26; the recurrence
// runs through one fused multiply-add and one subtraction a frame. The gain
// products of a frame are chained the same way from 1.5 * 2^52, each adding
// 4 gain + Mul(y, gain) (below 2^29 a band, so the sum stays in [2^52, 2^53));
// the bit pattern of the result as an integer, less those of 1.5 * 2^52 and
// the 4 gain terms, is the band sum, and its low 32 bits are the output.
//
// In range no operand or result is subnormal (the smallest multiplier is
// 2^-51, every other value an integer or above 2^52), so flush-to-zero and
// denormals-are-zero change nothing. The state the integer form keeps (y1..y3,
// and the input products p1, p2 set by the caller) is left as it would leave
// it, so the forms can take turns chunk by chunk.
struct alignas(64) ExactLanes {
    double alpha[kLaneSlots], beta[kLaneSlots], gamma[kLaneSlots], gain[kLaneSlots];  // beta negated
    double offset[kLaneSlots];
    // Minus what the sum of a frame carries besides the band sum, in vectors of 4 lanes.
    int64_t sumStart[4];
};

constexpr int64_t kExactLimitBits = 0x41A0000000000000;  // the bit pattern of 2^27

// The multipliers and offsets of the first `lanes` lanes (zero coefficients past the bands).
void PrepareExact(const Lanes &s, int lanes, ExactLanes &e) {
    using namespace q24::exact;
    uint64_t start[4] = {};
    for (int l = 0; l < lanes; ++l) {
        const int32_t alpha = static_cast<int32_t>(s.alpha[l]), beta = static_cast<int32_t>(s.beta[l]),
                      gamma = static_cast<int32_t>(s.gamma[l]), gain = static_cast<int32_t>(s.gain[l]);
        e.alpha[l] = Coefficient(alpha);
        e.beta[l] = -Coefficient(beta);
        e.gamma[l] = Coefficient(gamma);
        e.gain[l] = Coefficient(gain);
        e.offset[l] = static_cast<double>(static_cast<int64_t>(kMagic) +
                                          BiasShare(static_cast<int64_t>(alpha) - beta + gamma) - static_cast<int64_t>(kBias));
        start[l % 4] -= static_cast<uint64_t>(BiasShare(gain));
    }
    for (int i = 0; i < 4; ++i) e.sumStart[i] = static_cast<int64_t>(start[i] - kMagicBits);
}

// The exact form in vectors of 4 lanes. AVX2 takes its rounding from the
// control register, so the form runs only while that rounds to nearest;
// without a 64-bit unsigned maximum, the range is kept on the high halves of
// the bit patterns (vpmaxud keeps the halves apart): a pattern is below that of
// 2^27 exactly when its high half is below 0x41A00000.

// The low halves of 4 outputs, and 4 whole outputs from doubles (both for values that fit).
DQX_TARGET_AVX2 __attribute__((always_inline)) inline __m128i Low32(const int64_t *y) {
    const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i *>(y));
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
}

DQX_TARGET_AVX2 __attribute__((always_inline)) inline void StoreOutputs256(int64_t *y, __m256d v) {
    _mm256_store_si256(reinterpret_cast<__m256i *>(y), _mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(v)));
}

DQX_TARGET_AVX2 __attribute__((always_inline)) inline __m256d ChannelValues256(const int32_t *frame, int channels) {
    if (channels == 2) {
        int64_t pair;
        memcpy(&pair, frame, sizeof pair);
        return _mm256_cvtepi32_pd(_mm_set1_epi64x(pair));
    }
    return _mm256_set1_pd(static_cast<double>(frame[0]));
}

// One frame n: x2 holds x[n-2] and takes x[n]; y1 holds y[n-1] + 2^26, y2
// y[n-2] + 2^26 and takes y[n] + 2^26.
template <int G, int Channels>
DQX_TARGET_AVX2 __attribute__((always_inline)) inline void ExactFrame256(
    int32_t *frame, __m256d &x2, const __m256d (&y1)[G], __m256d (&y2)[G], const ExactLanes &e, __m256i sumStart,
    __m256i &seen) {
    const __m256d magic = _mm256_set1_pd(q24::exact::kMagic), bias = _mm256_set1_pd(q24::exact::kBias);
    const __m256d x = ChannelValues256(frame, Channels);
    const __m256d u = _mm256_sub_pd(_mm256_add_pd(x, bias), x2);
    x2 = x;
    seen = _mm256_max_epu32(seen, _mm256_castpd_si256(u));
    __m256d sum = magic;
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        const int o = g * 4;
        const __m256d sa = _mm256_fmadd_pd(u, _mm256_load_pd(e.alpha + o), magic);
        const __m256d sc = _mm256_fmadd_pd(y2[g], _mm256_load_pd(e.beta + o), sa);
        const __m256d sb = _mm256_fmadd_pd(y1[g], _mm256_load_pd(e.gamma + o), sc);
        const __m256d y = _mm256_sub_pd(sb, _mm256_load_pd(e.offset + o));
        y2[g] = y;
        seen = _mm256_max_epu32(seen, _mm256_castpd_si256(y));
        sum = _mm256_fmadd_pd(y, _mm256_load_pd(e.gain + o), sum);
    }
    const __m256i bits = _mm256_add_epi64(_mm256_castpd_si256(sum), sumStart);
    StoreFrame(_mm_add_epi32(_mm256_castsi256_si128(bits), _mm256_extracti128_si256(bits, 1)), Channels, frame);
}

// One chunk in G vectors of 4 lanes: true, with the outputs in place of the
// inputs and y1..y3 updated, if every value stayed in range; false otherwise
// (the frames are then spoilt and the state untouched). `latest` and
// `beforeLatest` are x[-1] and x[-2], one a channel.
template <int G, int Channels>
DQX_TARGET_AVX2 bool RunExact256(Lanes &s, const ExactLanes &e, const int32_t *latest, const int32_t *beforeLatest,
                                 int32_t *frames, int count) {
    const __m256d bias = _mm256_set1_pd(q24::exact::kBias);
    __m256d y1[G], y2[G], y3[G];
    __m256i seen = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        const int o = g * 4;
        // The outputs fit (the caller checks), so the conversion through 32 bits is exact.
        y1[g] = _mm256_add_pd(_mm256_cvtepi32_pd(Low32(s.y1 + o)), bias);
        y2[g] = _mm256_add_pd(_mm256_cvtepi32_pd(Low32(s.y2 + o)), bias);
        y3[g] = y2[g];  // set again on the last frames (a chunk has one at least)
    }
    const __m256i sumStart = _mm256_load_si256(reinterpret_cast<const __m256i *>(e.sumStart));
    __m256d x1 = ChannelValues256(latest, Channels), x2 = ChannelValues256(beforeLatest, Channels);
    int n = 0;
    for (; n + 2 < count; n += 2) {
        ExactFrame256<G, Channels>(frames + static_cast<ptrdiff_t>(n) * Channels, x2, y1, y2, e, sumStart, seen);
        ExactFrame256<G, Channels>(frames + static_cast<ptrdiff_t>(n + 1) * Channels, x1, y2, y1, e, sumStart, seen);
    }
    for (; n < count; ++n) {
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) y3[g] = y2[g];
        ExactFrame256<G, Channels>(frames + static_cast<ptrdiff_t>(n) * Channels, x2, y1, y2, e, sumStart, seen);
        std::swap(x1, x2);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) std::swap(y1[g], y2[g]);
    }
    // The high halves (odd 32-bit lanes) against that of 2^27.
    const __m256i over = _mm256_cmpgt_epi32(_mm256_xor_si256(seen, _mm256_set1_epi32(INT32_MIN)),
                                            _mm256_set1_epi32(static_cast<int32_t>((kExactLimitBits >> 32) - 1) ^ INT32_MIN));
    if ((_mm256_movemask_ps(_mm256_castsi256_ps(over)) & 0xAA) != 0) return false;
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        const int o = g * 4;
        StoreOutputs256(s.y1 + o, _mm256_sub_pd(y1[g], bias));
        StoreOutputs256(s.y2 + o, _mm256_sub_pd(y2[g], bias));
        StoreOutputs256(s.y3 + o, _mm256_sub_pd(y3[g], bias));
    }
    return true;
}

// AVX2: G vectors of 4 lanes. Without a 64-bit multiply or arithmetic shift,
// for an output y and a coefficient c:
//  - y c mod 2^64 = lo c + (hi' c mod 2^32) 2^32, where lo is the low half of y
//    read as signed (what vpmuldq reads) and hi' = the high half of y + 2^31
//    (y = hi' 2^32 + lo exactly). vpmulld of y + 2^31 by c placed in the high
//    halves (zero in the low ones) gives the second term in place.
//  - For any 64-bit v, (v + 2^63) >>> 24 (logical) = (v >> 24) + 2^39. Each
//    rounded term then carries + 2^39 and y = A + B - C carries + 2^39 too: the
//    lanes hold yc = y + 2^39 (same low half as y) and yb = y + 2^31.
template <int G, int Channels, bool First, bool Last>
DQX_TARGET_AVX2 void RunLanes256(Lanes &s, int v0, int32_t *frames, __m256i *acc, int count) {
    constexpr int64_t kTop = static_cast<int64_t>(UINT64_C(1) << 63);
    const __m256i biasedRound = _mm256_set1_epi64x(kTop + q24::kRound);
    const __m256i round = _mm256_set1_epi64x(q24::kRound);
    const __m256i toHigh = _mm256_set1_epi64x((INT64_C(1) << 31) - (INT64_C(1) << 39));
    const __m256i bias = _mm256_set1_epi64x(INT64_C(1) << 39);
    __m256i alpha[G], gamma[G], gammaHi[G], beta[G], betaHi[G], gain[G], gainHi[G];
    __m256i p1[G], p2[G], yc1[G], yb1[G], yc2[G], yb2[G], yc3[G];
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
        const int o = (v0 + g) * 4;
        alpha[g] = _mm256_load_si256(reinterpret_cast<const __m256i *>(s.alpha + o));
        gamma[g] = _mm256_load_si256(reinterpret_cast<const __m256i *>(s.gamma + o));
        beta[g] = _mm256_load_si256(reinterpret_cast<const __m256i *>(s.beta + o));
        gain[g] = _mm256_load_si256(reinterpret_cast<const __m256i *>(s.gain + o));
        gammaHi[g] = _mm256_slli_epi64(gamma[g], 32);
        betaHi[g] = _mm256_slli_epi64(beta[g], 32);
        gainHi[g] = _mm256_slli_epi64(gain[g], 32);
        p1[g] = _mm256_load_si256(reinterpret_cast<const __m256i *>(s.p1 + o));
        p2[g] = _mm256_load_si256(reinterpret_cast<const __m256i *>(s.p2 + o));
        yc1[g] = _mm256_add_epi64(_mm256_load_si256(reinterpret_cast<const __m256i *>(s.y1 + o)), bias);
        yc2[g] = _mm256_add_epi64(_mm256_load_si256(reinterpret_cast<const __m256i *>(s.y2 + o)), bias);
        yc3[g] = _mm256_add_epi64(_mm256_load_si256(reinterpret_cast<const __m256i *>(s.y3 + o)), bias);
        yb1[g] = _mm256_add_epi64(yc1[g], toHigh);
        yb2[g] = _mm256_add_epi64(yc2[g], toHigh);
    }
    for (int n = 0; n < count; ++n) {
        int32_t *frame = frames + static_cast<ptrdiff_t>(n) * Channels;
        const __m256i x = FrameInput256(frame, Channels);
        __m256i sum = First ? _mm256_setzero_si256() : _mm256_load_si256(acc + n);
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            const __m256i p = _mm256_mul_epi32(x, alpha[g]);
            const __m256i a = _mm256_srli_epi64(_mm256_add_epi64(_mm256_sub_epi64(p, p2[g]), biasedRound), 24);
            const __m256i cp = _mm256_add_epi64(_mm256_mul_epi32(yc2[g], beta[g]), _mm256_mullo_epi32(yb2[g], betaHi[g]));
            const __m256i c = _mm256_srli_epi64(_mm256_add_epi64(cp, biasedRound), 24);
            const __m256i bp =
                _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epi32(yc1[g], gamma[g]), biasedRound),
                                 _mm256_mullo_epi32(yb1[g], gammaHi[g]));
            const __m256i yc = _mm256_add_epi64(_mm256_sub_epi64(a, c), _mm256_srli_epi64(bp, 24));
            const __m256i yb = _mm256_add_epi64(yc, toHigh);
            const __m256i op =
                _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epi32(yc, gain[g]), round), _mm256_mullo_epi32(yb, gainHi[g]));
            sum = _mm256_add_epi32(sum, _mm256_srli_epi64(op, 24));
            p2[g] = p1[g];
            p1[g] = p;
            yc3[g] = yc2[g];
            yc2[g] = yc1[g];
            yb2[g] = yb1[g];
            yc1[g] = yc;
            yb1[g] = yb;
        }
        if (Last) {
            StoreFrame(_mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1)), Channels, frame);
        } else {
            _mm256_store_si256(acc + n, sum);
        }
    }
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
        const int o = (v0 + g) * 4;
        _mm256_store_si256(reinterpret_cast<__m256i *>(s.p1 + o), p1[g]);
        _mm256_store_si256(reinterpret_cast<__m256i *>(s.p2 + o), p2[g]);
        _mm256_store_si256(reinterpret_cast<__m256i *>(s.y1 + o), _mm256_sub_epi64(yc1[g], bias));
        _mm256_store_si256(reinterpret_cast<__m256i *>(s.y2 + o), _mm256_sub_epi64(yc2[g], bias));
        _mm256_store_si256(reinterpret_cast<__m256i *>(s.y3 + o), _mm256_sub_epi64(yc3[g], bias));
    }
}

// One chunk through every lane, in groups of at most kMaxGroup vectors (the
// state of a group stays in registers); the groups before the last one leave
// their sums in `acc`.
template <int kMaxGroup, int Channels, template <int, int, bool, bool> class Kernel>
struct ChunkRunner {
    template <int G>
    static void Group(Lanes &s, int v0, bool first, bool last, int32_t *frames, void *acc, int count) {
        if (first && last) Kernel<G, Channels, true, true>::Run(s, v0, frames, acc, count);
        else if (first) Kernel<G, Channels, true, false>::Run(s, v0, frames, acc, count);
        else if (last) Kernel<G, Channels, false, true>::Run(s, v0, frames, acc, count);
        else Kernel<G, Channels, false, false>::Run(s, v0, frames, acc, count);
    }
    static void Run(Lanes &s, int vectors, int32_t *frames, void *acc, int count) {
        for (int v0 = 0; v0 < vectors; v0 += kMaxGroup) {
            const int g = vectors - v0 < kMaxGroup ? vectors - v0 : kMaxGroup;
            const bool first = v0 == 0, last = v0 + g == vectors;
            switch (g) {
                case 1: Group<1>(s, v0, first, last, frames, acc, count); break;
                case 2: if constexpr (kMaxGroup >= 2) Group<2>(s, v0, first, last, frames, acc, count); break;
                case 3: if constexpr (kMaxGroup >= 3) Group<3>(s, v0, first, last, frames, acc, count); break;
                case 4: if constexpr (kMaxGroup >= 4) Group<4>(s, v0, first, last, frames, acc, count); break;
                case 5: if constexpr (kMaxGroup >= 5) Group<5>(s, v0, first, last, frames, acc, count); break;
                default: break;
            }
        }
    }
};

template <int G, int Channels, bool First, bool Last>
struct Kernel512 {
    static void Run(Lanes &s, int v0, int32_t *frames, void *acc, int count) {
        RunLanes512<G, Channels, First, Last>(s, v0, frames, static_cast<__m512i *>(acc), count);
    }
};

template <int G, int Channels, bool First, bool Last>
struct Kernel256 {
    static void Run(Lanes &s, int v0, int32_t *frames, void *acc, int count) {
        RunLanes256<G, Channels, First, Last>(s, v0, frames, static_cast<__m256i *>(acc), count);
    }
};

constexpr int kMaxGroup512 = 4;
constexpr int kMaxGroup256 = 5;

// The frame sums of the groups before the last one: 8 64-bit lanes a frame at most.
struct alignas(64) ChunkSums {
    int64_t lane[kChunkFrames][8];
};

// The integer forms, for the chunks the exact form does not take: AVX-512's
// 64-bit multiply takes 10 bands in stereo to 3.8 ns per frame, 25 to 8.1 and
// 31 to 9.1, against 11.6, 28.8 and 37.2 with AVX2 and 22.3, 53.6 and 66.0
// plain (bench/equalizer_levels).
void RunChunkWide(bool avx512, Lanes &s, int lanes, int channels, int32_t *frames, ChunkSums &sums, int count) {
    void *acc = sums.lane;
    if (avx512) {
        const int vectors = (lanes + 7) / 8;
        if (channels == 2) ChunkRunner<kMaxGroup512, 2, Kernel512>::Run(s, vectors, frames, acc, count);
        else ChunkRunner<kMaxGroup512, 1, Kernel512>::Run(s, vectors, frames, acc, count);
    } else {
        const int vectors = (lanes + 3) / 4;
        if (channels == 2) ChunkRunner<kMaxGroup256, 2, Kernel256>::Run(s, vectors, frames, acc, count);
        else ChunkRunner<kMaxGroup256, 1, Kernel256>::Run(s, vectors, frames, acc, count);
    }
}

// The exact form, for at most kExactLanes lanes (and 10 bands at least).
constexpr int kExactLanes = 32;

template <int Channels>
bool RunChunkExact(Lanes &s, const ExactLanes &e, int lanes, const int32_t *latest, const int32_t *beforeLatest,
                   int32_t *frames, int count) {
    switch ((lanes + 3) / 4) {
        case 3: return RunExact256<3, Channels>(s, e, latest, beforeLatest, frames, count);
        case 4: return RunExact256<4, Channels>(s, e, latest, beforeLatest, frames, count);
        case 5: return RunExact256<5, Channels>(s, e, latest, beforeLatest, frames, count);
        case 6: return RunExact256<6, Channels>(s, e, latest, beforeLatest, frames, count);
        case 7: return RunExact256<7, Channels>(s, e, latest, beforeLatest, frames, count);
        case 8: return RunExact256<8, Channels>(s, e, latest, beforeLatest, frames, count);
        default: return false;
    }
}

// Whether the exact form can take a block: the AVX2 level, bands filling at
// most kExactLanes lanes, every coefficient fitting, the rings of all bands
// of a channel holding the same two latest inputs (as any block leaves them),
// and the control register rounding to nearest. Ten bands in stereo take
// 4.2 ns per frame this way against 11.6 through the integer AVX2 form
// (bench/equalizer_levels); at the AVX2 level it keeps the headphone chain
// 6.9 times as fast as its sox equivalent (5.9 without) and the speaker chain
// 9.1 (6.8; bench/compare, round by round). The AVX-512 level's integer form
// is quicker still (3.8 ns), so an AVX-512 twin of this form (3.3 ns) would
// only lift the headphone chain from 8.7 to 8.9 times sox: there is none.
bool UseExact(const IIRFilter &eq, dqx::cpu::Level level, const MinPhaseIIRCoeffs::Band *bands, int32_t active) {
    using q24::exact::CoefficientFits;
    if (level != dqx::cpu::Level::Avx2 || active <= 0 || active * eq.channelCount > kExactLanes) return false;
    for (int32_t j = 0; j < active; ++j) {
        if (!CoefficientFits(bands[j].alpha2) || !CoefficientFits(bands[j].beta2) ||
            !CoefficientFits(bands[j].gamma2) || !CoefficientFits(eq.bandGain[j]))
            return false;
        for (int32_t ch = 0; ch < eq.channelCount; ++ch) {
            const IIRFilter::History &mem = eq.history[j][ch], &first = eq.history[0][ch];
            if (mem.input[eq.posPrev] != first.input[eq.posPrev] || mem.input[eq.posPrev2] != first.input[eq.posPrev2])
                return false;
        }
    }
    return q24::exact::RoundsToNearest();
}

// Whether a chunk may start through the exact form: the two latest outputs
// of every lane and the two latest inputs in range (the kernel checks the rest).
bool ExactStateFits(const Lanes &s, int lanes, const int64_t (&latest)[2], const int64_t (&beforeLatest)[2]) {
    using q24::exact::SampleFits;
    for (int ch = 0; ch < 2; ++ch)
        if (!SampleFits(latest[ch]) || !SampleFits(beforeLatest[ch])) return false;
    for (int l = 0; l < lanes; ++l)
        if (!SampleFits(s.y1[l]) || !SampleFits(s.y2[l])) return false;
    return true;
}

#endif  // DQX_X86

// A block of one frame or more over the lanes, in chunks, through the form
// of `level`; the rings are written back as the per-sample rotation leaves
// them.
void ProcessLanes(IIRFilter &eq, dqx::cpu::Level level, const MinPhaseIIRCoeffs::Band *bands, int32_t active,
                  int32_t *frames, int frameCount) {
    (void)level;  // only x86 has levels above the baseline
    using History = IIRFilter::History;
    auto &history = eq.history;
    int32_t &posCurrent = eq.posCurrent, &posPrev = eq.posPrev, &posPrev2 = eq.posPrev2;
    const int32_t channels = eq.channelCount;
    // One lane pair or vector at least, so that no bands at all still give a zero sum.
    const int lanes = active > 0 ? active * channels : 1;
    Lanes s;
    memset(&s, 0, offsetof(Lanes, repeated));  // the coefficients and the state
    for (int32_t j = 0; j < active; ++j) {
        for (int32_t ch = 0; ch < channels; ++ch) {
            const History &mem = history[j][ch];
            const uint64_t alpha = static_cast<uint64_t>(static_cast<int64_t>(bands[j].alpha2));
            const int l = j * channels + ch;
            s.alpha[l] = bands[j].alpha2;
            s.gamma[l] = bands[j].gamma2;
            s.beta[l] = bands[j].beta2;
            s.gain[l] = eq.bandGain[j];
            s.p1[l] = static_cast<int64_t>(static_cast<uint64_t>(mem.input[posPrev]) * alpha);
            s.p2[l] = static_cast<int64_t>(static_cast<uint64_t>(mem.input[posPrev2]) * alpha);
            s.y1[l] = mem.output[posPrev];
            s.y2[l] = mem.output[posPrev2];
        }
    }
#if DQX_X86
    ChunkSums sums;
    // The exact form: the inputs x[-1] and x[-2] of the next chunk (channel 1 repeats channel 0 in mono), a
    // copy of the chunk to redo it from, and how many chunks it took.
    const bool exact = UseExact(eq, level, bands, active);
    ExactLanes e;
    int32_t saved[kChunkFrames * 2];
    int64_t latest[2] = {}, beforeLatest[2] = {};
    uint64_t exactChunks = 0, redoneChunks = 0;
    if (exact) {
        PrepareExact(s, kExactLanes, e);
        for (int ch = 0; ch < 2; ++ch) {
            latest[ch] = history[0][ch < channels ? ch : 0].input[posPrev];
            beforeLatest[ch] = history[0][ch < channels ? ch : 0].input[posPrev2];
        }
    }
#endif
    // The three latest inputs once the block is done, before the block is overwritten.
    int64_t lastInputs[3][2] = {};
    const int kept = frameCount < 3 ? frameCount : 3;
    for (int k = 0; k < kept; ++k)
        for (int32_t ch = 0; ch < channels; ++ch)
            lastInputs[k][ch] = frames[static_cast<ptrdiff_t>(frameCount - kept + k) * channels + ch];

    for (int start = 0; start < frameCount; start += kChunkFrames) {
        const int count = frameCount - start < kChunkFrames ? frameCount - start : kChunkFrames;
        int32_t *chunk = frames + static_cast<ptrdiff_t>(start) * channels;
#if DQX_X86
        if (exact) {
            int64_t nextLatest[2], nextBeforeLatest[2];
            for (int ch = 0; ch < 2; ++ch) {
                const int c = ch < channels ? ch : 0;
                nextLatest[ch] = chunk[static_cast<ptrdiff_t>(count - 1) * channels + c];
                nextBeforeLatest[ch] = count >= 2 ? chunk[static_cast<ptrdiff_t>(count - 2) * channels + c] : latest[ch];
            }
            bool done = false;
            if (ExactStateFits(s, lanes, latest, beforeLatest)) {
                const size_t bytes = static_cast<size_t>(count) * channels * sizeof(int32_t);
                memcpy(saved, chunk, bytes);
                const int32_t x1[2] = {static_cast<int32_t>(latest[0]), static_cast<int32_t>(latest[1])};
                const int32_t x2[2] = {static_cast<int32_t>(beforeLatest[0]), static_cast<int32_t>(beforeLatest[1])};
                done = channels == 2 ? RunChunkExact<2>(s, e, lanes, x1, x2, chunk, count)
                                     : RunChunkExact<1>(s, e, lanes, x1, x2, chunk, count);
                if (done) {
                    ++exactChunks;
                    // The input products as the integer form keeps them.
                    for (int l = 0; l < lanes; ++l) {
                        const uint64_t alpha = static_cast<uint64_t>(s.alpha[l]);
                        s.p1[l] = static_cast<int64_t>(alpha * static_cast<uint64_t>(nextLatest[l % channels]));
                        s.p2[l] = static_cast<int64_t>(alpha * static_cast<uint64_t>(nextBeforeLatest[l % channels]));
                    }
                } else {
                    ++redoneChunks;
                    memcpy(chunk, saved, bytes);
                }
            }
            if (!done) RunChunkWide(level == dqx::cpu::Level::Avx512, s, lanes, channels, chunk, sums, count);
            for (int ch = 0; ch < 2; ++ch) {
                latest[ch] = nextLatest[ch];
                beforeLatest[ch] = nextBeforeLatest[ch];
            }
            continue;
        }
        if (level != dqx::cpu::Level::Baseline) {
            RunChunkWide(level == dqx::cpu::Level::Avx512, s, lanes, channels, chunk, sums, count);
            continue;
        }
#endif
#if DQX_LANES_NEON
        // NEON passes of the same recurrence (two lane pairs a pass on armv7, six as quads on
        // aarch64, the saturation flag as guard): the equalizer alone takes 188 instructions a
        // stereo frame on armv7 and 150 on aarch64, against 1476 and 414 through the plain form
        // (DQX_SIMD=scalar) and 236 and 212 with one pair a pass and a guard tracking every kept
        // value (bench/compare/arm.sh; the headphone chain went from 927 to 880 and 710 to 648).
        if (dqx::cpu::Has(dqx::cpu::Level::Baseline)) {
            eqforms::RunChunkNeon(s, lanes, channels, chunk, count);
            continue;
        }
#endif
        eqforms::RunChunkPlain(s, lanes, channels, chunk, count);
    }

    // Slots of the three latest samples, as the per-sample rotation leaves them.
    const int32_t turn = frameCount % 3;
    const int32_t last = (posCurrent + turn + 2) % 3, beforeLast = (posCurrent + turn + 1) % 3,
                  third = (posCurrent + turn) % 3;
    for (int32_t j = 0; j < active; ++j) {
        for (int32_t ch = 0; ch < channels; ++ch) {
            History &mem = history[j][ch];
            const int l = j * channels + ch;
            // The input sequence: the ring's two latest, then the block's (its last three at most).
            int64_t seq[5] = {mem.input[posPrev2], mem.input[posPrev]};
            for (int k = 0; k < kept; ++k) seq[2 + k] = lastInputs[k][ch];
            const int end = 2 + kept;
            mem.input[last] = seq[end - 1];
            mem.input[beforeLast] = seq[end - 2];
            mem.input[third] = seq[end - 3];
            mem.output[last] = s.y1[l];
            mem.output[beforeLast] = s.y2[l];
            mem.output[third] = s.y3[l];
        }
    }
    posCurrent = (posCurrent + turn) % 3;
    posPrev = (posPrev + turn) % 3;
    posPrev2 = (posPrev2 + turn) % 3;
#if DQX_X86
    // Plain loads and stores: a count, not a synchronisation.
    const auto count = [](std::atomic<uint64_t> &counter, uint64_t n) {
        if (n != 0) counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    };
    count(dqx::equalizer_chunks::exact, exactChunks);
    count(dqx::equalizer_chunks::redone, redoneChunks);
#endif
}

}  // namespace

void eqforms::RunChunkPlain(Lanes &s, int lanes, int channels, int32_t *chunk, int count) {
    (void)RunChunk<q24::lanes::Pair2, kPlainPass>(s, lanes, channels, chunk, count);  // always in range
}

void IIRFilter::Process(int *frames, int frameCount) {
    const MinPhaseIIRCoeffs::Band *bands = designer.GetCoefficients();
    if (!isEnabled || (channelCount != 1 && channelCount != 2) || sampleRate < kLowestRate || bands == nullptr) return;
    if (frames == nullptr) return;
    // The two counts agree whenever a design exists; the minimum keeps every read inside the array.
    const int32_t active = bandCount < designer.bandCount ? bandCount : designer.bandCount;

    // All bands side by side over chunks, when the rings turn in step (as
    // Reset leaves them); otherwise sample by sample, as the rings say. Only
    // the low 32 bits of the band sum are kept, so it is summed in 32 bits.
    const bool ringInStep = posCurrent >= 0 && posCurrent <= 2 && posPrev == (posCurrent + 2) % 3 &&
                            posPrev2 == (posCurrent + 1) % 3;
    if (ringInStep) {
        if (frameCount <= 0) return;
        dqx::cpu::Level level = dqx::cpu::Level::Baseline;
#if DQX_X86
        if (dqx::cpu::Has(dqx::cpu::Level::Avx512)) level = dqx::cpu::Level::Avx512;
        else if (dqx::cpu::Has(dqx::cpu::Level::Avx2)) level = dqx::cpu::Level::Avx2;
#endif
        ProcessLanes(*this, level, bands, active, frames, frameCount);
        return;
    }

    for (int n = 0; n < frameCount; ++n) {
        for (int32_t ch = 0; ch < channelCount; ++ch) {
            int32_t *sample = frames + static_cast<ptrdiff_t>(n) * channelCount + ch;
            const int64_t x = *sample;
            int64_t acc = 0;
            for (int32_t j = 0; j < active; ++j) {
                const MinPhaseIIRCoeffs::Band &band = bands[j];
                History &mem = history[j][ch];
                mem.input[posCurrent] = x;
                const int64_t A = q24::Mul64(x - mem.input[posPrev2], band.alpha2);
                const int64_t B = q24::Mul64(mem.output[posPrev], band.gamma2);
                const int64_t C = q24::Mul64(mem.output[posPrev2], band.beta2);
                const int64_t y = A + B - C;  // each term below 2^40: no overflow
                mem.output[posCurrent] = y;
                acc += q24::Mul64(y, bandGain[j]);
            }
            *sample = static_cast<int32_t>(acc);
        }
        posCurrent = posCurrent == 2 ? 0 : posCurrent + 1;
        posPrev = posPrev == 2 ? 0 : posPrev + 1;
        posPrev2 = posPrev2 == 2 ? 0 : posPrev2 + 1;
    }
}
