#include "modules/reverb/Reverberation.h"

#include <cstring>

#include "buffers/FixedPoint.h"
#include "platform/Alloc.h"
#include "platform/Cpu.h"

#if DQX_X86
#include <immintrin.h>
#endif

using q24::Add;
using q24::Mul;

CCombFilter::CCombFilter()
    : feedbackGain(0), lowpassState(0), dampKeep(0), dampTake(0), delayBuffer(nullptr), bufferSize(0), bufferPos(0) {}

void CCombFilter::SetBuffer(int *buffer, int size) {
    delayBuffer = buffer;
    bufferSize = size;
}

int CCombFilter::Process(int input) {
    const int32_t out = delayBuffer[bufferPos];
    lowpassState = Add(Mul(dampTake, out), Mul(dampKeep, lowpassState));
    delayBuffer[bufferPos] = Add(input, Mul(feedbackGain, lowpassState));
    if (++bufferPos >= bufferSize) bufferPos = 0;
    return out;
}

void CCombFilter::Mute() {
    if (delayBuffer != nullptr) memset(delayBuffer, 0, sizeof(int32_t) * static_cast<size_t>(bufferSize));
}

void CCombFilter::SetDamp(int value) {
    dampKeep = value;
    dampTake = q24::Sub(q24::kOne, value);
}

CAllpassFilter::CAllpassFilter() : feedbackGain(0), delayBuffer(nullptr), bufferSize(0), bufferPos(0) {}

void CAllpassFilter::SetBuffer(int *buffer, int size) {
    delayBuffer = buffer;
    bufferSize = size;
}

int CAllpassFilter::Process(int input) {
    const int32_t delayed = delayBuffer[bufferPos];
    const int32_t out = q24::Sub(delayed, input);
    delayBuffer[bufferPos] = Add(input, Mul(feedbackGain, delayed));
    if (++bufferPos >= bufferSize) bufferPos = 0;
    return out;
}

void CAllpassFilter::Mute() {
    if (delayBuffer != nullptr) memset(delayBuffer, 0, sizeof(int32_t) * static_cast<size_t>(bufferSize));
}

const int CRevModel::kCombLengthLeft[kCombs] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
const int CRevModel::kAllpassLengthLeft[kAllpasses] = {556, 441, 341, 225};

namespace {
constexpr int32_t kFixedInputGain = 251658;  // 0.015
constexpr int32_t kFreezeThreshold = 8388608;
}  // namespace

CRevModel::CRevModel()
    : isReady(0),
      inputGain(0),
      roomScaled(0),
      combFeedback(0),
      dampScaled(0),
      combDamp(0),
      wetScaled(0),
      wetSame(0),
      wetCross(0),
      dryGain(0),
      stereoWidth(0),
      freezeMode(0) {
    for (int32_t *&b : delayBuffers) b = nullptr;

    // Order: comb L0, R0, L1, R1, ..., then allpass L0, R0, ...
    int sizes[kBuffers];
    for (int i = 0; i < kCombs; ++i) {
        sizes[2 * i] = kCombLengthLeft[i];
        sizes[2 * i + 1] = kCombLengthLeft[i] + kStereoSpread;
    }
    for (int i = 0; i < kAllpasses; ++i) {
        sizes[2 * kCombs + 2 * i] = kAllpassLengthLeft[i];
        sizes[2 * kCombs + 2 * i + 1] = kAllpassLengthLeft[i] + kStereoSpread;
    }
    for (int i = 0; i < kBuffers; ++i) {
        delayBuffers[i] = dqx::AllocSamples<int32_t>(static_cast<size_t>(sizes[i]));
        if (delayBuffers[i] == nullptr) return;  // inert
    }

    isReady = 1;
    for (int i = 0; i < kCombs; ++i) {
        combLeft[i].SetBuffer(delayBuffers[2 * i], sizes[2 * i]);
        combRight[i].SetBuffer(delayBuffers[2 * i + 1], sizes[2 * i + 1]);
    }
    for (int i = 0; i < kAllpasses; ++i) {
        const int k = 2 * kCombs + 2 * i;
        allpassLeft[i].SetBuffer(delayBuffers[k], sizes[k]);
        allpassRight[i].SetBuffer(delayBuffers[k + 1], sizes[k + 1]);
        allpassLeft[i].SetFeedback(8388608);
        allpassRight[i].SetFeedback(8388608);
    }
    SetWet(2801795);
    SetRoomSize(8388608);
    SetDry(4194304);
    SetDamp(8388608);
    SetWidth(16777216);
    SetMode(0);
    Reset();
}

CRevModel::~CRevModel() {
    for (int32_t *b : delayBuffers) dqx::PageFree(b);
}

void CRevModel::SetRoomSize(int value) {
    if (!isReady) return;
    roomScaled = Add(Mul(value, 4697621), 11744051);  // 0.28 size + 0.7
    UpdateCoeffs();
}

void CRevModel::SetDamp(int value) {
    if (!isReady) return;
    dampScaled = Mul(value, 6710887);  // 0.4
    UpdateCoeffs();
}

void CRevModel::SetWet(int value) {
    if (!isReady) return;
    wetScaled = Add(value, value, value);
    UpdateCoeffs();
}

void CRevModel::SetDry(int value) {
    if (!isReady) return;
    dryGain = Add(value, value);
}

