/*
 * Enhances bass in place on interleaved Q24 samples, mono or stereo. The setters store a value and
 * pass it on to whatever depends on it: rate and speaker frequency redesign the low-pass, rate and
 * factor set the subwoofer gain. Switching on, or changing channels or mode, goes through Reset,
 * which restarts the FIFO and the fade. Process first fades the block, then hands it to the path
 * of the current mode, so the fade shapes what the filters receive.
 */
#include "modules/bass_clarity/DrelmBass.h"

#include <cmath>

#include "buffers/FixedPoint.h"
#include "modules/bass_clarity/DrelmBassLanes.h"
#include "modules/bass_clarity/SteadyBiquad.h"
#include "platform/Alloc.h"
#include "platform/Cpu.h"

// The four parts live on the heap and any of them may fail to be created. In that case ready stays
// false and Process passes the audio through, so the paths behind it need no null checks of their
// own.
DrelmBass::DrelmBass()
    : polyphase(nullptr),
      bassLowPass(nullptr),
      subwoofer(nullptr),
      bassFifo(nullptr),
      enabled(false),
      ready(false),
      processMode(0),
      samplingRate(44100),
      channelCount(2),
      fadeStep(tuning::bass::FadeStep(44100)),
      fadeGain(0),
      speakerFrequency(tuning::bass::kDefaultSpeakerHz),
      bassFactor(0) {
    polyphase = dqx::NewObject<Polyphase>(tuning::bass::kPolyphaseVariant);
    bassLowPass = dqx::NewObject<FixedBiquad>();
    subwoofer = dqx::NewObject<Subwoofer>();
    bassFifo = dqx::NewObject<WaveBuffer_I32>(1u, tuning::bass::kFifoSamples);
    if (bassLowPass) {
        bassLowPass->Reset();
        DesignLowPass();
    }
    if (subwoofer) subwoofer->SetBassGain(44100, 0.0f);
    // Must come after the four allocations, since it records whether they all succeeded.
    ready = PartsExist();
    Reset();
}

DrelmBass::~DrelmBass() {
    dqx::DeleteObject(polyphase);
    dqx::DeleteObject(bassLowPass);
    dqx::DeleteObject(subwoofer);
    dqx::DeleteObject(bassFifo);
}

// Returns 1 only when the state really changes. Reset runs before the flag is set, so the first
// block after switching on starts with a fade gain of 0 and a FIFO holding nothing but its latency
// zeros.
int DrelmBass::SetEnable(bool enable) {
    if (!enabled && enable) Reset();
    if (enable == enabled) return 0;
    enabled = enable;
    return 1;
}

// Converts the Q24 factor back to a real number before scaling: 25165824 / 16777216 = 1.5.
float DrelmBass::SubwooferLevel() const {
    return static_cast<float>(bassFactor) * (1.0f / 16777216.0f) * tuning::bass::kSubwooferLevelPerFactor;
}

void DrelmBass::UpdateFadeStep() {
    // A rate that is not positive would divide by zero or never finish the fade.
    fadeStep = samplingRate > 0 ? tuning::bass::FadeStep(samplingRate) : q24::kOne;
}

void DrelmBass::DesignLowPass() {
    if (bassLowPass == nullptr) return;
    // A rate lowered after SetSpeaker can leave the frequency at or above half
    // the rate, where the design turns unstable: keep it just below.
    int64_t hz = speakerFrequency;
    // At a rate of 8000 a stored 5000 Hz becomes (8000 - 1) / 2 = 3999. The 64-bit type keeps the
    // doubling from overflowing. The stored speakerFrequency is not changed, so it applies again
    // once the rate allows it.
    if (hz * 2 >= samplingRate) hz = (static_cast<int64_t>(samplingRate) - 1) / 2;
    // Very low or non-positive rates end up here: a rate of 2 gives (2 - 1) / 2 = 0, which is
    // raised to 1.
    if (hz < 1) hz = 1;
    bassLowPass->SetLowPassParameter(0, static_cast<float>(hz), static_cast<float>(samplingRate), kBassQ);
}

