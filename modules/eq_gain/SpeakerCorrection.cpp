#include "modules/eq_gain/SpeakerCorrection.h"

#include "buffers/FixedPoint.h"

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
        highCut[c].RefreshFilter(MultiBiquad::HighPass, 0.0f, 100.0f, rate, 1.0f, false);
        // A one-sample ramp from the zeroed sections: the first output after a reset is 0.
        lowCut[c].SetLowPassParameter(1, 13500.0f, rate, 1.0f);
        presence[c].SetBandPassParameter(1, 420.0f, rate, 3.88f);
    }
}

int32_t SpeakerCorrection::ProcessSample(int32_t s, int c) {
    const int32_t a = lowCut[c].ProcessSample(s);
    const int32_t b = highCut[c].ProcessSample(a);
    const int32_t h = q24::Mul(b, q24::kHalf);
    return q24::Add(h, presence[c].ProcessSample(h));
}

void SpeakerCorrection::Process(int *frames, unsigned frameCount) {
    if (!isEnabled || sampleRate < 44100 || frames == nullptr) return;
    if (channelCount == 1) {
        for (unsigned i = 0; i < frameCount; ++i) frames[i] = ProcessSample(frames[i], 0);
    } else if (channelCount == 2) {
        for (unsigned i = 0; i < frameCount; ++i) {
            frames[2 * i] = ProcessSample(frames[2 * i], 0);
            frames[2 * i + 1] = ProcessSample(frames[2 * i + 1], 1);
        }
    }
}