void CRevModel::SetWidth(int value) {
    if (!isReady) return;
    stereoWidth = value;
    UpdateCoeffs();
}

void CRevModel::SetMode(int value) {
    if (!isReady) return;
    freezeMode = value;
    UpdateCoeffs();
}

int CRevModel::GetMode() const { return freezeMode >= kFreezeThreshold ? q24::kOne : 0; }

void CRevModel::Mute() {
    if (!isReady || GetMode() != 0) return;
    for (int i = 0; i < kCombs; ++i) {
        combLeft[i].Mute();
        combRight[i].Mute();
    }
    for (int i = 0; i < kAllpasses; ++i) {
        allpassLeft[i].Mute();
        allpassRight[i].Mute();
    }
}

void CRevModel::UpdateCoeffs() {
    if (!isReady) return;
    // v / 2 toward zero
    auto half = [](int32_t v) { return static_cast<int32_t>(static_cast<int64_t>(v) * q24::kOne / (2 * q24::kOne)); };
    wetSame = Mul(Add(half(stereoWidth), q24::kHalf), wetScaled);
    wetCross = Mul(half(q24::Sub(q24::kOne, stereoWidth)), wetScaled);
    if (freezeMode >= kFreezeThreshold) {
        combFeedback = q24::kOne;
        combDamp = 0;
        inputGain = 0;
    } else {
        combFeedback = roomScaled;
        combDamp = dampScaled;
        inputGain = kFixedInputGain;
    }
    for (int i = 0; i < kCombs; ++i) {
        combLeft[i].SetFeedback(combFeedback);
        combRight[i].SetFeedback(combFeedback);
    }
    for (int i = 0; i < kCombs; ++i) {
        combLeft[i].SetDamp(combDamp);
        combRight[i].SetDamp(combDamp);
    }
}

namespace {

constexpr int kChunkFrames = 256;

// A filter's state copied into locals for a run of samples: stores into the
// delay line can then not force the state to be reloaded.
struct CombRun {
    int32_t *buffer;
    int32_t size, pos, state, take, keep, feedback;

    explicit CombRun(const CCombFilter &c)
        : buffer(c.delayBuffer),
          size(c.bufferSize),
          pos(c.bufferPos),
          state(c.lowpassState),
          take(c.dampTake),
          keep(c.dampKeep),
          feedback(c.feedbackGain) {}
    void Store(CCombFilter &c) const {
        c.bufferPos = pos;
        c.lowpassState = state;
    }
    int32_t Step(int32_t *at, int32_t input) {
        const int32_t out = *at;
        state = Add(Mul(take, out), Mul(keep, state));
        *at = Add(input, Mul(feedback, state));
        return out;
    }
};

struct AllpassRun {
    int32_t *buffer;
    int32_t size, pos, feedback;

    explicit AllpassRun(const CAllpassFilter &a)
        : buffer(a.delayBuffer), size(a.bufferSize), pos(a.bufferPos), feedback(a.feedbackGain) {}
    void Store(CAllpassFilter &a) const { a.bufferPos = pos; }
    int32_t Step(int32_t *at, int32_t input) const {
        const int32_t delayed = *at;
        *at = Add(input, Mul(feedback, delayed));
        return q24::Sub(delayed, input);
    }
};

// Samples both delay lines can take before either wraps (at least one, which
// wraps as the per-sample step does).
template <class Run>
int RunLength(const Run &l, const Run &r, int left) {
    int run = left;
    if (l.size - l.pos < run) run = l.size - l.pos;
    if (r.size - r.pos < run) run = r.size - r.pos;
    return run < 1 ? 1 : run;
}

template <class Run>
void Advance(Run &run, int by) {
    run.pos += by;
    if (run.pos >= run.size) run.pos = 0;
}

}  // namespace

#if DQX_X86
// The AVX2 and AVX-512 forms of the chunked run. Within a comb only the
// low-pass is a recursion in time, so the combs run side by side as the lanes
// of a register, a block of frames at a time: a comb's delayed outputs for a
// block are in its delay line before the block writes any of it (no comb is
// shorter than a block), so they are loaded comb by comb (and summed on the
// way), turned into frames for the recursions (the even and the odd combs are
// chains that overlap), and the new samples turned back to be stored comb by
// comb. The take product t is held as (t << 24) + 2^23, so that
//     state' = (keep * state + that) >> 24 = t + Mul(keep, state)
// is three operations. The allpasses touch each sample of a run once, so they
// vectorise over time.
namespace {

// The comb sums of frames from..count-1 a frame at a time: the frames after
// the last whole block of a wide form.
void CombFramesOneByOne(CRevModel &m, const int32_t *in, int32_t *sumL, int32_t *sumR, int from, int count) {
    for (int n = from; n < count; ++n) {
        int32_t l = 0, r = 0;
        for (int i = 0; i < CRevModel::kCombs; ++i) {
            l = Add(l, m.combLeft[i].Process(in[n]));
            r = Add(r, m.combRight[i].Process(in[n]));
        }
        sumL[n] = l;
        sumR[n] = r;
    }
}

// Q24 product of eight lanes by one coefficient (broadcast in c).
DQX_TARGET_AVX2 inline __m256i MulQ24x8(__m256i a, __m256i c) {
    const __m256i round = _mm256_set1_epi64x(q24::kRound);
    __m256i even = _mm256_mul_epi32(a, c);
    __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), c);
    even = _mm256_srli_epi64(_mm256_add_epi64(even, round), 24);
    odd = _mm256_slli_epi64(_mm256_add_epi64(odd, round), 8);
    return _mm256_blend_epi32(even, odd, 0xAA);
}

