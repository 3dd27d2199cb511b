// Two-channel three-band splitter built from chains of one-pole sections;
// low + mid + high is the input delayed by three samples.
#pragma once

#include <cstdint>

class PolesFilter {
public:
    struct Channel {
        int32_t lowCoeff;
        int32_t highCoeff;
        int32_t history[3];  // inputs one, two and three samples ago
        int32_t lowStage[4];
        int32_t highStage[4];
    };

    PolesFilter();

    void SetPassFilter(int lower, int upper);
    void SetSamplingRate(int rate);
    void Reset() { UpdateCoeff(); }
    // Clears both channels and designs both coefficients.
    void UpdateCoeff();
    void DoFilterLeft(int x, int *low, int *high, int *mid) { Split(left, x, low, high, mid); }
    void DoFilterRight(int x, int *low, int *high, int *mid) { Split(right, x, low, high, mid); }

    Channel left;
    Channel right;
    int32_t lowerFrequency;
    int32_t upperFrequency;
    int32_t samplingRate;

private:
    static void Split(Channel &c, int x, int *low, int *high, int *mid);
};
