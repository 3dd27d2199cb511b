// Headphone surround: each channel of a stereo stream convolved with its own
// built-in impulse response, five levels at 44100 and 48000 Hz. Two engines
// with 4096-sample segments and two FIFOs, as in the convolver.
#pragma once

#include <cstdint>

#include "buffers/WaveBuffer.h"
#include "convolution/PConvSingle_F32.h"
#include "convolution/Tuning.h"

class VHE {
public:
    static constexpr int kSegmentSize = tuning::convolution::kBlockFrames;
    static constexpr int kLevels = 5;

    VHE();
    ~VHE();
    VHE(const VHE &) = delete;
    VHE &operator=(const VHE &) = delete;

    bool SetEnable(bool enable);
    bool GetEnabled() const { return enabled; }
    void SetEffectLevel(int level);
    void SetSamplingRate(unsigned rate);
    void SetChannels(unsigned channels);
    void Reset();
    unsigned Process(float *in, float *out, unsigned frames);

    // One built-in response: samples, length and the gain it is loaded with.
    struct Kernel {
        const float *samples;
        int length;
        float gain;
    };
    // Null samples when there is no set for that level and rate.
    static Kernel BuiltInKernel(int level, unsigned rate, int channel);

    PConvSingle_F32 leftEngine;
    PConvSingle_F32 rightEngine;
    WaveBuffer_R32 *inputFifo;
    WaveBuffer_R32 *outputFifo;
    uint32_t samplingRate;
    uint32_t channels;
    bool enabled;
    int effectLevel;
    uint32_t blockSize;

private:
    void CreateFifos();
};