// Transposes eight rows of eight words (in place).
DQX_TARGET_AVX2 __attribute__((always_inline)) inline void Transpose8(__m256i *v) {
    __m256i a[8], b[8];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = _mm256_unpacklo_epi32(v[2 * i], v[2 * i + 1]);
        a[2 * i + 1] = _mm256_unpackhi_epi32(v[2 * i], v[2 * i + 1]);
    }
#pragma GCC unroll 2
    for (int i = 0; i < 2; ++i) {
        b[4 * i] = _mm256_unpacklo_epi64(a[4 * i], a[4 * i + 2]);
        b[4 * i + 1] = _mm256_unpackhi_epi64(a[4 * i], a[4 * i + 2]);
        b[4 * i + 2] = _mm256_unpacklo_epi64(a[4 * i + 1], a[4 * i + 3]);
        b[4 * i + 3] = _mm256_unpackhi_epi64(a[4 * i + 1], a[4 * i + 3]);
    }
    // b[4i + j], 128-bit lane L: rows 4i..4i+3 of column 4L + j.
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        v[j] = _mm256_permute2x128_si256(b[j], b[4 + j], 0x20);
        v[4 + j] = _mm256_permute2x128_si256(b[j], b[4 + j], 0x31);
    }
}

// The eight combs of each side as the lanes of a register, eight frames at a
// time.
DQX_TARGET_AVX2 void CombsAvx2(CRevModel &m, const int32_t *in, int32_t *sumL, int32_t *sumR, int count) {
    constexpr int kSide = CRevModel::kCombs;
    CCombFilter *combs[2 * kSide];
    alignas(32) int32_t take[2 * kSide], keep[2 * kSide], feedback[2 * kSide], state[2 * kSide];
    for (int i = 0; i < kSide; ++i) {
        combs[i] = &m.combLeft[i];
        combs[kSide + i] = &m.combRight[i];
    }
    for (int c = 0; c < 2 * kSide; ++c) {
        take[c] = combs[c]->dampTake;
        keep[c] = combs[c]->dampKeep;
        feedback[c] = combs[c]->feedbackGain;
        state[c] = combs[c]->lowpassState;
    }
    const __m256i round = _mm256_set1_epi64x(q24::kRound);
    const __m256i high = _mm256_set1_epi64x(~INT64_C(0xFFFFFF));
    __m256i takeEven[2], takeOdd[2], keepEven[2], keepOdd[2], fbEven[2], fbOdd[2], sEven[2], sOdd[2];
    for (int h = 0; h < 2; ++h) {
        takeEven[h] = _mm256_load_si256(reinterpret_cast<const __m256i *>(take + kSide * h));
        keepEven[h] = _mm256_load_si256(reinterpret_cast<const __m256i *>(keep + kSide * h));
        fbEven[h] = _mm256_load_si256(reinterpret_cast<const __m256i *>(feedback + kSide * h));
        sEven[h] = _mm256_load_si256(reinterpret_cast<const __m256i *>(state + kSide * h));
        takeOdd[h] = _mm256_srli_epi64(takeEven[h], 32);
        keepOdd[h] = _mm256_srli_epi64(keepEven[h], 32);
        fbOdd[h] = _mm256_srli_epi64(fbEven[h], 32);
        sOdd[h] = _mm256_srli_epi64(sEven[h], 32);
    }
    alignas(32) int32_t wrapped[2 * kSide][8];
    int pos[2 * kSide];
    for (int c = 0; c < 2 * kSide; ++c) pos[c] = combs[c]->bufferPos;
    int n = 0;
    for (; n + 8 <= count; n += 8) {
        __m256i v[2 * kSide];
#pragma GCC unroll 16
        for (int c = 0; c < 2 * kSide; ++c) {
            const CCombFilter &f = *combs[c];
            const int room = f.bufferSize - pos[c];
            if (room >= 8) {
                v[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(f.delayBuffer + pos[c]));
            } else {
                memcpy(wrapped[c], f.delayBuffer + pos[c], sizeof(int32_t) * static_cast<size_t>(room));
                memcpy(wrapped[c] + room, f.delayBuffer, sizeof(int32_t) * static_cast<size_t>(8 - room));
                v[c] = _mm256_load_si256(reinterpret_cast<const __m256i *>(wrapped[c]));
            }
        }
        __m256i l = v[0], r = v[kSide];
#pragma GCC unroll 8
        for (int i = 1; i < kSide; ++i) {
            l = _mm256_add_epi32(l, v[i]);
            r = _mm256_add_epi32(r, v[kSide + i]);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(sumL + n), l);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(sumR + n), r);
        Transpose8(v);
        Transpose8(v + kSide);
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            const __m256i x = _mm256_set1_epi32(in[n + k]);
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                const __m256i out = v[kSide * h + k];
                const __m256i tEven =
                    _mm256_or_si256(_mm256_and_si256(_mm256_add_epi64(_mm256_mul_epi32(takeEven[h], out), round), high),
                                    round);
                const __m256i tOdd = _mm256_or_si256(
                    _mm256_and_si256(
                        _mm256_add_epi64(_mm256_mul_epi32(takeOdd[h], _mm256_srli_epi64(out, 32)), round), high),
                    round);
                sEven[h] = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(keepEven[h], sEven[h]), tEven), 24);
                sOdd[h] = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(keepOdd[h], sOdd[h]), tOdd), 24);
                const __m256i fEven =
                    _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(fbEven[h], sEven[h]), round), 24);
                const __m256i fOdd = _mm256_slli_epi64(_mm256_add_epi64(_mm256_mul_epi32(fbOdd[h], sOdd[h]), round), 8);
                v[kSide * h + k] = _mm256_add_epi32(x, _mm256_blend_epi32(fEven, fOdd, 0xAA));
            }
        }
        Transpose8(v);
        Transpose8(v + kSide);
