#include "filters/IIR_1st.h"

#include "filters/IIR_1stForms.h"
#include "filters/IIR_1stWide.h"

#include <cmath>
#include <utility>

#include "buffers/FixedPoint.h"
#include "platform/Alloc.h"
#include "platform/Cpu.h"

#if DQX_X86
#include <immintrin.h>
#endif

namespace {
constexpr double kPi = 3.141592653589793;

// A section with its state in locals for a run over a block. A section whose
// two feed-forward coefficients are equal (every low-pass) needs one product
// of the input, not two.
struct SectionRun {
    int32_t b0, b1, pole, z1;

    // Transposed form: the output is the carried z1 plus b0 * x, and z1 then becomes what the next
    // sample needs from this one. Products are rounded one by one, so reusing feed for b1 * x
    // gives the same bits when b0 == b1.
    template <bool kEqualFeeds>
    int32_t Step(int32_t x) {
        const int32_t feed = q24::Mul(b0, x);
        const int32_t y = q24::Add(z1, feed);
        z1 = q24::Add(q24::Mul(pole, y), kEqualFeeds ? feed : q24::Mul(b1, x));
        return y;
    }
};

// Runs kSections sections of both sides in one pass over the frames. kEqualFeeds may be true only
// if b0 == b1 in all of them, since b1 is then ignored; false is right for any section.
template <int kSections, bool kEqualFeeds>
void RunGroupAs(IIR_1st *const *left, IIR_1st *const *right, const int32_t *src, int32_t *dst, uint32_t frames) {
    SectionRun l[kSections], r[kSections];
    for (int s = 0; s < kSections; ++s) {
        l[s] = {left[s]->b0, left[s]->b1, left[s]->poleCoeff, left[s]->z1};
        r[s] = {right[s]->b0, right[s]->b1, right[s]->poleCoeff, right[s]->z1};
    }
    // The stages spelt out, so that every state stays in a register.
    auto frame = [&]<int... kStage>(std::integer_sequence<int, kStage...>, uint32_t i) {
        // Both samples are read before either is written, so dst may be src. The comma fold below
        // runs the stages in index order, each taking the output of the one before.
        int32_t x = src[2 * i], y = src[2 * i + 1];
        ((x = l[kStage].template Step<kEqualFeeds>(x), y = r[kStage].template Step<kEqualFeeds>(y)), ...);
        dst[2 * i] = x;
        dst[2 * i + 1] = y;
    };
    for (uint32_t i = 0; i < frames; ++i) frame(std::make_integer_sequence<int, kSections>(), i);
    for (int s = 0; s < kSections; ++s) {
        left[s]->z1 = l[s].z1;
        right[s]->z1 = r[s].z1;
    }
}

// Both sides have to agree because a stage runs left and right with the same kEqualFeeds.
bool EqualFeeds(const IIR_1st *left, const IIR_1st *right) {
    return left->b0 == left->b1 && right->b0 == right->b1;
}

template <int kSections>
void RunGroup(IIR_1st *const *left, IIR_1st *const *right, bool equalFeeds, const int32_t *src, int32_t *dst,
              uint32_t frames) {
    // The flag becomes a template argument here, outside the frame loop, so no sample has to test
    // it.
    if (equalFeeds) RunGroupAs<kSections, true>(left, right, src, dst, frames);
    else RunGroupAs<kSections, false>(left, right, src, dst, frames);
}

#if DQX_X86
namespace avx2 {
using namespace first_order_avx2;

// The three-band split, its vectors as in IIR_1stForms.h with 64-bit lanes.
template <bool kEqualFeeds>
struct BandSplit {
    Lanes v[5];
    // Outputs of the previous step, from which the next step's inputs are taken.
    __m256i y[5];

