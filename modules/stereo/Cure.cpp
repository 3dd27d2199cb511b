#include "modules/stereo/Cure.h"

#include <climits>
#include <cstddef>

#include "filters/IIR_1stWide.h"
#include "modules/stereo/CrossfeedWide.h"
#include "platform/Cpu.h"

Cure::Cure() : isEnabled(false) { Reset(); }

int Cure::SetEnable(bool on) {
    if (on == isEnabled) return 0;
    Reset();
    isEnabled = on;
    return 1;
}

void Cure::Reset() {
    crossfeed.Reset();
    passFilter.Reset();
}

void Cure::SetSamplingRate(int rate) {
    crossfeed.SetSamplingRate(rate);
    passFilter.SetSamplingRate(rate);
}

void Cure::SetChannels(int count) {
    crossfeed.SetChannels(count);
    passFilter.SetChannels(count);
}

#if DQX_X86
namespace {

constexpr int kBandSections = 4;  // the band limits' high-pass and low-pass sections in series

// Frame t's crossfed sums through the output gain: the band limits' input, in
// the low halves of the two low lanes.
DQX_TARGET_AVX2 DQX_SECTIONS_INLINE __m256i Gained(const int32_t *sums, __m128i gain, __m128i round) {
    const __m128i x = _mm_unpacklo_epi64(_mm_cvtsi32_si128(sums[0]), _mm_cvtsi32_si128(sums[1]));
    return _mm256_castsi128_si256(_mm_srli_epi64(_mm_add_epi64(_mm_mul_epi32(x, gain), round), 24));
}

using BandChain = first_order_avx2::Chain<kBandSections>;

// The band limits' steps t to t + 3 on the crossfed sums cur of frames t to
// t + 3 (the steps' output being frames t - 3 to t); with kFeed the
// crossfeed's steps for the next four frames, whose words are taken, go beside
// them into next. A step that is not masked needs all its lanes' frames in
// the block.
template <unsigned kEqual, bool kMasked, bool kFeed>
DQX_TARGET_AVX2 DQX_SECTIONS_INLINE void Group(BandChain &chain, crossfeed_avx2::Run &feed, const int32_t *cur,
                                               int32_t *next, int32_t *buffer, uint64_t t, __m128i gain,
                                               __m128i round, __m256i frameCount) {
    constexpr uint64_t kLag = BandChain::kLast;
    __m256 out[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        if (kFeed) feed.Step(k, next + 2 * k);
        chain.template Advance<kMasked, kEqual>(Gained(cur + 2 * k, gain, round), t + k, frameCount);
        if (!kMasked) out[k] = _mm256_castsi256_ps(chain.y[BandChain::kOutVector]);
        else if (t + k >= kLag) first_order_avx2::StoreFrame(buffer + 2 * (t + k - kLag), chain.Out());
    }
    if (!kMasked) {
        // The low halves of the last stage's lanes, four steps' worth.
        const __m256i a = _mm256_castps_si256(_mm256_shuffle_ps(out[0], out[1], 0x88));
        const __m256i b = _mm256_castps_si256(_mm256_shuffle_ps(out[2], out[3], 0x88));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(buffer + 2 * (t - kLag)),
                            _mm256_permute2x128_si256(a, b, BandChain::kOutHigh ? 0x31 : 0x20));
    }
}

