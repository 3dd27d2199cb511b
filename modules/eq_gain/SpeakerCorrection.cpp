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
        // The same steps on local copies of the sections: stores into the
        // frames could otherwise alias their state and force reloads.
        MultiBiquad highL = highCut[0], highR = highCut[1];
        FixedBiquad lowL = lowCut[0], lowR = lowCut[1], presL = presence[0], presR = presence[1];
        for (unsigned i = 0; i < frameCount; ++i) {
            const int32_t hl = q24::Mul(highL.ProcessSample(lowL.ProcessSample(frames[2 * i])), q24::kHalf);
            const int32_t hr = q24::Mul(highR.ProcessSample(lowR.ProcessSample(frames[2 * i + 1])), q24::kHalf);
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
