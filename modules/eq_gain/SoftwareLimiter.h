// Look-ahead peak limiter for one channel: every sample leaves 255 samples
// late, scaled so that no output exceeds the gate.
#pragma once

#include <cstdint>

class SoftwareLimiter {
public:
    SoftwareLimiter();

    // Linear level relative to full scale; negative levels are taken as 0.
    void SetGate(float level);
    void ResetLimiter();
    int Process(int sample);

    int32_t smoothKeep;
    int32_t smoothTake;
    int32_t releaseStep;
    int32_t releaseKeep;
    int32_t gateLevel;
    int32_t idleTarget;
    int32_t appliedGain;
    int32_t smoothedTarget;
    int32_t delayLine[256];
    int32_t peakTree[512];  // levels of a max tree over 256 leaves; the root is not stored
    int32_t writePos;
    bool limiting;
};
