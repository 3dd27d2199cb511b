/*
 * Turns interleaved stereo frames into their reverberated mix in Q24 arithmetic, in place.
 * Reverberation keeps float settings and, at the start of each Process, hands the changed ones to
 * CRevModel, which turns them into gains and copies the loop gains into its combs. The model owns
 * all delay memory; the comb and allpass filters hold borrowed pointers into it. Audio is summed
 * to mono, runs through each side's parallel combs and then its allpasses in series, and is mixed
 * with the dry input. If an allocation fails, isReady stays 0 and the model's setters and
 * processing do nothing.
 */
#include "modules/reverb/Reverberation.h"

#include <cstring>

#include "buffers/FixedPoint.h"
#include "modules/reverb/ReverbKernels.h"
#include "platform/Alloc.h"
#include "platform/Cpu.h"

using q24::Add;
using q24::Mul;

CCombFilter::CCombFilter()
    : feedbackGain(0), lowpassState(0), dampKeep(0), dampTake(0), delayBuffer(nullptr), bufferSize(0), bufferPos(0) {}

// The buffer stays owned by the caller. The position is not rewound, so this belongs before the
// first Process, while it is still 0.
void CCombFilter::SetBuffer(int *buffer, int size) {
    delayBuffer = buffer;
    bufferSize = size;
}

// Returns the sample stored bufferSize calls ago, so an input is first heard one full pass later.
// Needs a buffer, as there is no null check here.
int CCombFilter::Process(int input) {
    const int32_t out = delayBuffer[bufferPos];
    // The low-pass sits inside the loop: the state must be updated before it is fed back, so that
    // each pass round the line is damped once more.
    lowpassState = Add(Mul(dampTake, out), Mul(dampKeep, lowpassState));
    delayBuffer[bufferPos] = Add(input, Mul(feedbackGain, lowpassState));
    if (++bufferPos >= bufferSize) bufferPos = 0;
    return out;
}

void CCombFilter::Mute() {
    if (delayBuffer != nullptr) memset(delayBuffer, 0, sizeof(int32_t) * static_cast<size_t>(bufferSize));
}

void CCombFilter::SetDamp(dqx::q24 value) {
    dampKeep = value;
    dampTake = q24::Sub(q24::kOne, value);
}

CAllpassFilter::CAllpassFilter() : feedbackGain(0), delayBuffer(nullptr), bufferSize(0), bufferPos(0) {}

void CAllpassFilter::SetBuffer(int *buffer, int size) {
    delayBuffer = buffer;
    bufferSize = size;
}

// With feedback 0.5 a unit impulse gives -1 at once, then 1, 0.5, 0.25 and so on, one value every
// bufferSize calls.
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

namespace {
using namespace tuning::reverb;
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
    // The destructor passes every entry to PageFree, even after an early return below, so none may
    // be left indeterminate.
    for (int32_t *&b : delayBuffers) b = nullptr;

    // Order: comb L0, R0, L1, R1, ..., then allpass L0, R0, ...
    int sizes[kBuffers];
    // Left and right alternate: comb 0 takes entries 0 and 1 with 1116 and 1139 samples, and
    // allpass 0 entries 16 and 17 with 556 and 579. The wiring further down relies on the same
    // indices.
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
        // Buffers already obtained stay in the array for the destructor to free.
        if (delayBuffers[i] == nullptr) return;  // inert
    }

    // Must come before the setters below, which return at once while this is 0.
    isReady = 1;
    for (int i = 0; i < kCombs; ++i) {
        combLeft[i].SetBuffer(delayBuffers[2 * i], sizes[2 * i]);
        combRight[i].SetBuffer(delayBuffers[2 * i + 1], sizes[2 * i + 1]);
    }
    for (int i = 0; i < kAllpasses; ++i) {
        const int k = 2 * kCombs + 2 * i;
        allpassLeft[i].SetBuffer(delayBuffers[k], sizes[k]);
        allpassRight[i].SetBuffer(delayBuffers[k + 1], sizes[k + 1]);
        allpassLeft[i].SetFeedback(kAllpassFeedback);
        allpassRight[i].SetFeedback(kAllpassFeedback);
    }
    SetWet(kInitialWet);
    SetRoomSize(kInitialRoomSize);
    SetDry(kInitialDry);
    SetDamp(kInitialDamp);
    SetWidth(kInitialWidth);
    SetMode(0);
    Reset();
}

CRevModel::~CRevModel() {
    // The filters only borrowed these pointers and release nothing themselves.
    for (int32_t *b : delayBuffers) dqx::PageFree(b);
}

// Size 0.5 gives a comb feedback of 0.84 and size 1 gives 0.98, so sizes within 0..1 keep the loop
// below one and the tail decays.
void CRevModel::SetRoomSize(dqx::q24 value) {
    if (!isReady) return;
    roomScaled = Add(Mul(value, kRoomScale), kRoomOffset);
    UpdateCoeffs();
}

void CRevModel::SetDamp(dqx::q24 value) {
    if (!isReady) return;
    dampScaled = Mul(value, kDampScale);
    UpdateCoeffs();
}

void CRevModel::SetWet(dqx::q24 value) {
    if (!isReady) return;
    wetScaled = Add(value, value, value);
    UpdateCoeffs();
}

// Doubled, so 0.5 is unit gain. ProcessReplace reads it directly, hence no UpdateCoeffs.
void CRevModel::SetDry(dqx::q24 value) {
    if (!isReady) return;
    dryGain = Add(value, value);
}

void CRevModel::SetWidth(dqx::q24 value) {
    if (!isReady) return;
    stereoWidth = value;
    UpdateCoeffs();
}

