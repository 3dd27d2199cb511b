// The first-order cascades' wavefronts over the baseline lane type
// (IIR_1stForms.h says how they are laid out).
#include "filters/IIR_1stForms.h"

#if DQX_FIRST_ORDER_LANES

#include <type_traits>
#include <utility>

#include "buffers/Q24Lanes.h"

namespace first_order::baseline {
namespace {

using L = q24::lanes::Baseline;
using V = L::V;
static_assert(L::kLanes == 4, "a vector holds two sections of each side");

// Whether coefficients that are all gains (q24::lanes::IsGain) take the
// lanes' gain product: on NEON one rounding multiply instead of two widening
// ones and two narrowing shifts. Instructions per stereo frame fewer: the
// clarity's three bands 45 on armv7, 58 on aarch64; the crossfeed's cascades
// 21 and 18. Elsewhere the gain product is Mul.
#if DQX_LANES_NEON
constexpr bool kGainsPay = true;
#else
constexpr bool kGainsPay = false;
#endif

bool AllGains(IIR_1st *const *s, int count) {
    for (int i = 0; i < count; ++i)
        if (s[i] && !(q24::lanes::IsGain(s[i]->b0) && q24::lanes::IsGain(s[i]->b1) &&
                      q24::lanes::IsGain(s[i]->poleCoeff)))
            return false;
    return true;
}

// Two sections of each side; an absent one (null) has zero coefficients and
// memory, so it stays silent. With kGains the coefficients are held as gains.
template <bool kGains>
struct Pairs {
    V b0, b1, pole, z1;
    IIR_1st *sections[4];
    int64_t lag[2];  // the frame lag of each half

    void Load(IIR_1st *const (&s)[4], int64_t lagLow, int64_t lagHigh) {
        int32_t c[4][4];
        for (int i = 0; i < 4; ++i) {
            sections[i] = s[i];
            c[0][i] = s[i] ? s[i]->b0 : 0;
            c[1][i] = s[i] ? s[i]->b1 : 0;
            c[2][i] = s[i] ? s[i]->poleCoeff : 0;
            c[3][i] = s[i] ? s[i]->z1 : 0;
        }
        b0 = AsCoefficient(L::Load(c[0]));
        b1 = AsCoefficient(L::Load(c[1]));
        pole = AsCoefficient(L::Load(c[2]));
        z1 = L::Load(c[3]);
        lag[0] = lagLow;
        lag[1] = lagHigh;
    }

    static V AsCoefficient(V c) {
        if constexpr (kGains) return L::Gain(c);
        else return c;
    }
    static V Times(V coefficient, V x) {
        if constexpr (kGains) return L::MulGain(x, coefficient);
        else return L::Mul(coefficient, x);
    }

    void Store() const {
        int32_t z[4];
        L::Store(z, z1);
        for (int i = 0; i < 4; ++i)
            if (sections[i]) sections[i]->z1 = z[i];
    }

