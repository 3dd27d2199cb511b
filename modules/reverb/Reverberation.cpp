#include "modules/reverb/Reverberation.h"

#include <cstring>

#include "buffers/FixedPoint.h"
#include "platform/Alloc.h"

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

void CRevModel::ProcessReplace(int *left, int *right, int frames, int stride) {
    if (!isReady) return;
    // Filters run one after another over a chunk of frames, a left and right
    // pair at a time. The comb sums wrap, so their order does not matter.
    // Only for interleaved frames that do not overlap: otherwise a frame's
    // input could be an earlier frame's output.
    if (right == left + 1 && stride >= 2) {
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
