// Convolution of the stream with an impulse response of the controlling
// application's choice: from a sound file, from float arrays, or streamed in
// chunks and committed with a CRC-32. Two engines (left or only channel, right
// channel) with 4096-sample segments; two FIFOs cut the host's blocks into
// 4096-frame blocks and hand the results back in the host's block size, so a
// call returns either all its frames or none.
#pragma once

#include <cstdint>

#include "buffers/WaveBuffer.h"
#include "convolution/PConvSingle_F32.h"
#include "convolution/Tuning.h"

class Convolver {
public:
    static constexpr int kSegmentSize = tuning::convolution::kBlockFrames;
    static constexpr unsigned kPathSize = 256;
    // Longer kernels are refused as too long, whatever a file's header claims.
    static constexpr int kMaxKernelFrames = tuning::convolution::kMaxKernelFrames;

    Convolver();
    ~Convolver();
    Convolver(const Convolver &) = delete;
    Convolver &operator=(const Convolver &) = delete;

    bool SetEnable(bool enable);
    bool GetEnabled() const { return enabled; }
    void SetSamplingRate(unsigned rate);
    void SetChannels(unsigned channels);
    void Reset();
    unsigned Process(float *in, float *out, unsigned frames);

    unsigned GetKernelID() const { return kernelID; }
    void SetCrossChannel(float amount);

    // File source.
    void SetKernel(const char *path);
    // Array sources.
    void SetKernel(float *kernel, unsigned length);
    void SetKernelStereo(float *left, float *right, unsigned length);
    // Streamed source: prepare, any number of chunks, commit.
    void PrepareKernelBuffer(unsigned id, unsigned channels, int empty);
    void SetKernelBuffer(unsigned id, float *data, unsigned length);
    void CommitKernelBuffer(unsigned id, unsigned crc, unsigned kernelID);

    WaveBuffer_R32 *inputFifo;
    WaveBuffer_R32 *outputFifo;
    PConvSingle_F32 leftEngine;
    PConvSingle_F32 rightEngine;
    char kernelPath[kPathSize];
    uint32_t kernelID;
    float *stagingBuffer;
    uint32_t stagingID;
    int stagingLength;
    int stagingCapacity;  // floats the staging buffer has room for
    int stagingChannels;
    uint32_t committedCrc;
    int committedChannels;  // channel count the committed CRC was read with
    float crossChannelAmount;
    bool crossChannelActive;
    uint32_t samplingRate;
    uint32_t channels;
    bool enabled;

private:
    void CreateFifos();
    void UnloadEngines();
    void DiscardStaging();
    bool Reserve(int floats, int most);
    void ForgetCommitted();
    // Loads both engines, splitting an interleaved stereo kernel; false when
    // either engine failed (then both are left as they are).
    bool LoadInterleaved(const float *samples, int frames, int kernelChannels, const char *allocFailMessage);
    void LogNewKernel();
};
