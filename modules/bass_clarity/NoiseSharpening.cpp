/*
 * Sharpens a block in place by adding a scaled sample-to-sample difference, then runs a one-pole
 * low-pass over the result. Rate and channel changes go through Reset, which redesigns the
 * smoothing and clears the previous samples; a gain change leaves that state alone. Channel counts
 * other than 1 and 2 leave the buffer untouched.
 */
#include "modules/bass_clarity/NoiseSharpening.h"

#include "buffers/FixedPoint.h"
#include "modules/bass_clarity/Tuning.h"

// Reset reads samplingRate, so the rate is set before the body runs. With the initial gain of 0
// the difference adds nothing and only the smoothing acts.
NoiseSharpening::NoiseSharpening() : previousLeft(0), previousRight(0), gain(0), samplingRate(44100), channelCount(2) {
    Reset();
}

void NoiseSharpening::SetGain(float value) { gain = q24::FromFloat(value); }

void NoiseSharpening::SetSamplingRate(int rate) {
    if (rate == samplingRate) return;
    samplingRate = rate;
    Reset();
}

void NoiseSharpening::SetChannels(int channels) {
    if (channels == channelCount) return;
    channelCount = channels;
    Reset();
}

void NoiseSharpening::Reset() {
    const float rate = static_cast<float>(samplingRate);
    const float cutoff = rate * 0.5f - tuning::sharpening::kSmoothingBelowNyquistHz;
    leftSmoothing.setLPF_BW(cutoff, rate);
    rightSmoothing.setLPF_BW(cutoff, rate);
    leftSmoothing.Mute();
    rightSmoothing.Mute();
    previousLeft = 0;
    previousRight = 0;
}

void NoiseSharpening::Process(int *buffer, int frames) {
    if (frames <= 0 || buffer == nullptr) return;
    if (channelCount == 1) {
        for (int i = 0; i < frames; ++i) {
            const int32_t x = buffer[i];
            const int32_t d = q24::Sub(x, previousLeft);
            // Holds the unsharpened x, so differences within a block are between inputs. With gain
            // 0.5 and previousLeft 0, inputs 100, 200 become 150, 250 before smoothing.
            previousLeft = x;
            buffer[i] = q24::Add(x, q24::Mul(gain, d));
        }
        // Mono carries the sharpened last sample into the next block.
        previousLeft = buffer[frames - 1];
        for (int i = 0; i < frames; ++i) buffer[i] = leftSmoothing.Process(buffer[i]);
    } else if (channelCount == 2) {
        for (int i = 0; i < frames; ++i) {
            const int32_t l = buffer[2 * i], r = buffer[2 * i + 1];
            const int32_t dl = q24::Sub(l, previousLeft), dr = q24::Sub(r, previousRight);
            previousLeft = l;
            previousRight = r;
            buffer[2 * i] = q24::Add(l, q24::Mul(gain, dl));
            buffer[2 * i + 1] = q24::Add(r, q24::Mul(gain, dr));
        }
        // Smoothing comes second, so the differences above never see smoothed samples.
        for (int i = 0; i < frames; ++i) {
            buffer[2 * i] = leftSmoothing.Process(buffer[2 * i]);
            buffer[2 * i + 1] = rightSmoothing.Process(buffer[2 * i + 1]);
        }
    }
}