// Does not call Reset, so a fade in progress goes on from its present gain, only with the new
// step.
void DrelmBass::SetSamplingRate(unsigned rate) {
    const int32_t newRate = static_cast<int32_t>(rate);
    if (newRate == samplingRate) return;
    samplingRate = newRate;
    UpdateFadeStep();
    if (polyphase) polyphase->SetSamplingRate(samplingRate);
    DesignLowPass();
    if (subwoofer) subwoofer->SetBassGain(samplingRate, SubwooferLevel());
}

void DrelmBass::SetChannels(unsigned channels) {
    const int32_t count = static_cast<int32_t>(channels);
    if (count == channelCount) return;
    // PartsExist is asked again so that returning to a valid count cannot turn processing on when
    // a part is missing.
    ready = (count == 1 || count == 2) && PartsExist();
    channelCount = count;
    Reset();
}

void DrelmBass::SetProcessMode(int mode) {
    if (mode < 0 || mode > 2 || mode == processMode) return;
    processMode = mode;
    Reset();
}

void DrelmBass::SetSpeaker(int hz) {
    // At 44100 Hz the highest frequency accepted is 22049; 22050 doubles to exactly the rate and
    // is ignored.
    if (hz <= 0 || static_cast<int64_t>(hz) * 2 >= samplingRate) return;
    if (hz == speakerFrequency) return;
    speakerFrequency = hz;
    DesignLowPass();
}

void DrelmBass::SetBassFactor(float factor) {
    const float current = static_cast<float>(bassFactor) * (1.0f / 16777216.0f);
    // The comparison is with the stored factor, not the last request, so a run of tiny steps takes
    // effect once their sum exceeds the tolerance.
    if (fabsf(current - factor) <= tuning::bass::kFactorTolerance) return;
    bassFactor = q24::FromFloat(factor);
    if (subwoofer) subwoofer->SetBassGain(samplingRate, SubwooferLevel());
}

void DrelmBass::Reset() {
    if (polyphase) {
        polyphase->SetSamplingRate(samplingRate);
        polyphase->SetChannels(channelCount);
        polyphase->Reset();
    }
    if (bassFifo) {
        bassFifo->Reset();
        // The FIFO starts kLatency samples deep, so each bass sample is read that many frames
        // after it was written. This lines it up with the output of the polyphase part.
        bassFifo->PushZeros(static_cast<uint32_t>(Polyphase::kLatency));
    }
    if (subwoofer) subwoofer->SetBassGain(samplingRate, SubwooferLevel());
    UpdateFadeStep();
    fadeGain = 0;
}

// Every channel of a frame gets the same gain, and the gain moves on after the frame. With a step
// of kOne, frame 0 is multiplied by 0 and the loop then ends, leaving frame 1 at full level.
void DrelmBass::FadeIn(int *buffer, int frames) {
    for (int i = 0; i < frames && fadeGain != q24::kOne; ++i) {
        for (int c = 0; c < channelCount; ++c) {
            int32_t &s = buffer[i * channelCount + c];
            s = q24::Mul(fadeGain, s);
        }
        const int64_t next = static_cast<int64_t>(fadeGain) + fadeStep;
        // The loop ends on equality with kOne, so the gain has to land on it exactly and not step
        // past it.
        fadeGain = next > q24::kOne ? q24::kOne : static_cast<int32_t>(next);
    }
}

// Mono takes the sample, stereo half the sum of the pair, rounded.
int32_t DrelmBass::BassInput(const int *buffer, int frame) const {
    if (channelCount == 1) return buffer[frame];
    return q24::Mul(q24::Add(buffer[2 * frame], buffer[2 * frame + 1]), q24::kHalf);
}

void DrelmBass::AddBass(int *buffer, int frames) {
    // The steady form is used only when no coefficient ramp is pending; mono and ramping blocks
    // take the general loop below.
    if (bassLowPass->rampLeft == 0 && channelCount == 2) {
        // Locals: stores into the buffer could otherwise alias the section and the factor.
        SteadyBiquad lowPass(*bassLowPass);
        const int32_t factor = bassFactor;
        for (int i = 0; i < frames; ++i) {
            int32_t &l = buffer[2 * i], &r = buffer[2 * i + 1];
            // With a factor of 0.5, a frame of 1000 and 1000 feeds 1000 to the low-pass. If that
            // returns 1000, add is 500 and both samples become 1500.
            const int32_t add = q24::Mul(factor, lowPass.Step(q24::Mul(q24::Add(l, r), q24::kHalf)));
            l = q24::Add(l, add);
            r = q24::Add(r, add);
        }
        // Carries the filter state into the next block; without it each block would start from
        // stale history and click.
        lowPass.StoreTo(*bassLowPass);
        return;
    }
    for (int i = 0; i < frames; ++i) {
        const int32_t add = q24::Mul(bassFactor, bassLowPass->ProcessSample(BassInput(buffer, i)));
        for (int c = 0; c < channelCount; ++c) buffer[i * channelCount + c] = q24::Add(buffer[i * channelCount + c], add);
    }
}

