/*
 * Shapes bass in place, sample by sample. SetBassGain designs the sections that Process then runs,
 * so it must come first. The sections carry state between samples, so each channel has its own
 * three and its samples must arrive in order.
 */
#include "modules/bass_clarity/Subwoofer.h"

#include <cmath>

#include "buffers/FixedPoint.h"
#include "modules/bass_clarity/Tuning.h"

void Subwoofer::SetBassGain(int rate, float level) {
    using namespace tuning::subwoofer;
    float lowGainDb = 0.0f, highGainDb = 0.0f;
    // Keeps zero, negative and NaN levels away from log10; both gains then stay at 0 dB.
    if (static_cast<double>(level) > kLowestLevel) {
        lowGainDb = static_cast<float>(20.0 * log10(static_cast<double>(level)));
        // Level 2.5 gives about +7.96 dB at the low peak but 2.5 x 0.125 = 0.3125, about -10.1 dB,
        // here; below level 8 this peak cuts.
        highGainDb = static_cast<float>(20.0 * log10(static_cast<double>(level * kHighPeakLevel)));
    }
    const float fs = static_cast<float>(rate);
    lowPeakLeft.RefreshFilter(MultiBiquad::Peaking, lowGainDb, kLowPeakHz, fs, kLowPeakQ, true);
    lowPeakRight.RefreshFilter(MultiBiquad::Peaking, lowGainDb, kLowPeakHz, fs, kLowPeakQ, true);
    highPeakLeft.RefreshFilter(MultiBiquad::Peaking, highGainDb, kHighPeakHz, fs, kHighPeakQ, true);
    highPeakRight.RefreshFilter(MultiBiquad::Peaking, highGainDb, kHighPeakHz, fs, kHighPeakQ, true);
    lowPassLeft.RefreshFilter(MultiBiquad::LowPass, 0.0f, kLowPassHz, fs, kLowPassQ, false);
    lowPassRight.RefreshFilter(MultiBiquad::LowPass, 0.0f, kLowPassHz, fs, kLowPassQ, false);
}

int Subwoofer::ProcessOne(int x, MultiBiquad &lowPeak, MultiBiquad &highPeak, MultiBiquad &lowPass) {
    const int32_t boosted = highPeak.ProcessSample(lowPeak.ProcessSample(x));
    // Subtracting the unfiltered x leaves just the peaks' change, so the low-pass never touches
    // the dry signal.
    const int32_t added = lowPass.ProcessSample(q24::Sub(boosted, x));
    return q24::Add(q24::Mul(x, tuning::subwoofer::kDry), q24::Mul(added, tuning::subwoofer::kAdded));  // x/2 + 0.6 r
}

void Subwoofer::Process(int *buffer, int channels, int frames) {
    // Mono advances the left sections only; channel counts other than 1 and 2 leave the buffer
    // unchanged.
    if (channels == 1) {
        for (int i = 0; i < frames; ++i) buffer[i] = ProcessOne(buffer[i], lowPeakLeft, highPeakLeft, lowPassLeft);
    } else if (channels == 2) {
        for (int i = 0; i < frames; ++i) {
            buffer[2 * i] = ProcessOne(buffer[2 * i], lowPeakLeft, highPeakLeft, lowPassLeft);
            buffer[2 * i + 1] = ProcessOne(buffer[2 * i + 1], lowPeakRight, highPeakRight, lowPassRight);
        }
    }
}
