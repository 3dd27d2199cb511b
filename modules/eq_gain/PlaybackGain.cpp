/*
 * Measures how loud a block is and scales its samples in place by gains that move towards a
 * target. Process drives this in a fixed order: take over the requested settings, run the
 * weighting filters over the still unscaled input, turn the larger mean square into one target
 * through TargetGain, then step and apply the channel gains. The filters, channelGain and warmup
 * carry over from block to block until Reset. Stereo takes the vector forms where the CPU has
 * them; other cases run the scalar loops.
 */
#include "modules/eq_gain/PlaybackGain.h"

#include <cmath>

#include "buffers/FixedPoint.h"
#include "modules/eq_gain/PlaybackGainForms.h"
#include "modules/eq_gain/Tuning.h"
#include "platform/Cpu.h"

namespace {
using namespace tuning::playback_gain;

// The vector forms (PlaybackGainForms.h), from the baseline level on. Per
// stereo frame of the module, the feed-forward terms in vectors take armv7
// from 174 to 121 instructions and aarch64 from 86 to 69, and x86 from 6.0 to
// 4.9 ns with AVX2 (SSE2 gains nothing there, but it is the ARM form); the
// ramps' closed form then takes armv7 to 69 and aarch64 to 41, x86 to 2.7 ns
// with AVX2 and from 6.1 to 4.8 ns with SSE2.
void AnalyseStereo(const int32_t *frames, unsigned count, FixedBiquad &l, FixedBiquad &r, uint64_t sum[2]) {
#if DQX_X86
    if (dqx::cpu::Has(dqx::cpu::Level::Avx2)) return playback_gain::avx2::AnalyseStereo(frames, count, l, r, sum);
#endif
    playback_gain::baseline::AnalyseStereo(frames, count, l, r, sum);
}

bool ApplyRamps(int32_t *frames, unsigned count, dqx::q24 gain[2], const int64_t delta[2], dqx::q24 maxGain) {
#if DQX_X86
    if (dqx::cpu::Has(dqx::cpu::Level::Avx2)) return playback_gain::avx2::ApplyRamps(frames, count, gain, delta, maxGain);
#endif
    return playback_gain::baseline::ApplyRamps(frames, count, gain, delta, maxGain);
}
}  // namespace

PlaybackGain::PlaybackGain()
    : invRatio(1.0f / kDefaultRatio),
      logScale(kLogScale),
      powerScale(kPowerScale),
      appliedRatio(kDefaultRatio),
      appliedVolume(q24::kOne),
      appliedMaxGain(q24::kOne),
      requestedRatio(kDefaultRatio),
      warmup(0),
      requestedVolume(q24::kOne),
      requestedMaxGain(q24::kOne),
      channelGain{0, 0},
      sampleRate(44100),
      channelCount(2),
      isEnabled(false) {
    // SetSamplingRate returns early for 44100, the initial sampleRate, so the design made here has
    // to match that rate.
    for (FixedBiquad &f : weighting) f.SetBandPassParameter(0, kWeightingHz, 44100.0f, kWeightingQ);
}

int PlaybackGain::SetEnable(bool enable) {
    if (enable == isEnabled) return 0;
    if (enable) Reset();
    isEnabled = enable;
    return 1;
}

void PlaybackGain::SetSamplingRate(unsigned rate) {
    if (rate == sampleRate) return;
    // Stored before Reset, which designs the weighting filters from it.
    sampleRate = rate;
    Reset();
}

void PlaybackGain::SetChannels(unsigned channels) {
    if (channels == channelCount) return;
    channelCount = channels;
    Reset();
}

void PlaybackGain::Reset() {
    for (FixedBiquad &f : weighting)
        f.SetBandPassParameter(0, kWeightingHz, static_cast<float>(sampleRate), kWeightingQ);
    // From zero gain the next frame processed comes out silent, and the ramps then fade playback
    // in.
    channelGain[0] = channelGain[1] = 0;
    warmup = 0;
}

void PlaybackGain::SetVolume(float volume) { requestedVolume = q24::FromFloat(volume); }

void PlaybackGain::SetMaxGainFactor(float factor) { requestedMaxGain = q24::FromFloat(factor); }

uint64_t PlaybackGain::AnalyseWave(int *frames, unsigned frameCount, int stride, int channel, FixedBiquad &filter) {
    // Also keeps the division at the end from dividing by zero.
    if (frameCount == 0) return 0;
    uint64_t sum = 0;  // wraps like the 64-bit accumulator it models
    FixedBiquad f = filter;  // a local copy stays in registers
    for (unsigned k = 0; k < frameCount; ++k) {
        const int64_t y = f.ProcessSample(frames[channel + static_cast<int64_t>(k) * stride]);
        sum += static_cast<uint64_t>(y * y);
    }
    filter = f;
    return sum / frameCount;
}

// Turns power into a level in dB and the level into a gain in dB, scaled down while warming up.
// The square term bends the curve: g = x - x*x/200. Fully warmed up with invRatio 0.5, a level of
// -20 gives x = 10, g = 9.5 and a gain of about 2.99. As g peaks at 50 dB, a gain of about 316,
// the Q24 result can exceed 32 bits, hence the 64-bit return.
int64_t PlaybackGain::TargetGain(uint64_t power) const {
    const float p = static_cast<float>(static_cast<double>(power) * powerScale);
    const float level = kReferenceDb + 10.0f * (logf(p + kPowerFloor) * logScale);
    const float x = (level * invRatio - level) * (static_cast<float>(warmup) / static_cast<float>(kWarmupBlocks));
    const float q = x / 100.0f;
    const float g = x - 50.0f * (q * q);
    const float gain = powf(10.0f, g / 20.0f);
    return q24::TruncToInt64(static_cast<double>(gain) * 16777216.0);
}