#pragma GCC unroll 16
        for (int c = 0; c < 2 * kSide; ++c) {
            CCombFilter &f = *combs[c];
            const int room = f.bufferSize - pos[c];
            if (room >= 8) {
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(f.delayBuffer + pos[c]), v[c]);
                pos[c] = room == 8 ? 0 : pos[c] + 8;
            } else {
                _mm256_store_si256(reinterpret_cast<__m256i *>(wrapped[c]), v[c]);
                memcpy(f.delayBuffer + pos[c], wrapped[c], sizeof(int32_t) * static_cast<size_t>(room));
                memcpy(f.delayBuffer, wrapped[c] + room, sizeof(int32_t) * static_cast<size_t>(8 - room));
                pos[c] = 8 - room;
            }
        }
    }
    for (int h = 0; h < 2; ++h)
        _mm256_store_si256(reinterpret_cast<__m256i *>(state + kSide * h),
                           _mm256_blend_epi32(sEven[h], _mm256_slli_epi64(sOdd[h], 32), 0xAA));
    for (int c = 0; c < 2 * kSide; ++c) {
        combs[c]->lowpassState = state[c];
        combs[c]->bufferPos = pos[c];
    }
    CombFramesOneByOne(m, in, sumL, sumR, n, count);
}

DQX_TARGET_AVX2 void AllpassAvx2(CAllpassFilter &a, int32_t *x, int count) {
    const __m256i feedback = _mm256_set1_epi32(a.feedbackGain);
    int pos = a.bufferPos;
    for (int n = 0; n < count;) {
        int run = a.bufferSize - pos;
        if (run > count - n) run = count - n;
        int32_t *at = a.delayBuffer + pos;
        int32_t *v = x + n;
        int m = 0;
        for (; m + 8 <= run; m += 8) {
            __m256i *d = reinterpret_cast<__m256i *>(at + m);
            __m256i *io = reinterpret_cast<__m256i *>(v + m);
            const __m256i delayed = _mm256_loadu_si256(d);
            const __m256i input = _mm256_loadu_si256(io);
            _mm256_storeu_si256(d, _mm256_add_epi32(input, MulQ24x8(delayed, feedback)));
            _mm256_storeu_si256(io, _mm256_sub_epi32(delayed, input));
        }
        for (; m < run; ++m) {
            const int32_t delayed = at[m];
            at[m] = Add(v[m], Mul(a.feedbackGain, delayed));
            v[m] = q24::Sub(delayed, v[m]);
        }
        n += run;
        pos += run;
        if (pos >= a.bufferSize) pos = 0;
    }
    a.bufferPos = pos;
}

// The AVX-512 form. (GCC 12 takes the undefined
// source operand inside the 512-bit intrinsics for an uninitialised value.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
DQX_TARGET_AVX512 inline __m512i MulQ24x16(__m512i a, __m512i c) {
    const __m512i round = _mm512_set1_epi64(q24::kRound);
    __m512i even = _mm512_mul_epi32(a, c);
    __m512i odd = _mm512_mul_epi32(_mm512_srli_epi64(a, 32), c);
    even = _mm512_srli_epi64(_mm512_add_epi64(even, round), 24);
    odd = _mm512_slli_epi64(_mm512_add_epi64(odd, round), 8);
    return _mm512_mask_blend_epi32(0xAAAA, even, odd);
}

// The sixteen combs (left 0-7, right 0-7), sixteen frames at a time, as two
// banks of eight: the even combs and the odd ones, a comb to a 64-bit lane.
// Each 64-bit word of a comb's sixteen loaded frames holds two frames, so
// turning the eight combs of a bank into frames is a transpose of 64-bit words
// (eight rows of eight), which leaves each word two frames of one comb: the
// first in its low half, where the 32x32 product reads it, the second a shift
// away. The new samples come back the same way, the second frame of a pair put
// in the high half by the shift that takes the product to Q24.
constexpr int kLanes = 2 * CRevModel::kCombs;

// Transposes eight rows of eight 64-bit words (in place).
DQX_TARGET_AVX512 __attribute__((always_inline)) inline void Transpose8x64(__m512i *v) {
    __m512i a[8], b[8];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = _mm512_unpacklo_epi64(v[2 * i], v[2 * i + 1]);
        a[2 * i + 1] = _mm512_unpackhi_epi64(v[2 * i], v[2 * i + 1]);
    }
    // a[2i + h], 128-bit lane L: rows 2i, 2i+1 of column 2L + h.