    template <bool kMasked>
    DQX_TARGET_AVX2 DQX_SECTIONS_INLINE void Run(const int32_t *src, int32_t *low, int32_t *high, int32_t *band,
                                                 uint64_t t, uint32_t frames, __m256i frameCount) {
        // LoadFrame puts the frame in both halves, so the low-pass and band stage 0 share one
        // vector. Past the end zeros go in and src is not read.
        const __m256i x = (kMasked && t >= frames) ? _mm256_setzero_si256() : LoadFrame(src + 2 * t);
        // All inputs are gathered before any y is overwritten, because a stage needs its feeder's
        // output from step t - 1. Selector 0x03 puts y[0]'s upper half (band stage 0) below y[1]'s
        // lower half (band stage 1).
        const __m256i in1 = _mm256_permute2x128_si256(y[1], y[0], 0x03);
        const __m256i in2 = _mm256_blend_epi32(x, y[1], 0xF0);
        const __m256i in3 = y[2], in4 = y[3];
        const __m256i tv = _mm256_set1_epi64x(static_cast<int64_t>(t));
        y[0] = Step<kMasked, kEqualFeeds>(v[0], x, tv, frameCount);
        y[1] = Step<kMasked, kEqualFeeds>(v[1], in1, tv, frameCount);
        y[2] = Step<kMasked>(v[2], in2, tv, frameCount);
        y[3] = Step<kMasked>(v[3], in3, tv, frameCount);
        y[4] = Step<kMasked>(v[4], in4, tv, frameCount);
        // Each block is written at the lag of its cascade's last stage: step 7 yields low frame 7,
        // high frame 5 and band frame 2. In masked steps the tests t >= 2 and t >= 5 come first so
        // that the unsigned differences cannot wrap.
        if (!kMasked || t < frames) StoreFrame(low + 2 * t, _mm256_castsi256_si128(y[0]));
        if (!kMasked || (t >= 2 && t - 2 < frames)) StoreFrame(high + 2 * (t - 2), _mm256_castsi256_si128(y[4]));
        if (!kMasked || (t >= 5 && t - 5 < frames))
            StoreFrame(band + 2 * (t - 5), _mm256_extracti128_si256(y[4], 1));
    }
};

template <bool kEqualFeeds>
DQX_TARGET_AVX2 void RunBandSplit(IIR_1st *const (&lanes)[5][4], const int64_t (&lags)[5][4], const int32_t *src,
                                  int32_t *low, int32_t *high, int32_t *band, uint32_t frames) {
    BandSplit<kEqualFeeds> b;
    for (int j = 0; j < 5; ++j) {
        b.v[j] = LoadLanes(lanes[j], lags[j]);
        b.y[j] = _mm256_setzero_si256();
    }
    const __m256i frameCount = _mm256_set1_epi64x(frames);
    // Five more steps than frames, as the last band stage lags by 5. A block of 3 frames takes 8
    // steps, all of them masked.
    const uint64_t steps = static_cast<uint64_t>(frames) + 5;
    const uint64_t ramp = frames < 5 ? frames : 5;
    uint64_t t = 0;
    for (; t < ramp; ++t) b.template Run<true>(src, low, high, band, t, frames, frameCount);
    for (; t < frames; ++t) b.template Run<false>(src, low, high, band, t, frames, frameCount);
    for (; t < steps; ++t) b.template Run<true>(src, low, high, band, t, frames, frameCount);
    for (int j = 0; j < 5; ++j) StoreLanes(b.v[j], lanes[j]);
}

}  // namespace avx2
#endif


// The lane forms take cascades of up to this many sections.
constexpr int32_t kWideChain = 8;
// The baseline form runs this many sections per pass.
constexpr int32_t kScalarGroup = 4;

// The vector forms of a cascade, per stereo frame of three low-passes (and of
// the crossfeed's band limits, one high-pass and three low-passes): the lanes
// take armv7 from 107 to 36 instructions (151 to 44) and aarch64 from 49 to
// 33 (75 to 37); with SSE2 they are slower than the plain loop on x86 (6.8
// ns against 4.4, 8.1 against 6.4). An AVX2 form (2.9 ns, 3.0) went: no
// chain ran it, the crossfeed taking its band limits into its own AVX2 loop
// (Cure.cpp), and the headphone chain was as fast without it (8.8 times its
// sox equivalent against 8.7; bench/compare, round by round).
bool RunChainWide(IIR_1st *const *left, IIR_1st *const *right, int32_t count, const int32_t *src, int32_t *dst,
                  uint32_t frames) {
#if DQX_FIRST_ORDER_LANES
    // A single section is quicker in scalar code, its recursion being shorter.
    if (dqx::cpu::Has(dqx::cpu::Level::Baseline) && count >= 2 && count <= first_order::baseline::kLongestChain) {
        first_order::baseline::RunChain(left, right, count, src, dst, frames);
        return true;
    }
#endif
    (void)left, (void)right, (void)count, (void)src, (void)dst, (void)frames;
    return false;
}

void Copy(const int32_t *src, int32_t *dst, uint32_t frames) {
    // In place there is nothing to move. The index has 64 bits because twice the frame count may
    // not fit in 32.
    if (dst != src)
        for (uint64_t i = 0; i < 2 * static_cast<uint64_t>(frames); ++i) dst[i] = src[i];
}

}  // namespace

