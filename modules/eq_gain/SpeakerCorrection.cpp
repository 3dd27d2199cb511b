#include "modules/eq_gain/SpeakerCorrection.h"

#include "buffers/FixedPoint.h"
#include "modules/eq_gain/SpeakerCorrectionForms.h"
#include "modules/eq_gain/Tuning.h"
#include "platform/Cpu.h"

#if DQX_X86
#include <immintrin.h>
#endif

namespace {
using namespace tuning::speaker;
}  // namespace

#if DQX_X86
namespace {

// The stereo chain on all six sections at once (none ramping; at least four
// frames), one vector lane per section and channel. The sections run skewed,
// each two frames behind the one before it, so that a section's input is the
// output of the section before it two steps ago and stays off the
// recursion's path: in step n the low cut takes frame n, the high cut frame
// n - 2 and the presence frame n - 4, whose output is final. Each lane's sum is
//     y = (negA1 * y1 + 2^23 + (the other four products rounded) * 2^24) >> 24,
// modulo 2^64, whose bits 24..55 are the section's 32-bit sum: every rounded
// product m enters as (p + 2^23) with the low 24 bits cleared, m * 2^24. Only
// the low 32 bits of a lane are kept up to date; the products read no more.

// The skewed chain's first steps: frames 0..3 through the low cut and 0..1
// through the high cut, kept in the sections' memories (the frames stay as
// they are for now).
inline void ChainHead(const int32_t *frames, FixedBiquad &lowL, FixedBiquad &lowR, MultiBiquad &highL,
                      MultiBiquad &highR) {
    for (int n = 0; n < 4; ++n) {
        const int32_t l = lowL.ProcessSample(frames[2 * n]), r = lowR.ProcessSample(frames[2 * n + 1]);
        if (n < 2) {
            highL.ProcessSample(l);
            highR.ProcessSample(r);
        }
    }
}

// Its last steps, once the low cut has taken all `count` frames, the high cut
// all but two and the presence all but four.
inline void ChainTail(int32_t *frames, int count, FixedBiquad &lowL, FixedBiquad &lowR, MultiBiquad &highL,
                      MultiBiquad &highR, FixedBiquad &presL, FixedBiquad &presR) {
    // The last two frames through the high cut, the last four through the presence.
    int32_t bandL[4] = {highL.y2, highL.y1, 0, 0}, bandR[4] = {highR.y2, highR.y1, 0, 0};
    bandL[2] = highL.ProcessSample(lowL.y2);
    bandR[2] = highR.ProcessSample(lowR.y2);
    bandL[3] = highL.ProcessSample(lowL.y1);
    bandR[3] = highR.ProcessSample(lowR.y1);
    int32_t *tail = frames + 2 * (count - 4);
    for (int k = 0; k < 4; ++k) {
        const int32_t hl = q24::Mul(bandL[k], kBandLevel), hr = q24::Mul(bandR[k], kBandLevel);
        tail[2 * k] = q24::Add(hl, presL.ProcessSample(hl));
        tail[2 * k + 1] = q24::Add(hr, presR.ProcessSample(hr));
    }
}

// The chain with AVX2: the low and high cuts in the four lanes of
// one vector (low cut left and right in lanes 0 and 1, high cut in 2 and 3),
// the presence in the two of another.
DQX_TARGET_AVX2 void RunChainAvx2(int32_t *frames, int count, FixedBiquad &lowL, FixedBiquad &lowR,
                                  MultiBiquad &highL, MultiBiquad &highR, FixedBiquad &presL, FixedBiquad &presR) {
    ChainHead(frames, lowL, lowR, highL, highR);
#define DQX_SC_CUTS(field) _mm256_set_epi64x(highR.field, highL.field, lowR.field, lowL.field)
#define DQX_SC_PRESENCE(field) _mm_set_epi64x(presR.field, presL.field)
    const __m256i b0 = DQX_SC_CUTS(b0), b1 = DQX_SC_CUTS(b1), b2 = DQX_SC_CUTS(b2);
    const __m256i a1 = DQX_SC_CUTS(negA1), a2 = DQX_SC_CUTS(negA2);
    __m256i x1 = DQX_SC_CUTS(x1), x2 = DQX_SC_CUTS(x2), y1 = DQX_SC_CUTS(y1), y2 = DQX_SC_CUTS(y2);
    const __m128i pb0 = DQX_SC_PRESENCE(b0), pb1 = DQX_SC_PRESENCE(b1), pb2 = DQX_SC_PRESENCE(b2);
    const __m128i pa1 = DQX_SC_PRESENCE(negA1), pa2 = DQX_SC_PRESENCE(negA2);
    __m128i px1 = DQX_SC_PRESENCE(x1), px2 = DQX_SC_PRESENCE(x2), py1 = DQX_SC_PRESENCE(y1), py2 = DQX_SC_PRESENCE(y2);
#undef DQX_SC_PRESENCE
#undef DQX_SC_CUTS
    const __m256i round = _mm256_set1_epi64x(q24::kRound), high = _mm256_set1_epi64x(~int64_t{0xFFFFFF});
    const __m128i round2 = _mm_set1_epi64x(q24::kRound), high2 = _mm_set1_epi64x(~int64_t{0xFFFFFF});
#define DQX_SC_TERM(c, v) _mm256_and_si256(_mm256_add_epi64(_mm256_mul_epi32((c), (v)), round), high)
#define DQX_SC_TERM2(c, v) _mm_and_si128(_mm_add_epi64(_mm_mul_epi32((c), (v)), round2), high2)
    for (int n = 4; n < count; ++n) {
        const __m256i in = _mm256_castsi128_si256(
            _mm_cvtepi32_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(frames + 2 * n))));
        // The new frame; the low cut's outputs of two steps ago; the high
        // cut's, halved as Mul(v, 1/2) does: v - (v >> 1) without the wrap.
        const __m256i x = _mm256_blend_epi32(_mm256_permute4x64_epi64(y2, 0x44), in, 0x0F);
        const __m128i band = _mm256_extracti128_si256(y2, 1);
        const __m128i px = _mm_sub_epi32(band, _mm_srai_epi32(band, 1));
        const __m256i rest = _mm256_add_epi64(_mm256_add_epi64(DQX_SC_TERM(b0, x), DQX_SC_TERM(b1, x1)),
                                              _mm256_add_epi64(DQX_SC_TERM(b2, x2), DQX_SC_TERM(a2, y2)));
        const __m256i y =
            _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(a1, y1), _mm256_add_epi64(rest, round)), 24);
        const __m128i prest = _mm_add_epi64(_mm_add_epi64(DQX_SC_TERM2(pb0, px), DQX_SC_TERM2(pb1, px1)),
                                            _mm_add_epi64(DQX_SC_TERM2(pb2, px2), DQX_SC_TERM2(pa2, py2)));
        const __m128i py = _mm_srli_epi64(_mm_add_epi64(_mm_mul_epi32(pa1, py1), _mm_add_epi64(prest, round2)), 24);
        const __m128i out = _mm_shuffle_epi32(_mm_add_epi32(px, py), 0x08);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(frames + 2 * (n - 4)), out);
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        px2 = px1;
        px1 = px;
        py2 = py1;
        py1 = py;
    }