void CRevModel::SetMode(dqx::q24 value) {
    if (!isReady) return;
    freezeMode = value;
    UpdateCoeffs();
}

dqx::q24 CRevModel::GetMode() const { return freezeMode >= kFreezeThreshold ? q24::kOne : 0; }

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
    // Width 1 gives the whole wet level to the own side and none to the other; width 0.5 splits it
    // 0.75 to 0.25; width 0 gives both sides the same half-and-half mix.
    wetSame = Mul(Add(half(stereoWidth), q24::kHalf), wetScaled);
    wetCross = Mul(half(q24::Sub(q24::kOne, stereoWidth)), wetScaled);
    // Feedback one, no damping and no input make each comb rewrite what it reads, so the tail
    // circulates undiminished. The dry path is unaffected, and roomScaled and dampScaled survive
    // for when the mode is left.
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

void CRevModel::ProcessReplace(int *left, int *right, int frames, int stride) {
    if (!isReady) return;
    // Interleaved frames that do not overlap (otherwise a frame's input could
    // be an earlier frame's output) run a chunk at a time on vector lanes.
    // Measured, the reverb alone through the library, per stereo frame: guest
    // instructions from this loop to the lanes ARMv7 NEON 1054 -> 114, AArch64
    // 714 -> 100 (with the idle chain's 31 and 28; bench/compare/arm.sh); on
    // x86 (Google Benchmark) 35 ns -> SSE2 27 ns, AVX2 9.1 ns, AVX2 with the
    // combs on the AVX-512 lanes 5.4 ns. Those lanes keep the headphone chain
    // 8.5 times as fast as its sox equivalent (7.8 on AVX2 lanes alone) and the
    // speaker chain 11.3 (9.3), on an AVX-512 processor (bench/compare, round
    // by round).
    if (right == left + 1 && stride >= 2) {
#if DQX_X86
        // Widest lanes first, since a processor with the higher level would normally pass the
        // lower tests too.
        if (dqx::cpu::Has(dqx::cpu::Level::Avx512)) return reverb::RunLanesAvx512(*this, left, frames, stride);
        if (dqx::cpu::Has(dqx::cpu::Level::Avx2)) return reverb::RunLanesAvx2(*this, left, frames, stride);
#endif
        if (dqx::cpu::Has(dqx::cpu::Level::Baseline)) return reverb::RunLanes(*this, left, frames, stride);
    }
    // The plain loop, a frame at a time.
    for (int n = 0; n < frames; ++n) {
        const int32_t L = *left;
        const int32_t R = *right;
        // All combs of both sides get this same mono input; the sides differ only through the
        // right's longer delay lines and the final mix.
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

// Applied and requested values start equal, so the first Process would send nothing; the body
// therefore sends the defaults itself. They replace the model's own initial settings: wet 0, and
// dry 0.5 for unit gain.
Reverberation::Reverberation()
    : appliedRoomSize(0.0f),
      appliedWidth(0.0f),
      appliedDamp(0.0f),
      appliedWet(0.0f),
      appliedDry(kDefaultDry),
      requestedRoomSize(0.0f),
      requestedWidth(0.0f),
      requestedDamp(0.0f),
      requestedWet(0.0f),
      requestedDry(kDefaultDry),
      sampleRate(44100),
      channelCount(2),
      isEnabled(false) {
    // The model starts on the default settings.
    revModel.SetRoomSize(q24::FromFloat(appliedRoomSize));
    revModel.SetWidth(q24::FromFloat(appliedWidth));
    revModel.SetDamp(q24::FromFloat(appliedDamp));
    revModel.SetWet(q24::FromFloat(appliedWet));
    revModel.SetDry(q24::FromFloat(appliedDry));
    revModel.Reset();
}

// Delay lengths are fixed in frames and do not follow the rate; a new rate only clears the delay
// lines.
void Reverberation::SetSamplingRate(unsigned rate) {
    if (rate == sampleRate) return;
    sampleRate = rate;
    revModel.Reset();
}

int Reverberation::SetEnable(bool on) {
    // Tests the old flag, so it must precede the assignment. Only a switch from off to on clears
    // the lines, which keeps an old tail from sounding again.
    if (!isEnabled && on) Reset();
    const bool changed = isEnabled != on;
    isEnabled = on;
    return changed ? 1 : 0;
}

void Reverberation::Process(int *frames, unsigned frameCount) {
    struct Parameter {
        float &applied;
        float requested;
        void (CRevModel::*set)(dqx::q24);
    };
    // Each entry refers to the applied member, so the loop's assignment updates the object, and
    // pairs it with the setter to call.
    const Parameter parameters[] = {
        {appliedRoomSize, requestedRoomSize, &CRevModel::SetRoomSize},
        {appliedWidth, requestedWidth, &CRevModel::SetWidth},
        {appliedDamp, requestedDamp, &CRevModel::SetDamp},
        {appliedWet, requestedWet, &CRevModel::SetWet},
        {appliedDry, requestedDry, &CRevModel::SetDry},
    };
    // Runs before the enable check, so settings reach the model even while the effect is off.
    for (const Parameter &p : parameters) {
        if (p.requested != p.applied) {
            p.applied = p.requested;
            (revModel.*p.set)(q24::FromFloat(p.requested));
        }
    }
    if (!isEnabled || channelCount != 2 || frames == nullptr) return;
    // Adjacent channels with a stride of 2 meet ProcessReplace's condition for the vector lanes.
    revModel.ProcessReplace(frames, frames + 1, static_cast<int>(frameCount), 2);
}
