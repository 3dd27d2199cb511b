// Steady-state gain of a per-sample filter, measured with a sine.
#pragma once

#include <cmath>
#include <cstdint>

namespace filtertest {

// Gain in dB at `frequency` of `step` (int -> int), after `settle` samples of
// the same sine have passed.
template <class Step>
double GainDb(Step step, double frequency, double sampleRate, int settle = 20000, int measure = 20000) {
    const double amplitude = 0.25 * 16777216.0;
    double inPower = 0.0, outPower = 0.0;
    for (int n = 0; n < settle + measure; ++n) {
        const double v = amplitude * sin(2.0 * M_PI * frequency * n / sampleRate);
        const int32_t x = static_cast<int32_t>(lround(v));
        const int32_t y = step(x);
        if (n >= settle) {
            inPower += static_cast<double>(x) * x;
            outPower += static_cast<double>(y) * y;
        }
    }
    return 10.0 * log10(outPower / inPower);
}

}  // namespace filtertest