#undef DQX_SC_TERM2
#undef DQX_SC_TERM
    alignas(32) int64_t s[4][4], p[4][2];
    _mm256_store_si256(reinterpret_cast<__m256i *>(s[0]), x1);
    _mm256_store_si256(reinterpret_cast<__m256i *>(s[1]), x2);
    _mm256_store_si256(reinterpret_cast<__m256i *>(s[2]), y1);
    _mm256_store_si256(reinterpret_cast<__m256i *>(s[3]), y2);
    _mm_store_si128(reinterpret_cast<__m128i *>(p[0]), px1);
    _mm_store_si128(reinterpret_cast<__m128i *>(p[1]), px2);
    _mm_store_si128(reinterpret_cast<__m128i *>(p[2]), py1);
    _mm_store_si128(reinterpret_cast<__m128i *>(p[3]), py2);
    const auto put = [](auto &section, int64_t x1v, int64_t x2v, int64_t y1v, int64_t y2v) {
        section.x1 = static_cast<int32_t>(x1v);
        section.x2 = static_cast<int32_t>(x2v);
        section.y1 = static_cast<int32_t>(y1v);
        section.y2 = static_cast<int32_t>(y2v);
    };
    put(lowL, s[0][0], s[1][0], s[2][0], s[3][0]);
    put(lowR, s[0][1], s[1][1], s[2][1], s[3][1]);
    put(highL, s[0][2], s[1][2], s[2][2], s[3][2]);
    put(highR, s[0][3], s[1][3], s[2][3], s[3][3]);
    put(presL, p[0][0], p[1][0], p[2][0], p[3][0]);
    put(presR, p[0][1], p[1][1], p[2][1], p[3][1]);
    ChainTail(frames, count, lowL, lowR, highL, highR, presL, presR);
}

}  // namespace
#endif

SpeakerCorrection::SpeakerCorrection() : sampleRate(44100), channelCount(2), isEnabled(false) { Reset(); }

int SpeakerCorrection::SetEnable(bool enable) {
    if (!isEnabled && enable) Reset();
    if (enable == isEnabled) return 0;
    isEnabled = enable;
    return 1;
}

