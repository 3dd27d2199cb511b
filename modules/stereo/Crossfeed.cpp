#include "modules/stereo/Crossfeed.h"

#include <cmath>
#include <cstddef>

#include "buffers/FixedPoint.h"
#include "buffers/Q24Lanes.h"
#include "modules/stereo/CrossfeedWide.h"
#include "modules/stereo/StereoLanes.h"
#include "platform/Cpu.h"

#if DQX_X86
#include <immintrin.h>
#endif

using q24::Add;
using q24::Mul;

Crossfeed::Crossfeed()
    : a0Lo(0),
      b1Lo(0),
      a0Hi(0),
      a1Hi(0),
      b1Hi(0),
      outputGain(0),
      prevLeft(0),
      prevRight(0),
      lowLeft(0),
      lowRight(0),
      highLeft(0),
      highRight(0),
      presetWord(kDefaultPreset),
      sampleRate(44100),
      channelCount(2) {
    Reset();
}

void Crossfeed::SetPreset(unsigned word) {
    presetWord = word;
    Reset();
}

// The cutoff is or-ed in unmasked, as the preset word has always been built.
void Crossfeed::SetCutoff(int hz) { SetPreset(static_cast<uint32_t>(hz) | (presetWord & 0xFFFF0000u)); }

void Crossfeed::SetFeedback(float db) {
    // One decimal is kept: 4.5 dB becomes 45, stored as 0x002D in the upper half beside the
    // unchanged cutoff.
    const int32_t tenths = q24::TruncToInt32(static_cast<double>(db * 10.0f));
    SetPreset((presetWord & 0xFFFFu) | (static_cast<uint32_t>(tenths) << 16));
}

float Crossfeed::GetFeedback() const { return static_cast<float>(presetWord >> 16) / 10.0f; }

float Crossfeed::GetLevelDelay() const {
    const int cutoff = GetCutoff();
    using namespace tuning::crossfeed;
    if (cutoff < kLevelDelayLowestHz || cutoff > kLevelDelayHighestHz) return 0.0f;
    return kLevelDelayHz / static_cast<float>(cutoff) * kLevelDelayScale;
}

void Crossfeed::SetSamplingRate(int rate) {
    if (rate == sampleRate) return;
    sampleRate = rate;
    Reset();
}

void Crossfeed::SetChannels(int count) {
    if (count == channelCount) return;
    channelCount = count;
    Reset();
}

void Crossfeed::Reset() {
    constexpr double kTwoPi = 6.283185307179586;
    const double fc = static_cast<double>(presetWord & 0xFFFFu);
    const double feed = static_cast<double>(presetWord >> 16) / 10.0;
    const double rate = static_cast<double>(sampleRate);

    // With the default 4.5 dB, gbLo is -6.75 dB and gLo about 0.46, gbHi is -2.25 dB and gHi about
    // 0.228; a 700 Hz cutoff then puts fcHi near 995 Hz.
    const double gbLo = feed * -5.0 / 6.0 - 3.0;
    const double gLo = pow(10.0, gbLo / 20.0);
    const double gbHi = feed / 6.0 - 3.0;
    const double gHi = 1.0 - pow(10.0, gbHi / 20.0);
    const double fcHi = fc * pow(2.0, (gbLo - 20.0 * log10(gHi)) / 12.0);

    double x = exp(-kTwoPi * fc / rate);
    b1Lo = q24::FromDouble(x);
    a0Lo = q24::FromDouble(gLo * (1.0 - x));

    x = exp(-kTwoPi * fcHi / rate);
    b1Hi = q24::FromDouble(x);
    a0Hi = q24::FromDouble(1.0 - gHi * (1.0 - x));
    a1Hi = q24::TruncToInt32(0.5 - x * 16777216.0);

    // At 0 Hz the shelf passes 1 - gHi and the low-pass gLo, so a centred signal would grow to
    // their sum, about 1.23 by default; a gain of about 0.81 undoes that.
    outputGain = q24::FromDouble(1.0 / (1.0 - gHi + gLo));

    prevLeft = prevRight = 0;
    lowLeft = lowRight = 0;
    highLeft = highRight = 0;
}

void Crossfeed::ProcessFrames(int *buffer, int frames) {
    if (channelCount != 2 || buffer == nullptr) return;
    RunFrames(buffer, frames);
}

