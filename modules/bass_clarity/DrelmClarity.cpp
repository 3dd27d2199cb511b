/*
 * Raises clarity in place with one of three processors, chosen by the mode. A single clarity value
 * drives all of them through SetClarityToFilter, and Reset brings rate, channel count and gains to
 * each, so the mode can change without further setup. Process leaves the buffer untouched while
 * disabled or when the channel count is neither 1 nor 2.
 */
#include "modules/bass_clarity/DrelmClarity.h"

#include <cmath>
#include <initializer_list>

DrelmClarity::DrelmClarity()
    : enabled(false), processMode(0), samplingRate(44100), channelCount(2), clarity(0.0f), ready(true) {
    for (HighShelf *shelf : {&leftShelf, &rightShelf}) {
        shelf->SetFrequency(tuning::clarity::kFirstShelfHz);
        shelf->SetGain(1.0f);
        shelf->SetSamplingRate(44100);
    }
    Reset();
}

int DrelmClarity::SetEnable(bool enable) {
    if (!enabled && enable) Reset();
    if (enable == enabled) return 0;
    enabled = enable;
    return 1;
}

void DrelmClarity::SetSamplingRate(unsigned rate) {
    const int32_t newRate = static_cast<int32_t>(rate);
    if (newRate == samplingRate) return;
    samplingRate = newRate;
    Reset();
}

void DrelmClarity::SetChannels(unsigned channels) {
    const int32_t count = static_cast<int32_t>(channels);
    if (count == channelCount) return;
    channelCount = count;
    ready = count == 1 || count == 2;
    Reset();
}

void DrelmClarity::SetProcessMode(int mode) {
    if (mode < 0 || mode > 2 || mode == processMode) return;
    processMode = mode;
    Reset();
}

void DrelmClarity::SetClarity(float value) {
    // 1 + clarity must stay positive for the shelf's logarithm.
    if (!(value > -1.0f)) return;
    clarity = value;
    // The shelf mode goes through the full Reset, which sets the shelves' frequency and rate again
    // after the gain. The other modes only take the new gains and keep their running state.
    if (processMode == 1)
        Reset();
    else
        SetClarityToFilter();
}

// The sharpening takes the bare value, the others a factor around one: clarity 0.5 gives 0.5 and
// 1.5, and clarity 0 gives 0 and 1.
void DrelmClarity::SetClarityToFilter() {
    sharpening.SetGain(clarity);
    leftShelf.SetGain(clarity + 1.0f);
    rightShelf.SetGain(clarity + 1.0f);
    hifi.SetClarity(clarity + 1.0f);
}

void DrelmClarity::Reset() {
    sharpening.SetSamplingRate(samplingRate);
    sharpening.SetChannels(channelCount);
    sharpening.Reset();
    SetClarityToFilter();
    for (HighShelf *shelf : {&leftShelf, &rightShelf}) {
        shelf->SetFrequency(kShelfFrequency);
        shelf->SetSamplingRate(samplingRate);
    }
    hifi.SetSamplingRate(samplingRate);
    hifi.SetChannels(channelCount);
    hifi.Reset();
}

int DrelmClarity::Process(int *buffer, int frames) {
    if (!enabled || !ready || buffer == nullptr || frames <= 0) return frames;
    switch (processMode) {
    case 0:
        sharpening.Process(buffer, frames);
        return frames;
    case 1:
        // Mono runs through the left shelf alone; stereo needs two because each shelf keeps its
        // own channel's history.
        if (channelCount == 1) {
            for (int i = 0; i < frames; ++i) buffer[i] = leftShelf.Process(buffer[i]);
        } else {
            for (int i = 0; i < frames; ++i) {
                buffer[2 * i] = leftShelf.Process(buffer[2 * i]);
                buffer[2 * i + 1] = rightShelf.Process(buffer[2 * i + 1]);
            }
        }
        return frames;
    case 2:
        return hifi.Process(buffer, frames);
    default:
        return frames;
    }
}