void RunStereoSections(IIR_1st *left, IIR_1st *right, int32_t count, const int32_t *src, int32_t *dst,
                       uint32_t frames) {
    if (count <= 0) return Copy(src, dst, frames);
    IIR_1st *l[kWideChain], *r[kWideChain];
    for (int32_t done = 0; done < count;) {
        const int32_t n = count - done < kWideChain ? count - done : kWideChain;
        for (int32_t s = 0; s < n; ++s) {
            l[s] = left + done + s;
            r[s] = right + done + s;
        }
        // Passes of up to eight sections: 11 run as 8 and then 3. Only the first pass reads src;
        // later ones go on from what the one before left in dst.
        RunStereoChain(l, r, n, done == 0 ? src : dst, dst, frames);
        done += n;
    }
}

void RunStereoChain(IIR_1st *const *left, IIR_1st *const *right, int32_t count, const int32_t *src, int32_t *dst,
                    uint32_t frames) {
    if (count <= 0) return Copy(src, dst, frames);
    // A few sections at a time over the whole block, their states in registers.
    for (int32_t done = 0; done < count;) {
        const int32_t rest = count - done;
        const int32_t *from = done == 0 ? src : dst;
        // Tried anew after each scalar group, so a long cascade ends in vector code: on x86, ten
        // sections alike in their feeds run as a scalar group of 4 and a wavefront of 6.
        if (rest <= kWideChain && RunChainWide(left + done, right + done, rest, from, dst, frames)) return;
        // Sections alike in their feeds go together.
        const bool equalFeeds = EqualFeeds(left[done], right[done]);
        // A group ends where the feeds change. In scalar code, three sections with equal feeds
        // followed by three without run as 3 and 3, not 4 and 2, which keeps the single product
        // for the first three.
        int32_t group = 1;
        while (group < kScalarGroup && group < rest && EqualFeeds(left[done + group], right[done + group]) == equalFeeds)
            ++group;
        IIR_1st *const *l = left + done, *const *r = right + done;
        switch (group) {
            case 4: RunGroup<4>(l, r, equalFeeds, from, dst, frames); break;
            case 3: RunGroup<3>(l, r, equalFeeds, from, dst, frames); break;
            case 2: RunGroup<2>(l, r, equalFeeds, from, dst, frames); break;
            default: RunGroup<1>(l, r, equalFeeds, from, dst, frames); break;
        }
        done += group;
    }
}

// Coefficients are zero until designed, so an undesigned section is silent
// rather than undefined.
IIR_1st::IIR_1st() : poleCoeff(0), b0(0), b1(0), z1(0) { Mute(); }

void IIR_1st::Mute() { z1 = 0; }

// Expects a frequency above 0 and below half the sample rate, where t is positive and the pole
// lies between -1 and 1. At a quarter of the rate t is 1: both feeds are about 0.5 and the pole
// about 0. A steady input passes with gain 1.
void IIR_1st::setLPF_BW(float frequency, float sampleRate) {
    const double t = tan(kPi * static_cast<double>(frequency) / static_cast<double>(sampleRate));
    b0 = q24::FromDouble(t / (1.0 + t));
    // Copied, not computed again, so that the two are equal to the last bit; the forms with one
    // product test for exactly that.
    b1 = b0;
    poleCoeff = q24::FromDouble((1.0 - t) / (1.0 + t));
}