void PlaybackGain::Process(int *frames, unsigned frameCount) {
    if (requestedRatio != appliedRatio) {
        appliedRatio = requestedRatio;
        invRatio = 1.0f / requestedRatio;
    }
    // Taken over even while disabled, as the check for isEnabled comes after.
    appliedVolume = requestedVolume;
    appliedMaxGain = requestedMaxGain;
    if (!isEnabled) return;
    // An empty block has no power, and more than two channels have no gain state.
    if (frames == nullptr || frameCount == 0 || (channelCount != 1 && channelCount != 2)) return;

    const int stride = static_cast<int>(channelCount);
    uint64_t power = 0;
    if (channelCount == 2) {
        // Both channels in one pass: the two filters' recurrences overlap.
        uint64_t sum[2] = {0, 0};
        FixedBiquad l = weighting[0], r = weighting[1];
        unsigned k = 0;
        if (dqx::cpu::Has(dqx::cpu::Level::Baseline)) {
            // Samples of a coefficient ramp one at a time, then the vector form.
            for (; k < frameCount && (l.rampLeft > 0 || r.rampLeft > 0); ++k) {
                const int64_t yl = l.ProcessSample(frames[2 * static_cast<size_t>(k)]);
                const int64_t yr = r.ProcessSample(frames[2 * static_cast<size_t>(k) + 1]);
                sum[0] += static_cast<uint64_t>(yl * yl);
                sum[1] += static_cast<uint64_t>(yr * yr);
            }
            // The count is 0 when a coefficient ramp lasted the whole block.
            AnalyseStereo(frames + 2 * static_cast<size_t>(k), frameCount - k, l, r, sum);
            k = frameCount;
        }
        for (; k < frameCount; ++k) {
            const int64_t yl = l.ProcessSample(frames[2 * static_cast<size_t>(k)]);
            const int64_t yr = r.ProcessSample(frames[2 * static_cast<size_t>(k) + 1]);
            sum[0] += static_cast<uint64_t>(yl * yl);
            sum[1] += static_cast<uint64_t>(yr * yr);
        }
        // The loops ran on local copies; without this the next block would start from old filter
        // state.
        weighting[0] = l;
        weighting[1] = r;
        power = sum[0] / frameCount;
        if (sum[1] / frameCount > power) power = sum[1] / frameCount;
    } else {
        for (unsigned c = 0; c < channelCount; ++c) {
            const uint64_t pc = AnalyseWave(frames, frameCount, stride, static_cast<int>(c), weighting[c]);
            if (pc > power) power = pc;
        }
    }
    // Counted before TargetGain reads it, so the first block after a Reset already has
    // 1/kWarmupBlocks of the correction; the cap keeps that fraction at 1 or below.
    if (warmup < kWarmupBlocks) ++warmup;
    const int64_t target = TargetGain(power);

    uint32_t steps = sampleRate / kRampsPerSecond;
    // At least one step per frame keeps a block from overshooting its target, and the divisor from
    // being zero.
    if (steps < frameCount) steps = frameCount;
    const int64_t maxGain = appliedMaxGain;
    if (channelCount == 2 && dqx::cpu::Has(dqx::cpu::Level::Baseline)) {
        const int64_t t = q24::Mul64(target, appliedVolume);
        int64_t delta[2];
        for (int c = 0; c < 2; ++c) {
            delta[c] = (t - channelGain[c]) / static_cast<int64_t>(steps);
            // Slows rising steps alone. From gain 0 to a target of 1.0 (16777216) in 1024 steps,
            // delta is 16384, then 1024 after the shift, so 1024 frames reach 1/16. A gap too
            // small for a whole step gives 0 and the gain holds.
            if (delta[c] > 0) delta[c] >>= kRiseShift;
        }
        // On success the new gains are already in channelGain; on false nothing has changed, and
        // the loop below starts from the same gains.
        if (ApplyRamps(frames, frameCount, channelGain, delta, appliedMaxGain)) return;
    }
    for (unsigned c = 0; c < channelCount; ++c) {
        const int64_t t = q24::Mul64(target, appliedVolume);
        int64_t delta = (t - channelGain[c]) / static_cast<int64_t>(steps);
        if (delta > 0) delta >>= kRiseShift;
        int32_t gain = channelGain[c];
        for (unsigned k = 0; k < frameCount; ++k) {
            int32_t &s = frames[c + static_cast<size_t>(k) * channelCount];
            // Scaled before the gain steps, so a block opens with the gain the last one ended on,
            // even if the maximum has since been lowered.
            s = q24::Mul(gain, s);
            // Summed in 64 bits, since the step can leave 32 bits before the clamp.
            const int64_t v = gain + delta;
            if (v > maxGain)
                gain = static_cast<int32_t>(maxGain);
            else if (v < -maxGain)
                gain = static_cast<int32_t>(-maxGain);
            else
                gain = static_cast<int32_t>(v);
        }
        channelGain[c] = gain;
    }
}