#pragma GCC unroll 2
    for (int g = 0; g < 2; ++g) {
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            b[4 * g + h] = _mm512_shuffle_i64x2(a[4 * g + h], a[4 * g + 2 + h], 0x88);
            b[4 * g + 2 + h] = _mm512_shuffle_i64x2(a[4 * g + h], a[4 * g + 2 + h], 0xDD);
        }
    }
    // b[4g + 2e + h], lane L: rows 4g + 2(L >> 1), +1 of column 2e + h + 4(L & 1).
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        v[j] = _mm512_shuffle_i64x2(b[j], b[4 + j], 0x88);
        v[4 + j] = _mm512_shuffle_i64x2(b[j], b[4 + j], 0xDD);
    }
}

DQX_TARGET_AVX512 void CombsAvx512(CRevModel &m, const int32_t *in, int32_t *sumL, int32_t *sumR, int count) {
    CCombFilter *combs[kLanes];
    alignas(64) int32_t take[kLanes], keep[kLanes], feedback[kLanes], state[kLanes];
    for (int i = 0; i < CRevModel::kCombs; ++i) {
        combs[i] = &m.combLeft[i];
        combs[CRevModel::kCombs + i] = &m.combRight[i];
    }
    for (int c = 0; c < kLanes; ++c) {
        take[c] = combs[c]->dampTake;
        keep[c] = combs[c]->dampKeep;
        feedback[c] = combs[c]->feedbackGain;
        state[c] = combs[c]->lowpassState;
    }
    const int blocks = count & ~15;
    // Each frame's input as (in << 24) + 2^23: added to the feedback product,
    // the rounded Q24 product and the input sum in bits 24-55 (the per-sample
    // Add(input, Mul(feedback, state)) in 32 bits).
    alignas(64) uint64_t inRounded[kChunkFrames];
    const __m512i round = _mm512_set1_epi64(q24::kRound);
    for (int n = 0; n < blocks; n += 8) {
        const __m512i x = _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + n)));
        _mm512_store_si512(inRounded + n, _mm512_or_si512(_mm512_slli_epi64(x, 24), round));
    }
    const __m512i high = _mm512_set1_epi64(~INT64_C(0xFFFFFF));
    // Even combs in the low halves of the 64-bit lanes, odd ones shifted there.
    const __m512i takeEven = _mm512_load_si512(take), takeOdd = _mm512_srli_epi64(takeEven, 32);
    const __m512i keepEven = _mm512_load_si512(keep), keepOdd = _mm512_srli_epi64(keepEven, 32);
    const __m512i fbEven = _mm512_load_si512(feedback), fbOdd = _mm512_srli_epi64(fbEven, 32);
    __m512i sEven = _mm512_load_si512(state), sOdd = _mm512_srli_epi64(sEven, 32);
    // A block that wraps a line takes its first frames from the end and the
    // rest from the start: masked loads and stores, the start addressed as if
    // it followed the end (the masked-off words are not touched).
    int32_t *buffer[kLanes];
    int size[kLanes], pos[kLanes];
    for (int c = 0; c < kLanes; ++c) {
        buffer[c] = combs[c]->delayBuffer;
        size[c] = combs[c]->bufferSize;
        pos[c] = combs[c]->bufferPos;
    }
    auto wrappedStart = [&](int c, int room) {
        return reinterpret_cast<int32_t *>(reinterpret_cast<uintptr_t>(buffer[c]) - sizeof(int32_t) * room);
    };
    for (int n = 0; n < blocks; n += 16) {
        // v[c]: comb c's sixteen frames, then (even[p], odd[p]) frames 2p, 2p+1.
        __m512i v[kLanes];
#pragma GCC unroll 16
        for (int c = 0; c < kLanes; ++c) {
            const int room = size[c] - pos[c];
            if (room >= 16) {
                v[c] = _mm512_loadu_si512(buffer[c] + pos[c]);
            } else {
                const __mmask16 end = static_cast<__mmask16>((1u << room) - 1);
                v[c] = _mm512_mask_loadu_epi32(_mm512_maskz_loadu_epi32(end, buffer[c] + pos[c]),
                                               static_cast<__mmask16>(~end), wrappedStart(c, room));
            }
        }
        __m512i l = v[0], r = v[CRevModel::kCombs];
#pragma GCC unroll 8
        for (int i = 1; i < CRevModel::kCombs; ++i) {
            l = _mm512_add_epi32(l, v[i]);
            r = _mm512_add_epi32(r, v[CRevModel::kCombs + i]);
        }
        _mm512_storeu_si512(sumL + n, l);
        _mm512_storeu_si512(sumR + n, r);
        __m512i even[8], odd[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            even[j] = v[2 * j];
            odd[j] = v[2 * j + 1];
        }
        Transpose8x64(even);
        Transpose8x64(odd);
#pragma GCC unroll 8
        for (int p = 0; p < 8; ++p) {
            __m512i newEven = _mm512_setzero_si512(), newOdd = _mm512_setzero_si512();
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                const __m512i outEven = h == 0 ? even[p] : _mm512_srli_epi64(even[p], 32);
                const __m512i outOdd = h == 0 ? odd[p] : _mm512_srli_epi64(odd[p], 32);
                const __m512i tEven = _mm512_ternarylogic_epi64(
                    _mm512_add_epi64(_mm512_mul_epi32(takeEven, outEven), round), high, round, 0xEA);
                const __m512i tOdd = _mm512_ternarylogic_epi64(
                    _mm512_add_epi64(_mm512_mul_epi32(takeOdd, outOdd), round), high, round, 0xEA);
                sEven = _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epi32(keepEven, sEven), tEven), 24);
                sOdd = _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epi32(keepOdd, sOdd), tOdd), 24);
                const __m512i x = _mm512_set1_epi64(static_cast<int64_t>(inRounded[n + 2 * p + h]));
                const __m512i fEven = _mm512_add_epi64(_mm512_mul_epi32(fbEven, sEven), x);
                const __m512i fOdd = _mm512_add_epi64(_mm512_mul_epi32(fbOdd, sOdd), x);
                if (h == 0) {
                    newEven = _mm512_srli_epi64(fEven, 24);
                    newOdd = _mm512_srli_epi64(fOdd, 24);
                } else {
                    newEven = _mm512_mask_blend_epi32(0xAAAA, newEven, _mm512_slli_epi64(fEven, 8));
                    newOdd = _mm512_mask_blend_epi32(0xAAAA, newOdd, _mm512_slli_epi64(fOdd, 8));
                }
            }
            even[p] = newEven;
            odd[p] = newOdd;
        }
        Transpose8x64(even);
        Transpose8x64(odd);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            v[2 * j] = even[j];
            v[2 * j + 1] = odd[j];
        }
