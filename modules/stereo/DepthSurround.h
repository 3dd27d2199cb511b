// Depth: two short delay lines with cross-coupled feedback add decaying echoes,
// then the side signal loses its low frequencies.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"
#include "filters/FixedBiquad.h"
#include "modules/stereo/TimeConstDelay.h"
#include "modules/stereo/Tuning.h"

class DepthSurround {
public:
    // From 1500 on the echo gain reaches 1.0 and the loop never decays.
    static constexpr short kMaxStrength = tuning::depth::kMaxStrength;

    DepthSurround();

    // Rebuilds (empties) the delay lines and the side shelf.
    void SetSamplingRate(unsigned rate);
    // Stored only, clamped below the non-decaying range; applied by the next Process.
    void SetStrength(short value);
    void RefreshStrength(short value);
    void Process(int *buffer, unsigned frames, unsigned channels);

    // The setting: `strength` as requested, `appliedStrength` what the gains
    // below were derived from (by the first Process after a change).
    int16_t appliedStrength;
    int16_t strength;
    bool isActive;
    bool isInverted;
    dqx::q24 feedbackGain;
    // State.
    int32_t leftEcho, rightEcho;
    TimeConstDelay delayA;
    TimeConstDelay delayB;
    FixedBiquad sideShelf;
};