// The crossfeed and its band limits in one pass: the band limits take each
// four frames of the crossfeed's output while the crossfeed works on the next
// four, its sums waiting in memory meanwhile. Both are bound by the latency of
// their recursions, and with their steps side by side in the program the
// processor runs the one beside the other. The band limits' step t writes
// frame t - 3 in place, which the crossfeed has read long before; the states
// end where the two block calls leave them.
// kEqual: the vectors of the chain whose sections all have equal feeds, each
// one product of its input the fewer.
template <unsigned kEqual>
DQX_TARGET_AVX2 DQX_SECTIONS_INLINE void RunTogether(Crossfeed &crossfeed, IIR_1st *const (&left)[kBandSections],
                                                     IIR_1st *const (&right)[kBandSections], int32_t *buffer,
                                                     uint32_t frames) {
    constexpr uint64_t kLag = BandChain::kLast;
    crossfeed_avx2::Run feed(crossfeed);
    BandChain chain;
    chain.Load(left, right);
    const __m128i gain = _mm_set1_epi64x(crossfeed.outputGain), round = _mm_set1_epi64x(q24::kRound);
    const __m256i frameCount = _mm256_set1_epi64x(frames);
    const uint64_t whole = frames & ~3u;
    alignas(32) int32_t sums[2][8];  // the crossfeed's sums of two groups of four frames
    uint64_t t = 0;                  // the band limits' next step
    if (whole > 0) {
        feed.Four(buffer, sums[0]);
        if (whole > 4) {
            // The first steps fill the wavefront.
            feed.Words(buffer + 8);
            Group<kEqual, true, true>(chain, feed, sums[0], sums[1], buffer, 0, gain, round, frameCount);
            int p = 1;
            for (t = 4; t + 4 < whole; t += 4, p ^= 1) {
                feed.Words(buffer + 2 * (t + 4));
                Group<kEqual, false, true>(chain, feed, sums[p], sums[p ^ 1], buffer, t, gain, round, frameCount);
            }
            Group<kEqual, false, false>(chain, feed, sums[p], nullptr, buffer, t, gain, round, frameCount);
        } else {
            Group<kEqual, true, false>(chain, feed, sums[0], nullptr, buffer, 0, gain, round, frameCount);
        }
        t += 4;
        feed.TakePrevious();
    }
    for (; t < frames; ++t) {
        feed.One(buffer[2 * t], buffer[2 * t + 1], sums[0]);
        chain.template Advance<true, kEqual>(Gained(sums[0], gain, round), t, frameCount);
        if (t >= kLag) first_order_avx2::StoreFrame(buffer + 2 * (t - kLag), chain.Out());
    }
    // The wavefront empties.
    for (; t < frames + kLag; ++t) {
        chain.template Advance<true, kEqual>(_mm256_setzero_si256(), t, frameCount);
        if (t >= kLag) first_order_avx2::StoreFrame(buffer + 2 * (t - kLag), chain.Out());
    }
    feed.Store(crossfeed);
    chain.Store();
}

DQX_TARGET_AVX2 void RunTogetherAvx2(Crossfeed &crossfeed, IIR_1st *const (&left)[kBandSections],
                                     IIR_1st *const (&right)[kBandSections], int32_t *buffer, uint32_t frames) {
    // The low-pass sections (of equal feeds in every design) fill the second vector.
    IIR_1st *const second[4] = {left[1], right[1], left[3], right[3]};
    for (const IIR_1st *s : second)
        if (s->b0 != s->b1) return RunTogether<0>(crossfeed, left, right, buffer, frames);
    RunTogether<2>(crossfeed, left, right, buffer, frames);
}

}  // namespace
#endif

bool Cure::RunTogether(int *buffer, int frames) {
#if DQX_X86
    const PassFilter &p = passFilter;
    if (frames <= 0 || buffer == nullptr || crossfeed.channelCount != 2 || p.channelCount != 2) return false;
    if (p.highPassLeft == nullptr || p.highPassRight == nullptr || p.lowPassLeft == nullptr || p.lowPassRight == nullptr)
        return false;
    const int32_t high = p.highPassLeft->sectionCount, low = p.lowPassLeft->sectionCount;
    if (high != 1 || low != kBandSections - 1 || p.highPassRight->sectionCount != high ||
        p.lowPassRight->sectionCount != low || !dqx::cpu::Has(dqx::cpu::Level::Avx2))
        return false;
    IIR_1st *const left[kBandSections] = {p.highPassLeft->sections, p.lowPassLeft->sections,
                                          p.lowPassLeft->sections + 1, p.lowPassLeft->sections + 2};
    IIR_1st *const right[kBandSections] = {p.highPassRight->sections, p.lowPassRight->sections,
                                           p.lowPassRight->sections + 1, p.lowPassRight->sections + 2};
    RunTogetherAvx2(crossfeed, left, right, buffer, static_cast<uint32_t>(frames));
    return true;
#else
    (void)buffer, (void)frames;
    return false;
#endif
}

void Cure::Process(int *buffer, unsigned frames) {
    if (!isEnabled) return;
    const int n = frames > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(frames);
    if (RunTogether(buffer, n)) return;
    crossfeed.ProcessFrames(buffer, n);
    passFilter.ProcessFrames(buffer, n);
}