#pragma GCC unroll 16
        for (int c = 0; c < kLanes; ++c) {
            const int room = size[c] - pos[c];
            if (room >= 16) {
                _mm512_storeu_si512(buffer[c] + pos[c], v[c]);
                pos[c] = room == 16 ? 0 : pos[c] + 16;
            } else {
                const __mmask16 end = static_cast<__mmask16>((1u << room) - 1);
                _mm512_mask_storeu_epi32(buffer[c] + pos[c], end, v[c]);
                _mm512_mask_storeu_epi32(wrappedStart(c, room), static_cast<__mmask16>(~end), v[c]);
                pos[c] = 16 - room;
            }
        }
    }
    _mm512_store_si512(state, _mm512_mask_blend_epi32(0xAAAA, sEven, _mm512_slli_epi64(sOdd, 32)));
    for (int c = 0; c < kLanes; ++c) {
        combs[c]->lowpassState = state[c];
        combs[c]->bufferPos = pos[c];
    }
    CombFramesOneByOne(m, in, sumL, sumR, blocks, count);
}

DQX_TARGET_AVX512 void AllpassAvx512(CAllpassFilter &a, int32_t *x, int count) {
    const __m512i feedback = _mm512_set1_epi32(a.feedbackGain);
    int pos = a.bufferPos;
    for (int n = 0; n < count;) {
        int run = a.bufferSize - pos;
        if (run > count - n) run = count - n;
        int32_t *at = a.delayBuffer + pos;
        int32_t *v = x + n;
        int m = 0;
        for (; m + 16 <= run; m += 16) {
            const __m512i delayed = _mm512_loadu_si512(at + m);
            const __m512i input = _mm512_loadu_si512(v + m);
            _mm512_storeu_si512(at + m, _mm512_add_epi32(input, MulQ24x16(delayed, feedback)));
            _mm512_storeu_si512(v + m, _mm512_sub_epi32(delayed, input));
        }
        for (; m < run; ++m) {
            const int32_t delayed = at[m];
            at[m] = Add(v[m], Mul(a.feedbackGain, delayed));
            v[m] = q24::Sub(delayed, v[m]);
        }
        n += run;
        pos += run;
        if (pos >= a.bufferSize) pos = 0;
    }
    a.bufferPos = pos;
}

// Q24 products of the words in the even positions, in the even words (Down)
// or the odd ones (Up).
DQX_TARGET_AVX512 inline __m512i ProductDown(__m512i a, __m512i b, __m512i round) {
    return _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epi32(a, b), round), 24);
}
DQX_TARGET_AVX512 inline __m512i ProductUp(__m512i a, __m512i b, __m512i round) {
    return _mm512_slli_epi64(_mm512_add_epi64(_mm512_mul_epi32(a, b), round), 8);
}

// The wet/dry mix of frames 0..count-1 (two channels to a frame), eight frames
// at a time; returns the frames done. A frame's left and right are the even
// and odd words of a 64-bit lane, so each product is one 32x32 multiply on the
// word that is its operand, rounded in place: the left results shifted down,
// the right ones up into the odd words.
DQX_TARGET_AVX512 int MixAvx512(const CRevModel &m, int *frames, const int32_t *sumL, const int32_t *sumR, int count) {
    const __m512i round = _mm512_set1_epi64(q24::kRound);
    const __m512i wetSame = _mm512_set1_epi32(m.wetSame), wetCross = _mm512_set1_epi32(m.wetCross);
    const __m512i dry = _mm512_set1_epi32(m.dryGain);
    const __m512i interleave = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
    int n = 0;
    for (; n + 8 <= count; n += 8) {
        const __m512i l = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(sumL + n)));
        const __m512i r = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(sumR + n)));
        const __m512i wet = _mm512_permutex2var_epi32(l, interleave, r);  // L in the even words, R in the odd
        const __m512i wetR = _mm512_srli_epi64(wet, 32);
        const __m512i x = _mm512_loadu_si512(frames + 2 * n);
        const __m512i xR = _mm512_srli_epi64(x, 32);
        const __m512i outL = _mm512_add_epi32(
            _mm512_add_epi32(ProductDown(wet, wetSame, round), ProductDown(wetR, wetCross, round)),
            ProductDown(x, dry, round));
        const __m512i outR = _mm512_add_epi32(
            _mm512_add_epi32(ProductUp(wetR, wetSame, round), ProductUp(wet, wetCross, round)),
            ProductUp(xR, dry, round));
        _mm512_storeu_si512(frames + 2 * n, _mm512_mask_blend_epi32(0xAAAA, outL, outR));
    }
    return n;
}

