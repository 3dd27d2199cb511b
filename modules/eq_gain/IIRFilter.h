// Graphic equalizer: parallel band resonators, weighted and summed in place
// of the input (no dry path), designed for minimum phase from fixed tables of
// centre frequencies.
#pragma once

#include <atomic>
#include <cstdint>

#include "buffers/FixedPoint.h"
#include "modules/eq_gain/Tuning.h"

// Chunks the wide forms ran through the exact fused multiply-add form, and
// those it handed back to the integer form (for the tests and profiles).
namespace dqx::equalizer_chunks {
extern std::atomic<uint64_t> exact, redone;
}

class MinPhaseIIRCoeffs {
public:
    // One resonator y[n] = 2a(x[n] - x[n-2]) + 2g y[n-1] - 2b y[n-2], Q24.
    struct Band {
        dqx::q24 beta2;
        dqx::q24 alpha2;
        dqx::q24 gamma2;
    };

    MinPhaseIIRCoeffs();
    ~MinPhaseIIRCoeffs();
    MinPhaseIIRCoeffs(const MinPhaseIIRCoeffs &) = delete;
    MinPhaseIIRCoeffs &operator=(const MinPhaseIIRCoeffs &) = delete;

    // 1 on success; 0 for an unknown band count or a rate below 44100 (the
    // design stays) or when the array cannot be allocated (no design left).
    int UpdateCoeffs(int bands, int rate);
    Band *GetCoefficients() { return bandCoeffs; }

    static void Find_F1_F2(double centre, double widthOctaves, double *f1, double *f2);
    // The smaller real root of a x^2 + b x + c: 0, or -1 without a real root.
    static int SolveRoot(double a, double b, double c, double *root);

    Band *bandCoeffs;
    int32_t sampleRate;
    int32_t bandCount;
};

class IIRFilter {
public:
    static constexpr int kMaxBands = tuning::equalizer::kMaxBands;
    static constexpr dqx::q24 kUnityBandGain = tuning::equalizer::kUnityBandGain;  // 0 dB

    explicit IIRFilter(int bands);

    void SetBandLevel(int band, float levelDb);
    int SetEnable(bool on);
    void SetSamplingRate(int rate);
    void SetChannels(int count);
    void Reset();
    void Process(int *frames, int frameCount);

    struct History {
        int64_t input[3];
        int64_t output[3];
    };

    // The configuration.
    int32_t bandCount;
    int32_t sampleRate;
    int32_t channelCount;
    bool isEnabled;
    // The design and the filters' state.
    MinPhaseIIRCoeffs designer;
    History history[kMaxBands][2];
    int32_t posCurrent, posPrev, posPrev2;
    // The setting: each band's weight, in force from the next sample on.
    dqx::q24 bandGain[kMaxBands];
};