void SpeakerCorrection::SetSamplingRate(unsigned rate) {
    if (rate == sampleRate) return;
    sampleRate = rate;
    Reset();
}

void SpeakerCorrection::SetChannels(unsigned channels) {
    if (channels == channelCount) return;
    channelCount = channels;
    Reset();
}

void SpeakerCorrection::Reset() {
    const float rate = static_cast<float>(sampleRate);
    for (int c = 0; c < 2; ++c) {
        lowCut[c].Reset();
        presence[c].Reset();
        highCut[c].RefreshFilter(MultiBiquad::HighPass, 0.0f, kHighPassHz, rate, kHighPassQ, false);
        // A one-sample ramp from the zeroed sections: the first output after a reset is 0.
        lowCut[c].SetLowPassParameter(1, kLowPassHz, rate, kLowPassQ);
        presence[c].SetBandPassParameter(1, kPresenceHz, rate, kPresenceQ);
    }
}

int32_t SpeakerCorrection::ProcessSample(int32_t s, int c) {
    const int32_t a = lowCut[c].ProcessSample(s);
    const int32_t b = highCut[c].ProcessSample(a);
    const int32_t h = q24::Mul(b, kBandLevel);
    return q24::Add(h, presence[c].ProcessSample(h));
}

void SpeakerCorrection::Process(int *frames, unsigned frameCount) {
    if (!isEnabled || sampleRate < kLowestRate || frames == nullptr) return;
    if (channelCount == 1) {
        for (unsigned i = 0; i < frameCount; ++i) frames[i] = ProcessSample(frames[i], 0);
    } else if (channelCount == 2) {
        // The same steps on local copies of the sections: stores into the
        // frames could otherwise alias their state and force reloads.
        MultiBiquad highL = highCut[0], highR = highCut[1];
        FixedBiquad lowL = lowCut[0], lowR = lowCut[1], presL = presence[0], presR = presence[1];
        unsigned i = 0;
        // The vector forms take no coefficient ramp (the one after a reset):
        // its frames go one at a time first.
        [[maybe_unused]] const auto StepWhileRamping = [&] {
            for (; i < frameCount && (lowL.rampLeft > 0 || lowR.rampLeft > 0 || presL.rampLeft > 0 || presR.rampLeft > 0);
                 ++i) {
                const int32_t hl = q24::Mul(highL.ProcessSample(lowL.ProcessSample(frames[2 * i])), kBandLevel);
                const int32_t hr = q24::Mul(highR.ProcessSample(lowR.ProcessSample(frames[2 * i + 1])), kBandLevel);
                frames[2 * i] = q24::Add(hl, presL.ProcessSample(hl));
                frames[2 * i + 1] = q24::Add(hr, presR.ProcessSample(hr));
            }
        };
#if DQX_LANES_NEON
        // NEON, a channel a lane, once no section ramps: 69 instructions a stereo
        // frame instead of 339 on armv7, 66 instead of 176 on aarch64 (bench/compare/arm.sh).
        if (dqx::cpu::Has(dqx::cpu::Level::Baseline)) {
            StepWhileRamping();
            spkforms::RunChainNeon(frames + 2 * static_cast<size_t>(i), static_cast<int>(frameCount - i), lowL, lowR,
                                   highL, highR, presL, presR);
            i = frameCount;
        }
#endif
#if DQX_X86
        // AVX2, once no section ramps: 3.2 ns a stereo frame instead of 10.7
        // (bench/compare's correction case, less the idle chain), which keeps
        // the speaker chain 11.6 times as fast as its sox equivalent (8.0
        // without it). An AVX-512 twin with a lane per section took 3.1 ns
        // and went.
        if (dqx::cpu::Has(dqx::cpu::Level::Avx2)) {
            // Then, from four frames on, the skewed chain.
            StepWhileRamping();
            if (frameCount - i >= 4) {
                int32_t *run = frames + 2 * static_cast<size_t>(i);
                const int count = static_cast<int>(frameCount - i);
                RunChainAvx2(run, count, lowL, lowR, highL, highR, presL, presR);
                i = frameCount;
            }
        }
#endif
        for (; i < frameCount; ++i) {
            const int32_t hl = q24::Mul(highL.ProcessSample(lowL.ProcessSample(frames[2 * i])), kBandLevel);
            const int32_t hr = q24::Mul(highR.ProcessSample(lowR.ProcessSample(frames[2 * i + 1])), kBandLevel);
            frames[2 * i] = q24::Add(hl, presL.ProcessSample(hl));
            frames[2 * i + 1] = q24::Add(hr, presR.ProcessSample(hr));
        }
        highCut[0] = highL;
        highCut[1] = highR;
        lowCut[0] = lowL;
        lowCut[1] = lowR;
        presence[0] = presL;
        presence[1] = presR;
    }
}

