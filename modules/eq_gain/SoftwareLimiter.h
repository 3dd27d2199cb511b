// Look-ahead peak limiter for one channel: every sample leaves 255 samples
// late, scaled so that no output exceeds the gate.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"

// What the block form and the plain rule below hold alike: the settings, that
// is the four fixed weights, the gate and the idle target.
struct LimiterSettings {
    LimiterSettings();
    // Linear level relative to full scale; negative levels are taken as 0.
    void SetGate(float level);

    dqx::q24 smoothKeep;
    dqx::q24 smoothTake;
    dqx::q24 releaseStep;
    dqx::q24 releaseKeep;
    dqx::q24 gateLevel;
    dqx::q24 idleTarget;
};

class SoftwareLimiter : public LimiterSettings {
public:
    SoftwareLimiter();

    void ResetLimiter();
    int Process(int sample);
    // The same as Process(int) on samples[0], samples[stride], ... in turn,
    // each replaced by its output. Values between them (the other channel of
    // interleaved pairs) may be read and stored back unchanged.
    void Process(int32_t *samples, uint32_t count, int stride);
    // Interleaved stereo frames: the same as left.Process(frames, count, 2)
    // and right.Process(frames + 1, count, 2).
    static void ProcessStereo(SoftwareLimiter &left, SoftwareLimiter &right, int32_t *frames, uint32_t count);

    // The state.
    dqx::q24 appliedGain;
    dqx::q24 smoothedTarget;
    int32_t delayLine[256];
    // The peak is the largest magnitude among the samples since limiting
    // started, at most the last 256. While limiting, the slots before
    // writePos hold this lap's magnitudes (their maximum is lapPeak) and each
    // slot from writePos on the maximum of the previous lap's magnitudes from
    // that slot to the end; a start of limiting clears them all. The last
    // slot stays 0.
    uint32_t peakWindow[257];
    uint32_t lapPeak;
    int32_t writePos;
    bool limiting;

private:
    // The state of one block call, kept in registers while it runs.
    struct Run {
        int32_t smoothed;
        int32_t gain;
        uint32_t pos;
        bool on;
        uint32_t lap;
        // The peak that limitBias was found for; none at the start of a call.
        uint32_t lastPeak;
        int64_t limitBias;
    };
    Run Begin() const;
    void Finish(const Run &run);
    // Returns how many samples ran: all, or with kUntilLimiting those before
    // a start of limiting (the start itself done).
    template <bool kUntilLimiting>
    uint32_t Continue(Run &run, int32_t *samples, uint32_t count, int stride);
    void ContinueApart(Run &run, int32_t *samples, uint32_t count, int stride);
    uint32_t ContinueIdle(Run &run, int32_t *samples, uint32_t count, int stride);
    static bool StereoLanes(SoftwareLimiter &left, SoftwareLimiter &right, Run &l, Run &r, int32_t *&p,
                            uint32_t &count);

    void ClearPeaks();
    void EndLap();
};

// The limiter rule written plainly, one call per sample, with its peak tree:
// the reference the block forms above are held to. Magnitudes are taken as
// unsigned, so |INT32_MIN| is 2^31, as there, and the gate is taken as not
// negative (SetGate keeps it so). Not for the audio path.
class PlainSoftwareLimiter : public LimiterSettings {
public:
    PlainSoftwareLimiter();

    void ResetLimiter();
    int Process(int sample);

    // The state.
    dqx::q24 appliedGain;
    dqx::q24 smoothedTarget;
    int32_t delayLine[256];
    // A maximum tree over 256 leaves, two children per node: level L (8 for
    // the leaves up to 1 for the root's children) has 2^L entries from entry
    // 512 - 2^(L+1). The root is not stored; the last two entries stay 0.
    uint32_t peakTree[512];
    int32_t writePos;
    bool limiting;
};