#pragma GCC diagnostic pop

// The AVX2 form of the mix above, four frames at a time.
DQX_TARGET_AVX2 int MixAvx2(const CRevModel &m, int *frames, const int32_t *sumL, const int32_t *sumR, int count) {
    const __m256i wetSame = _mm256_set1_epi32(m.wetSame), wetCross = _mm256_set1_epi32(m.wetCross);
    const __m256i dry = _mm256_set1_epi32(m.dryGain);
    int n = 0;
    for (; n + 4 <= count; n += 4) {
        const __m128i l = _mm_load_si128(reinterpret_cast<const __m128i *>(sumL + n));
        const __m128i r = _mm_load_si128(reinterpret_cast<const __m128i *>(sumR + n));
        const __m256i same = _mm256_set_m128i(_mm_unpackhi_epi32(l, r), _mm_unpacklo_epi32(l, r));
        const __m256i cross = _mm256_shuffle_epi32(same, 0xB1);
        __m256i *io = reinterpret_cast<__m256i *>(frames + 2 * n);
        const __m256i x = _mm256_loadu_si256(io);
        const __m256i y =
            _mm256_add_epi32(_mm256_add_epi32(MulQ24x8(same, wetSame), MulQ24x8(cross, wetCross)), MulQ24x8(x, dry));
        _mm256_storeu_si256(io, y);
    }
    return n;
}

struct Avx2Passes {
    static constexpr auto Combs = CombsAvx2;
    static constexpr auto Allpass = AllpassAvx2;
    static constexpr auto Mix = MixAvx2;
};

struct Avx512Passes {
    static constexpr auto Combs = CombsAvx512;
    static constexpr auto Allpass = AllpassAvx512;
    static constexpr auto Mix = MixAvx512;
};

// Whether every comb holds a block of the wide forms (sixteen frames), as the
// standard lengths do.
bool CombsHoldABlock(const CRevModel &m) {
    for (int i = 0; i < CRevModel::kCombs; ++i)
        if (m.combLeft[i].bufferSize < 16 || m.combRight[i].bufferSize < 16) return false;
    return true;
}

// Runs with the passes of one level; the frames' entry is AVX2.
template <class Passes>
DQX_TARGET_AVX2 void ProcessInterleaved(CRevModel &m, int *left, int frames, int stride) {
    alignas(64) int32_t in[kChunkFrames], sumL[kChunkFrames], sumR[kChunkFrames];
    const __m256i gain = _mm256_set1_epi32(m.inputGain);
    while (frames > 0) {
        const int count = frames < kChunkFrames ? frames : kChunkFrames;
        int n = 0;
        if (stride == 2) {
            for (; n + 8 <= count; n += 8) {
                const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(left + 2 * n));
                const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(left + 2 * n + 8));
                const __m256i both = _mm256_permute4x64_epi64(_mm256_hadd_epi32(a, b), 0xD8);
                _mm256_store_si256(reinterpret_cast<__m256i *>(in + n), MulQ24x8(both, gain));
            }
        }
        for (; n < count; ++n) {
            const int *frame = left + static_cast<ptrdiff_t>(n) * stride;
            in[n] = Mul(m.inputGain, Add(frame[0], frame[1]));
        }
        // The comb passes store the sums (no clearing needed).
        Passes::Combs(m, in, sumL, sumR, count);
        for (int i = 0; i < CRevModel::kAllpasses; ++i) {
            Passes::Allpass(m.allpassLeft[i], sumL, count);
            Passes::Allpass(m.allpassRight[i], sumR, count);
        }
        n = stride == 2 ? Passes::Mix(m, left, sumL, sumR, count) : 0;
        for (; n < count; ++n) {
            int *frame = left + static_cast<ptrdiff_t>(n) * stride;
            const int32_t L = frame[0], R = frame[1];
            frame[0] = Add(Mul(m.wetSame, sumL[n]), Mul(m.wetCross, sumR[n]), Mul(m.dryGain, L));
            frame[1] = Add(Mul(m.wetSame, sumR[n]), Mul(m.wetCross, sumL[n]), Mul(m.dryGain, R));
        }
        left += static_cast<ptrdiff_t>(count) * stride;
        frames -= count;
    }
}

}  // namespace
#endif