// A local copy of the section: stores into the FIFO could otherwise alias its state.
void DrelmBass::AddDelayedBassRamping(const int *buffer, int32_t *fresh, int frames) {
    FixedBiquad lowPass = *bassLowPass;
    if (channelCount == 2) {
        for (int i = 0; i < frames; ++i)
            fresh[i] = lowPass.ProcessSample(q24::Mul(q24::Add(buffer[2 * i], buffer[2 * i + 1]), q24::kHalf));
    } else {
        for (int i = 0; i < frames; ++i) fresh[i] = lowPass.ProcessSample(BassInput(buffer, i));
    }
    *bassLowPass = lowPass;
}

void DrelmBass::AddDelayedBass(int *buffer, int frames) {
    // The push only reserves the slots; the bass samples overwrite them.
    if (!bassFifo->PushSamples(buffer, static_cast<uint32_t>(frames))) return;
    int32_t *fifo = bassFifo->GetCurrentBufferI32Ptr();
    // The new samples sit at the end of the FIFO. With 100 samples waiting and 256 pushed,
    // sampleCount is 356 and fresh starts at index 100.
    int32_t *fresh = fifo + (bassFifo->sampleCount - static_cast<uint32_t>(frames));
    // The low-pass must read the buffer before the polyphase step rewrites it, because the bass is
    // taken from the full signal.
    if (bassLowPass->rampLeft == 0) {
        SteadyBiquad lowPass(*bassLowPass);
        if (channelCount == 2) {
            lowPass.RunHalfSums(buffer, fresh, frames);
        } else {
            lowPass.Run(buffer, fresh, frames);
        }
        lowPass.StoreTo(*bassLowPass);
    } else {
        AddDelayedBassRamping(buffer, fresh, frames);
    }

    if (polyphase->Process(buffer, frames) != frames) return;
    // Locals: stores into the buffer could otherwise alias the members.
    const int32_t factor = bassFactor;
    if (channelCount == 2) {
        int i = 0;
        // Armv7 NEON: 13 instructions per stereo frame fewer than the
        // plain loop; x86 SSE2 lanes are within 2 % of the former AVX2 form.
        if (q24::lanes::Baseline::kLanes > 1 && dqx::cpu::Has(dqx::cpu::Level::Baseline))
            i = drelm_bass::AddToPairs<q24::lanes::Baseline>(buffer, fifo, frames, factor);
        // Finishes what the lane kernel left: with 4 lanes and 10 frames it handles 8, and this
        // loop the last 2. If the kernel did not run, i is still 0 and the loop does them all.
        for (; i < frames; ++i) {
            const int32_t add = q24::Mul(factor, fifo[i]);
            buffer[2 * i] = q24::Add(buffer[2 * i], add);
            buffer[2 * i + 1] = q24::Add(buffer[2 * i + 1], add);
        }
    } else {
        for (int i = 0; i < frames; ++i) buffer[i] = q24::Add(buffer[i], q24::Mul(factor, fifo[i]));
    }
    // Removes as many samples as were pushed, so the depth returns to the latency set up in Reset.
    bassFifo->PopSamples(static_cast<uint32_t>(frames), false);
}

int DrelmBass::Process(int *buffer, int frames) {
    if (!enabled || !ready || buffer == nullptr || frames <= 0) return frames;
    FadeIn(buffer, frames);
    switch (processMode) {
    case 0: AddBass(buffer, frames); break;
    case 1: AddDelayedBass(buffer, frames); break;
    case 2: subwoofer->Process(buffer, channelCount, frames); break;
    default: break;
    }
    return frames;
}