void Crossfeed::RunFrames(int *buffer, int frames) {
    // Per stereo frame against the plain loop below: the four recursions in
    // the lanes of one register (StereoLanes.h) take armhf NEON from 84.1 to
    // 29.2 guest instructions, arm64 from 37.1 to 26.1 (on x86 SSE2 they take
    // 5.96 ns instead of 3.27: its Q24 product is long, and on the recursions'
    // path). AVX2 splits the work (CrossfeedWide.h): 1.87 ns. Without it and
    // the band limits run with it (Cure.cpp), the headphone chain falls from
    // 8.7 to 8.1 times the speed of its sox equivalent with this plain loop
    // in their place, 7.6 with the SSE2 lanes (bench/compare, round by round).
#if DQX_X86
    if (dqx::cpu::Has(dqx::cpu::Level::Avx2)) return crossfeed_avx2::RunFrames(*this, buffer, frames);
#endif
    if (dqx::cpu::Has(dqx::cpu::Level::Baseline) && stereo_lanes::baseline::CrossfeedFrames(*this, buffer, frames))
        return;
    // The state in locals: stores into the buffer could otherwise alias it and
    // force reloads every frame.
    const int32_t aLo = a0Lo, bLo = b1Lo, aHi = a0Hi, a1 = a1Hi, bHi = b1Hi, gain = outputGain;
    int32_t pl = prevLeft, pr = prevRight, ll = lowLeft, lr = lowRight, hl = highLeft, hr = highRight;
    for (int n = 0; n < frames; ++n) {
        int *frame = buffer + 2 * static_cast<ptrdiff_t>(n);
        const int32_t L = frame[0];
        const int32_t R = frame[1];
        ll = Add(Mul(aLo, L), Mul(bLo, ll));
        lr = Add(Mul(aLo, R), Mul(bLo, lr));
        hl = Add(Mul(aHi, L), Mul(a1, pl), Mul(bHi, hl));
        hr = Add(Mul(aHi, R), Mul(a1, pr), Mul(bHi, hr));
        pl = L;
        pr = R;
        frame[0] = Mul(gain, Add(hl, lr));
        frame[1] = Mul(gain, Add(hr, ll));
    }
    prevLeft = pl;
    prevRight = pr;
    lowLeft = ll;
    lowRight = lr;
    highLeft = hl;
    highRight = hr;
}

#if DQX_X86
// The recursions (CrossfeedWide.h) leave the sums Add(hl, lr), Add(hr, ll) in
// the frames; the output gain then goes over a run of them vector-wide.
DQX_TARGET_AVX2 void crossfeed_avx2::RunFrames(Crossfeed &f, int *buffer, int frames) {
    constexpr int kRun = 256;  // frames per pass of the output gain
    using Lanes = q24::lanes::Avx2;
    const int32_t gain = f.outputGain;
    const Lanes::V vGain = Lanes::Splat(gain);
    crossfeed_avx2::Run r(f);
    for (int done = 0; done < frames;) {
        int *run = buffer + 2 * static_cast<ptrdiff_t>(done);
        const int count = frames - done < kRun ? frames - done : kRun;
        int n = 0;
        for (; n + 4 <= count; n += 4) {
            int32_t sums[8];
            r.Four(run + 2 * n, sums);
            for (int i = 0; i < 8; ++i) run[2 * n + i] = sums[i];
        }
        if (n > 0) r.TakePrevious();
        // The last frames of the block, one at a time.
        for (; n < count; ++n) r.One(run[2 * n], run[2 * n + 1], run + 2 * n);
        // Mul(gain, sum) on the run, a register at a time.
        int i = 0;
        for (; i + Lanes::kLanes <= 2 * count; i += Lanes::kLanes) Lanes::Store(run + i, Lanes::Mul(Lanes::Load(run + i), vGain));
        for (; i < 2 * count; ++i) run[i] = Mul(gain, run[i]);
        done += count;
    }
    r.Store(f);
}
#endif

// The plain per-frame step, which the block loop reproduces.
void Crossfeed::FilterSample(int *frame) {
    // Neither the channel count nor the pointer is checked here. The state is the members' own, so
    // calls can alternate with block calls.
    const int32_t L = frame[0];
    const int32_t R = frame[1];
    lowLeft = Add(Mul(a0Lo, L), Mul(b1Lo, lowLeft));
    lowRight = Add(Mul(a0Lo, R), Mul(b1Lo, lowRight));
    highLeft = Add(Mul(a0Hi, L), Mul(a1Hi, prevLeft), Mul(b1Hi, highLeft));
    highRight = Add(Mul(a0Hi, R), Mul(a1Hi, prevRight), Mul(b1Hi, highRight));
    prevLeft = L;
    prevRight = R;
    frame[0] = Mul(outputGain, Add(highLeft, lowRight));
    frame[1] = Mul(outputGain, Add(highRight, lowLeft));
}