void CRevModel::ProcessReplace(int *left, int *right, int frames, int stride) {
    if (!isReady) return;
    // Filters run one after another over a chunk of frames, a left and right
    // pair at a time. The comb sums wrap, so their order does not matter.
    // Only for interleaved frames that do not overlap: otherwise a frame's
    // input could be an earlier frame's output.
    if (right == left + 1 && stride >= 2) {
#if DQX_X86
        if (dqx::cpu::Has(dqx::cpu::Level::Avx2) && CombsHoldABlock(*this)) {
            if (dqx::cpu::Has(dqx::cpu::Level::Avx512)) return ProcessInterleaved<Avx512Passes>(*this, left, frames, stride);
            return ProcessInterleaved<Avx2Passes>(*this, left, frames, stride);
        }
#endif
        int32_t in[kChunkFrames], sumL[kChunkFrames], sumR[kChunkFrames];
        while (frames > 0) {
            const int count = frames < kChunkFrames ? frames : kChunkFrames;
            for (int n = 0; n < count; ++n) {
                const int *frame = left + static_cast<ptrdiff_t>(n) * stride;
                in[n] = Mul(inputGain, Add(frame[0], frame[1]));
                sumL[n] = 0;
                sumR[n] = 0;
            }
            for (int i = 0; i < kCombs; ++i) {
                CombRun l(combLeft[i]), r(combRight[i]);
                for (int n = 0; n < count;) {
                    const int run = RunLength(l, r, count - n);
                    int32_t *atL = l.buffer + l.pos, *atR = r.buffer + r.pos;
                    for (int m = 0; m < run; ++m) {
                        sumL[n + m] = Add(sumL[n + m], l.Step(atL + m, in[n + m]));
                        sumR[n + m] = Add(sumR[n + m], r.Step(atR + m, in[n + m]));
                    }
                    Advance(l, run);
                    Advance(r, run);
                    n += run;
                }
                l.Store(combLeft[i]);
                r.Store(combRight[i]);
            }
            for (int i = 0; i < kAllpasses; ++i) {
                AllpassRun l(allpassLeft[i]), r(allpassRight[i]);
                for (int n = 0; n < count;) {
                    const int run = RunLength(l, r, count - n);
                    int32_t *atL = l.buffer + l.pos, *atR = r.buffer + r.pos;
                    for (int m = 0; m < run; ++m) {
                        sumL[n + m] = l.Step(atL + m, sumL[n + m]);
                        sumR[n + m] = r.Step(atR + m, sumR[n + m]);
                    }
                    Advance(l, run);
                    Advance(r, run);
                    n += run;
                }
                l.Store(allpassLeft[i]);
                r.Store(allpassRight[i]);
            }
            for (int n = 0; n < count; ++n) {
                int *frame = left + static_cast<ptrdiff_t>(n) * stride;
                const int32_t L = frame[0], R = frame[1];
                frame[0] = Add(Mul(wetSame, sumL[n]), Mul(wetCross, sumR[n]), Mul(dryGain, L));
                frame[1] = Add(Mul(wetSame, sumR[n]), Mul(wetCross, sumL[n]), Mul(dryGain, R));
            }
            left += static_cast<ptrdiff_t>(count) * stride;
            frames -= count;
        }
        return;
    }
    for (int n = 0; n < frames; ++n) {
        const int32_t L = *left;
        const int32_t R = *right;
        const int32_t in = Mul(inputGain, Add(L, R));
        int32_t sumL = 0;
        int32_t sumR = 0;
        for (int i = 0; i < kCombs; ++i) {
            sumL = Add(sumL, combLeft[i].Process(in));
            sumR = Add(sumR, combRight[i].Process(in));
        }
        for (int i = 0; i < kAllpasses; ++i) {
            sumL = allpassLeft[i].Process(sumL);
            sumR = allpassRight[i].Process(sumR);
        }
        *left = Add(Mul(wetSame, sumL), Mul(wetCross, sumR), Mul(dryGain, L));
        *right = Add(Mul(wetSame, sumR), Mul(wetCross, sumL), Mul(dryGain, R));
        left += stride;
        right += stride;
    }
}

Reverberation::Reverberation()
    : appliedRoomSize(0.0f),
      appliedWidth(0.0f),
      appliedDamp(0.0f),
      appliedWet(0.0f),
      appliedDry(0.5f),
      requestedRoomSize(0.0f),
      requestedWidth(0.0f),
      requestedDamp(0.0f),
      requestedWet(0.0f),
      requestedDry(0.5f),
      sampleRate(44100),
      channelCount(2),
      isEnabled(false) {
    revModel.SetRoomSize(0);
    revModel.SetWidth(0);
    revModel.SetDamp(0);
    revModel.SetWet(0);
    revModel.SetDry(8388608);
    revModel.Reset();
}

void Reverberation::SetSamplingRate(unsigned rate) {
    if (rate == sampleRate) return;
    sampleRate = rate;
    revModel.Reset();
}

int Reverberation::SetEnable(bool on) {
    if (!isEnabled && on) Reset();
    const bool changed = isEnabled != on;
    isEnabled = on;
    return changed ? 1 : 0;
}

void Reverberation::Process(int *frames, unsigned frameCount) {
    struct Parameter {
        float &applied;
        float requested;
        void (CRevModel::*set)(int);
    };
    const Parameter parameters[] = {
        {appliedRoomSize, requestedRoomSize, &CRevModel::SetRoomSize},
        {appliedWidth, requestedWidth, &CRevModel::SetWidth},
        {appliedDamp, requestedDamp, &CRevModel::SetDamp},
        {appliedWet, requestedWet, &CRevModel::SetWet},
        {appliedDry, requestedDry, &CRevModel::SetDry},
    };
    for (const Parameter &p : parameters) {
        if (p.requested != p.applied) {
            p.applied = p.requested;
            (revModel.*p.set)(q24::FromFloat(p.requested));
        }
    }
    if (!isEnabled || channelCount != 2 || frames == nullptr) return;
    revModel.ProcessReplace(frames, frames + 1, static_cast<int>(frameCount), 2);
}
