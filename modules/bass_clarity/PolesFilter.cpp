/*
 * Designs the two coefficients that the inline splitter applies per sample. Both setters and Reset
 * end in UpdateCoeff, so even setting unchanged values drops the history and stage states of both
 * channels.
 */
#include "modules/bass_clarity/PolesFilter.h"

#include <cmath>
#include <cstring>

#include "buffers/FixedPoint.h"
#include "modules/bass_clarity/Tuning.h"

PolesFilter::PolesFilter()
    : lowerFrequency(tuning::poles::kDefaultLowerHz), upperFrequency(tuning::poles::kDefaultUpperHz), samplingRate(44100) {
    UpdateCoeff();
}

void PolesFilter::SetPassFilter(int lower, int upper) {
    lowerFrequency = lower;
    upperFrequency = upper;
    UpdateCoeff();
}

void PolesFilter::SetSamplingRate(int rate) {
    samplingRate = rate;
    UpdateCoeff();
}

void PolesFilter::UpdateCoeff() {
    // Clears the whole Channel, coefficients included, so this must come before they are stored
    // below.
    memset(&left, 0, sizeof left);
    memset(&right, 0, sizeof right);
    // A zero rate gives NaN here, which the conversion turns into 0.
    const double lowRatio = static_cast<double>(lowerFrequency) / samplingRate;
    const double highRatio = static_cast<double>(upperFrequency) / samplingRate;
    // A corner at one sixth of the rate, such as 8000 Hz at 48000, gives 2 sin(30 degrees) = 1.0,
    // where a stage simply copies its input.
    const int32_t lowCoeff = q24::FromDouble(2.0 * sin(M_PI * lowRatio));
    const int32_t highCoeff = q24::FromDouble(2.0 * sin(M_PI * highRatio));
    left.lowCoeff = right.lowCoeff = lowCoeff;
    left.highCoeff = right.highCoeff = highCoeff;
}