    // One step on `in` (IIR_1st::Process lane by lane). With kEqualFeeds
    // (b0 == b1 in every lane) one product of the input serves both. At an
    // edge of the block only the halves whose frame t - lag lies in it move
    // their memory.
    template <bool kEqualFeeds, bool kEdge>
    V Step(V in, int64_t t, int64_t frames) {
        const V before = z1;
        const V feed = Times(b0, in);
        const V y = L::Add(z1, feed);
        z1 = L::Add(Times(pole, y), kEqualFeeds ? feed : Times(b1, in));
        if (kEdge) {
            const bool low = t >= lag[0] && t - lag[0] < frames, high = t >= lag[1] && t - lag[1] < frames;
            if (!low) z1 = high ? L::Join<0, 1>(before, z1) : before;
            else if (!high) z1 = L::Join<0, 1>(z1, before);
        }
        return y;
    }
};

// Step t runs on frame t; the steps whose sections are not all inside the
// block go at the edges. The steps and these loops stay in one function (and
// the state in registers).
template <class Run>
inline __attribute__((always_inline)) void Steps(Run &&run, int64_t frames, int64_t lastLag) {
    const int64_t ramp = lastLag < frames ? lastLag : frames;
    int64_t t = 0;
    for (; t < ramp; ++t) run(std::true_type(), t);
#if defined(__aarch64__)
    // Two steps a round, the states named afresh rather than moved: per
    // stereo frame the clarity's split 38.0 -> 35.9 instructions, the
    // crossfeed's chains 16.3 -> 15.4 (armv7, short of registers, spills
    // more: the crossfeed alone 68 -> 72).
    for (; t + 2 <= frames; t += 2) {
        run(std::false_type(), t);
        run(std::false_type(), t + 1);
    }
#endif
    for (; t < frames; ++t) run(std::false_type(), t);
    for (; t < frames + lastLag; ++t) run(std::true_type(), t);
}

// kCount sections in series: vector j holds stages j (low half) and j + V (V
// vectors), so that each vector is fed by the one before in the same lanes
// and only the first one's high half comes from elsewhere (the last vector's
// low half). Bit j of kEqual: vector j's sections all have equal feeds.
template <int kCount, unsigned kEqual, bool kGains>
void Chain(IIR_1st *const *left, IIR_1st *const *right, const int32_t *src, int32_t *dst, uint32_t frames) {
    constexpr int kVectors = (kCount + 1) / 2;
    constexpr int kLast = kCount - 1;
    constexpr int kOut = kLast - kVectors;  // the last stage: high half of this vector
    static_assert(kCount >= 2 && kOut >= 0);
    Pairs<kGains> v[kVectors];
    V y[kVectors];
    for (int j = 0; j < kVectors; ++j) {
        const int h = j + kVectors;
        IIR_1st *const s[4] = {left[j], right[j], h < kCount ? left[h] : nullptr, h < kCount ? right[h] : nullptr};
        v[j].Load(s, j, h);
        y[j] = L::Zero();
    }
    const int64_t n = frames;
    Steps(
        [&](auto edge, int64_t t) __attribute__((always_inline)) {
            constexpr bool kEdge = decltype(edge)::value;
            const V x = kEdge && t >= n ? L::Zero() : L::LoadPair(src + 2 * t);
            V in[kVectors];
            in[0] = L::Join<0, 0>(x, y[kVectors - 1]);
#pragma GCC unroll 4
            for (int j = 1; j < kVectors; ++j) in[j] = y[j - 1];
            [&]<int... j>(std::integer_sequence<int, j...>) __attribute__((always_inline)) {
                ((y[j] = v[j].template Step<((kEqual >> j) & 1) != 0, kEdge>(in[j], t, n)), ...);
            }(std::make_integer_sequence<int, kVectors>());
            if (!kEdge || (t >= kLast && t - kLast < n)) L::StorePair<1>(dst + 2 * (t - kLast), y[kOut]);
        },
        n, kLast);
    for (auto &p : v) p.Store();
}

template <int kCount, unsigned kEqual>
void ChainIn(IIR_1st *const *left, IIR_1st *const *right, const int32_t *src, int32_t *dst, uint32_t frames) {
    if (kGainsPay && AllGains(left, kCount) && AllGains(right, kCount))
        Chain<kCount, kEqual, kGainsPay>(left, right, src, dst, frames);
    else
        Chain<kCount, kEqual, false>(left, right, src, dst, frames);
}

// Cascades of low-passes alone, or after one high-pass (the crossfeed's band
// limits), save a product per vector of low-passes.
template <int kCount>
void ChainOf(IIR_1st *const *left, IIR_1st *const *right, const int32_t *src, int32_t *dst, uint32_t frames) {
    constexpr int kVectors = (kCount + 1) / 2;
    constexpr unsigned kAll = (1u << kVectors) - 1;
    unsigned equal = kAll;
    for (int s = 0; s < kCount; ++s)
        if (left[s]->b0 != left[s]->b1 || right[s]->b0 != right[s]->b1) equal &= ~(1u << (s % kVectors));
    if (equal == kAll) ChainIn<kCount, kAll>(left, right, src, dst, frames);
    else if ((equal | 1u) == kAll) ChainIn<kCount, kAll & ~1u>(left, right, src, dst, frames);
    else ChainIn<kCount, 0>(left, right, src, dst, frames);
}

// The three-band split (IIR_1stForms.h has the vectors' wiring).
template <bool kEqualFeeds, bool kGains>
void Split(IIR_1st *const (&lanes)[5][4], const int32_t *src, int32_t *low, int32_t *high, int32_t *band,
           uint32_t frames) {
    static constexpr int64_t kLags[5][2] = {{0, 0}, {1, 2}, {0, 3}, {1, 4}, {2, 5}};
    Pairs<kGains> v[5];  // in registers, not behind the outputs' stores
    for (int j = 0; j < 5; ++j) v[j].Load(lanes[j], kLags[j][0], kLags[j][1]);
    V y[5];
    for (V &o : y) o = L::Zero();
    const int64_t n = frames;
    Steps(
        [&](auto edge, int64_t t) __attribute__((always_inline)) {
            constexpr bool kEdge = decltype(edge)::value;
            const V x = kEdge && t >= n ? L::Zero() : L::LoadPair(src + 2 * t);
            const V in1 = L::Join<1, 0>(y[0], y[1]), in2 = L::Join<0, 1>(x, y[1]), in3 = y[2], in4 = y[3];
            y[0] = v[0].template Step<kEqualFeeds, kEdge>(x, t, n);
            y[1] = v[1].template Step<kEqualFeeds, kEdge>(in1, t, n);
            y[2] = v[2].template Step<false, kEdge>(in2, t, n);
            y[3] = v[3].template Step<false, kEdge>(in3, t, n);
            y[4] = v[4].template Step<false, kEdge>(in4, t, n);
            if (!kEdge || t < n) L::StorePair<0>(low + 2 * t, y[0]);
            if (!kEdge || (t >= 2 && t - 2 < n)) L::StorePair<0>(high + 2 * (t - 2), y[4]);
            if (!kEdge || (t >= 5 && t - 5 < n)) L::StorePair<1>(band + 2 * (t - 5), y[4]);
        },
        n, 5);
    for (auto &p : v) p.Store();
}

}  // namespace

void RunChain(IIR_1st *const *left, IIR_1st *const *right, int32_t count, const int32_t *src, int32_t *dst,
              uint32_t frames) {
    switch (count) {
        case 2: return ChainOf<2>(left, right, src, dst, frames);
        case 3: return ChainOf<3>(left, right, src, dst, frames);
        case 4: return ChainOf<4>(left, right, src, dst, frames);
        case 5: return ChainOf<5>(left, right, src, dst, frames);
        case 6: return ChainOf<6>(left, right, src, dst, frames);
        case 7: return ChainOf<7>(left, right, src, dst, frames);
        case 8: return ChainOf<8>(left, right, src, dst, frames);
        default: break;
    }
}

void RunBandSplit(IIR_1st *const (&lanes)[5][4], bool equalFeeds, const int32_t *src, int32_t *low, int32_t *high,
                  int32_t *band, uint32_t frames) {
    bool gains = kGainsPay;
    for (int j = 0; j < 5; ++j) gains = gains && AllGains(lanes[j], 4);
    if (gains) {
        if (equalFeeds) Split<true, kGainsPay>(lanes, src, low, high, band, frames);
        else Split<false, kGainsPay>(lanes, src, low, high, band, frames);
    } else {
        if (equalFeeds) Split<true, false>(lanes, src, low, high, band, frames);
        else Split<false, false>(lanes, src, low, high, band, frames);
    }
}

}  // namespace first_order::baseline

#endif
