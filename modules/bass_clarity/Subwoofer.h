// Two peaking sections at 44 and 80 Hz whose added part is low-passed at
// 380 Hz and mixed with the input at half level.
#pragma once

#include "filters/MultiBiquad.h"

class Subwoofer {
public:
    Subwoofer() {}

    // Designs all six sections and clears them; level is linear (the 80 Hz peak is 18 dB lower).
    void SetBassGain(int rate, float level);
    void Process(int *buffer, int channels, int frames);

    MultiBiquad lowPeakLeft, lowPeakRight;
    MultiBiquad highPeakLeft, highPeakRight;
    MultiBiquad lowPassLeft, lowPassRight;

private:
    static int ProcessOne(int x, MultiBiquad &lowPeak, MultiBiquad &highPeak, MultiBiquad &lowPass);
};
