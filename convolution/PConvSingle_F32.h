// Uniformly partitioned FFT convolution of one float channel with overlap-add.
//
// The kernel is cut into segments of B samples whose spectra are computed once
// at load. Each block of exactly B input samples is transformed once and its
// spectrum kept in a ring of the last S input spectra; the block's output
// spectrum is the sum over the segments of segment s times the spectrum of the
// block s blocks back, oldest first, which is transformed back and
// overlap-added. The engine works in place and adds no delay of its own.
#pragma once

#include "convolution/RealFFT.h"

// Everything a loaded engine holds; one page-aligned, zero-filled block per load.
struct PConvState {
    int groupIndex;       // group of segments the next block processes
    int groupCount;       // always 1
    int ringPosition;     // ring slot the next block's spectrum goes to
    int *groupBounds;     // groupCount + 1 entries: 0 and S
    float *timeBuffer;    // N reals: forward input, whose second half stays 0 once loaded
    float *spectrumBuffer;  // B + 1 interleaved complex bins
    int segmentCount;
    float **kernelReal;   // S arrays of B + 1 bins
    float **kernelImag;
    int ringSize;         // S
    int filled;           // input spectra in the ring since the last reset, at most S
    float **inputReal;    // R arrays of B + 1 bins: the spectra of the last blocks, planar
    float **inputImag;
    // S entries each: the factors of one block's products, oldest block first.
    const float **termInputReal;
    const float **termInputImag;
    const float **termKernelReal;
    const float **termKernelImag;
    // N reals each, in turn the inverse output; the other one's second half
    // is the previous block's tail, to be added to this block's first half.
    float *outputBuffer[2];
    int outputIndex;      // the buffer the next block's inverse writes
    fft::RealPlan *forwardPlan;
    fft::RealPlan *inversePlan;
};

class PConvSingle_F32 {
public:
    PConvSingle_F32();
    ~PConvSingle_F32();
    PConvSingle_F32(const PConvSingle_F32 &) = delete;
    PConvSingle_F32 &operator=(const PConvSingle_F32 &) = delete;

    // 1 on success, 0 on failure. Invalid arguments change nothing.
    int LoadKernel(const float *kernel, int length, int segmentSize);
    int LoadKernel(const float *kernel, float gain, int length, int segmentSize);
    void UnloadKernel();
    void ReleaseResources();
    void Reset();

    bool InstanceUsable() const { return usable; }
    int GetFFTSize() const { return 2 * segmentSize; }
    int GetSegmentSize() const { return segmentSize; }
    int GetSegmentCount() const { return segmentCount; }

    // B samples in place. Callers check InstanceUsable first.
    void Convolve(float *block);
    // One channel of B interleaved stereo frames in place: 0 the even positions,
    // any other value the odd ones.
    void ConvolveInterleaved(float *block, int channel);
    void ConvSegment(float *block, bool interleaved, int channel);

    int ProcessKernel(const float *kernel, int length, int groupCount);
    int ProcessKernel(const float *kernel, float gain, int length, int groupCount);

    bool usable;
    int segmentCount;
    int segmentSize;
    PConvState *state;

private:
    int Load(const float *kernel, const float *gain, int length, int segmentSize);
    int Transform(const float *kernel, const float *gain, int length, int groupCount);
};