void IIR_1st::setHPF_BW(float frequency, float sampleRate) {
    const double t = tan(kPi * static_cast<double>(frequency) / static_cast<double>(sampleRate));
    b0 = q24::FromDouble(1.0 / (1.0 + t));
    // About -b0, so a steady input nearly cancels while half the sample rate passes with gain 1.
    // It is rounded on its own, so do not count on an exact negative of b0.
    b1 = q24::TruncToInt32(0.5 - (1.0 / (1.0 + t)) * 16777216.0);
    poleCoeff = q24::FromDouble((1.0 - t) / (1.0 + t));
}

// The per-sample form that the block runs have to match bit for bit: round each product, then add
// with wrap-around. A change here must also go into SectionRun and both vector Step functions.
int IIR_1st::Process(int x) {
    const int32_t y = q24::Add(z1, q24::Mul(b0, x));
    z1 = q24::Add(q24::Mul(poleCoeff, y), q24::Mul(b1, x));
    return y;
}

// With an order of 0 or less, or after a failed allocation, sectionCount stays 0; the loops then
// do nothing and sections is not dereferenced.
IIR_NOrder_BW_LH::IIR_NOrder_BW_LH(int order) : sections(nullptr), sectionCount(0) {
    if (order <= 0) return;
    sections = dqx::NewArray<IIR_1st>(static_cast<size_t>(order));
    if (sections == nullptr) return;
    sectionCount = order;
    Mute();
}

IIR_NOrder_BW_LH::~IIR_NOrder_BW_LH() { dqx::DeleteArray(sections); }

void IIR_NOrder_BW_LH::Mute() {
    for (int32_t i = 0; i < sectionCount; ++i) sections[i].Mute();
}

// All sections get the same corner, so their losses add up: each is about 3 dB down there, and
// three in series about 9 dB.
void IIR_NOrder_BW_LH::setLPF(float frequency, float sampleRate) {
    for (int32_t i = 0; i < sectionCount; ++i) sections[i].setLPF_BW(frequency, sampleRate);
}

void IIR_NOrder_BW_LH::setHPF(float frequency, float sampleRate) {
    for (int32_t i = 0; i < sectionCount; ++i) sections[i].setHPF_BW(frequency, sampleRate);
}

int IIR_NOrder_BW_LH::Process(int x) {
    for (int32_t i = 0; i < sectionCount; ++i) x = sections[i].Process(x);
    return x;
}

IIR_NOrder_BW_BP::IIR_NOrder_BW_BP(int order) : lowSections(nullptr), highSections(nullptr), sectionCount(0) {
    if (order <= 0) return;
    lowSections = dqx::NewArray<IIR_1st>(static_cast<size_t>(order));
    highSections = dqx::NewArray<IIR_1st>(static_cast<size_t>(order));
    if (lowSections == nullptr || highSections == nullptr) {
        dqx::DeleteArray(lowSections);
        dqx::DeleteArray(highSections);
        return;
    }
    // Set only once both arrays exist, as this one count bounds the loops over both.
    sectionCount = order;
    Mute();
}

IIR_NOrder_BW_BP::~IIR_NOrder_BW_BP() {
    dqx::DeleteArray(lowSections);
    dqx::DeleteArray(highSections);
}

void IIR_NOrder_BW_BP::Mute() {
    for (int32_t i = 0; i < sectionCount; ++i) {
        lowSections[i].Mute();
        highSections[i].Mute();
    }
}

void IIR_NOrder_BW_BP::setBPF(float lowEdge, float highEdge, float sampleRate) {
    for (int32_t i = 0; i < sectionCount; ++i) {
        // The edges cross over: the low-pass sections take the upper edge and the high-pass
        // sections the lower one, so the range between them passes.
        lowSections[i].setLPF_BW(highEdge, sampleRate);
        highSections[i].setHPF_BW(lowEdge, sampleRate);
    }
}

// Low-pass sections first, then high-pass. Rounding makes the order matter to the last bit, so the
// block forms number the band stages the same way.
int IIR_NOrder_BW_BP::Process(int x) {
    for (int32_t i = 0; i < sectionCount; ++i) x = lowSections[i].Process(x);
    for (int32_t i = 0; i < sectionCount; ++i) x = highSections[i].Process(x);
    return x;
}

void RunStereoBandSplit(IIR_NOrder_BW_LH &lowLeft, IIR_NOrder_BW_LH &lowRight, IIR_NOrder_BW_LH &highLeft,
                        IIR_NOrder_BW_LH &highRight, IIR_NOrder_BW_BP &bandLeft, IIR_NOrder_BW_BP &bandRight,
                        const int32_t *src, int32_t *low, int32_t *high, int32_t *band, uint32_t frames) {
    if (lowLeft.sectionCount != lowRight.sectionCount || highLeft.sectionCount != highRight.sectionCount ||
        bandLeft.sectionCount != bandRight.sectionCount) {
        for (uint64_t i = 0; i < frames; ++i) {
            const int32_t l = src[2 * i], r = src[2 * i + 1];
            low[2 * i] = lowLeft.Process(l);
            high[2 * i] = highLeft.Process(l);
            band[2 * i] = bandLeft.Process(l);
            low[2 * i + 1] = lowRight.Process(r);
            high[2 * i + 1] = highRight.Process(r);
            band[2 * i + 1] = bandRight.Process(r);
        }
        return;
    }
    // The split of the clarity stage (1, 3 and 3 + 3 sections) in one pass,
    // per stereo frame: armv7 416 -> 134 instructions, aarch64 203 -> 100;
    // x86 17.0 -> 3.9 ns with AVX2 (17.2 with SSE2: no gain there), which
    // keeps the headphone chain 8.7 times as fast as its sox equivalent (6.2
    // with the SSE2 lanes in its place; bench/compare, round by round).
#if DQX_FIRST_ORDER_LANES
    if (lowLeft.sectionCount == 1 && highLeft.sectionCount == 3 && bandLeft.sectionCount == 3 &&
        dqx::cpu::Has(dqx::cpu::Level::Baseline)) {
        IIR_1st *const h0 = highLeft.sections, *const h1 = highRight.sections;
        IIR_1st *const a0 = bandLeft.lowSections, *const a1 = bandRight.lowSections;
        IIR_1st *const c0 = bandLeft.highSections, *const c1 = bandRight.highSections;
        IIR_1st *const lanes[5][4] = {{lowLeft.sections, lowRight.sections, a0, a1},
                                      {a0 + 1, a1 + 1, a0 + 2, a1 + 2},
                                      {h0, h1, c0, c1},
                                      {h0 + 1, h1 + 1, c0 + 1, c1 + 1},
                                      {h0 + 2, h1 + 2, c0 + 2, c1 + 2}};
        // The first two vectors hold low-pass sections, of equal feeds in every design.
        bool equalFeeds = true;
        for (int j = 0; j < 2; ++j)
            for (const IIR_1st *s : lanes[j]) equalFeeds = equalFeeds && s->b0 == s->b1;
#if DQX_X86
        if (dqx::cpu::Has(dqx::cpu::Level::Avx2)) {
            static constexpr int64_t kLags[5][4] = {{0, 0, 0, 0}, {1, 1, 2, 2}, {0, 0, 3, 3}, {1, 1, 4, 4}, {2, 2, 5, 5}};
            if (equalFeeds) return avx2::RunBandSplit<true>(lanes, kLags, src, low, high, band, frames);
            return avx2::RunBandSplit<false>(lanes, kLags, src, low, high, band, frames);
        }
#endif
        return first_order::baseline::RunBandSplit(lanes, equalFeeds, src, low, high, band, frames);
    }
#endif
    RunStereoSections(lowLeft.sections, lowRight.sections, lowLeft.sectionCount, src, low, frames);
    RunStereoSections(highLeft.sections, highRight.sections, highLeft.sectionCount, src, high, frames);
    // The band-pass as one cascade of its low-pass and high-pass sections.
    const int32_t half = bandLeft.sectionCount;
    if (half > 0 && 2 * half <= kWideChain) {
        IIR_1st *l[kWideChain], *r[kWideChain];
        for (int32_t s = 0; s < half; ++s) {
            l[s] = bandLeft.lowSections + s;
            r[s] = bandRight.lowSections + s;
            l[half + s] = bandLeft.highSections + s;
            r[half + s] = bandRight.highSections + s;
        }
        RunStereoChain(l, r, 2 * half, src, band, frames);
        return;
    }
    RunStereoSections(bandLeft.lowSections, bandRight.lowSections, half, src, band, frames);
    RunStereoSections(bandLeft.highSections, bandRight.highSections, half, band, band, frames);
}
