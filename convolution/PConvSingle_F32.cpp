/*
 * Convolves a stream with a long kernel by cutting both into blocks of one segment size and
 * multiplying their spectra. A load allocates the state and stores one spectrum per kernel
 * segment; each audio block then adds its own spectrum to a ring, is combined with the segments
 * and is replaced in place by its output. Both paths share the buffers and FFT plans in the state,
 * so a successful load must come before any block. Reset forgets the audio but keeps the kernel,
 * while unloading releases everything.
 */
#include "convolution/PConvSingle_F32.h"

#include <cstring>
#include <new>

#include "convolution/ConvLoops.h"
#include "platform/Alloc.h"

namespace {

// Subtracting 1 flips the lowest set bit and those below it, so only a single set bit gives 0:
// 4096 & 4095 is 0, but 6 & 5 is 4. Zero and negative sizes are refused.
bool IsPowerOfTwo(int v) { return v > 0 && (v & (v - 1)) == 0; }

// Largest segment whose FFT size still fits an int.
constexpr int kMaxSegmentSize = 1 << 29;

// A real transform of N = 2B points has B + 1 distinct bins, from 0 up to N/2: segments of 4096
// give 4097.
float *Bins(int segmentSize) { return dqx::AllocSamples<float>(static_cast<size_t>(segmentSize) + 1); }

// May return a list that is only partly filled when memory runs out; the caller has to test it
// with Filled and still free it with the same count.
float **BinArrays(int count, int segmentSize, bool zeroed) {
    float **arrays = dqx::NewArray<float *>(static_cast<size_t>(count));
    if (arrays == nullptr) return nullptr;
    // Zeroed before filling, so that a release after a failure part-way frees
    // exactly what was allocated.
    for (int i = 0; i < count; ++i) arrays[i] = nullptr;
    for (int i = 0; i < count; ++i) {
        arrays[i] = Bins(segmentSize);
        if (arrays[i] == nullptr) break;
        if (zeroed) memset(arrays[i], 0, (static_cast<size_t>(segmentSize) + 1) * sizeof(float));
    }
    return arrays;
}

bool Filled(float **arrays, int count) {
    if (arrays == nullptr) return false;
    for (int i = 0; i < count; ++i)
        if (arrays[i] == nullptr) return false;
    return true;
}

void FreeBinArrays(float **&arrays, int count) {
    if (arrays == nullptr) return;
    for (int i = 0; i < count; ++i) dqx::PageFree(arrays[i]);
    dqx::DeleteArray(arrays);
}

void FreeState(PConvState *&state) {
    if (state == nullptr) return;
    fft::Release(state->forwardPlan);
    fft::Release(state->inversePlan);
    dqx::PageFree(state->timeBuffer);
    dqx::PageFree(state->spectrumBuffer);
    dqx::PageFree(state->groupBounds);
    FreeBinArrays(state->kernelReal, state->segmentCount);
    FreeBinArrays(state->kernelImag, state->segmentCount);
    FreeBinArrays(state->inputReal, state->ringSize);
    FreeBinArrays(state->inputImag, state->ringSize);
    // The term lists only borrow pointers to the kernel and input spectra freed above, so the
    // lists themselves are all there is to free here.
    dqx::DeleteArray(state->termInputReal);
    dqx::DeleteArray(state->termInputImag);
    dqx::DeleteArray(state->termKernelReal);
    dqx::DeleteArray(state->termKernelImag);
    dqx::PageFree(state->outputBuffer[0]);
    dqx::PageFree(state->outputBuffer[1]);
    dqx::PageFree(state);
    state = nullptr;
}

}  // namespace

PConvSingle_F32::PConvSingle_F32() : usable(false), segmentCount(0), segmentSize(0), state(nullptr) {}

PConvSingle_F32::~PConvSingle_F32() { ReleaseResources(); }

int PConvSingle_F32::LoadKernel(const float *kernel, int length, int size) { return Load(kernel, nullptr, length, size); }

int PConvSingle_F32::LoadKernel(const float *kernel, float gain, int length, int size) {
    return Load(kernel, &gain, length, size);
}

// A null gain means no gain is applied. Bad arguments are refused before anything is released, so
// a kernel loaded earlier stays usable; a failure after that leaves the engine empty.
int PConvSingle_F32::Load(const float *kernel, const float *gain, int length, int size) {
    if (kernel == nullptr || length < 2 || size < 2 || !IsPowerOfTwo(size) || size > kMaxSegmentSize) return 0;
    usable = false;
    ReleaseResources();
    // Must follow the release, which sets the segment size to 0; Transform takes its block size
    // from this field.
    segmentSize = size;
    return Transform(kernel, gain, length, 1);
}

// Loads another kernel with the segment size of the last load. After an unload that size is 0, and
// the call returns 0.
int PConvSingle_F32::ProcessKernel(const float *kernel, int length, int groupCount) {
    return Transform(kernel, nullptr, length, groupCount);
}

int PConvSingle_F32::ProcessKernel(const float *kernel, float gain, int length, int groupCount) {
    return Transform(kernel, &gain, length, groupCount);
}

int PConvSingle_F32::Transform(const float *kernel, const float *gain, int length, int groupCount) {
    const int b = segmentSize;
    // Also reached directly, so the arguments are checked here as well.
    if (kernel == nullptr || length < 2 || b < 2 || !IsPowerOfTwo(b) || b > kMaxSegmentSize || groupCount != 1) return 0;
    usable = false;
    FreeState(state);

    void *block = dqx::PageAlloc(sizeof(PConvState));
    if (block == nullptr) {
        ReleaseResources();
        return 0;
    }
    memset(block, 0, sizeof(PConvState));
    state = new (block) PConvState{};
    segmentSize = b;

    // A segment and a block of B samples each convolve to 2B - 1 samples, so 2B points hold the
    // result without wrapping round: 8191 samples in 8192 points for B = 4096.
    const int n = 2 * b;
    // With B = 4096, 8192 samples give 8191 / 4096 + 1 = 2 segments and 8193 give 3.
    const int s = (length - 1) / b + 1;  // ceil(length / B) without overflowing near INT_MAX
    segmentCount = s;
    PConvState &st = *state;
    // Both counts are set before the first allocation because FreeState walks the spectrum arrays
    // by them if a later step fails.
    st.segmentCount = s;
    // The last segment needs the block s - 1 blocks back, so together with the current one s input
    // spectra are enough.
    st.ringSize = s;
    st.filled = 0;
    st.groupIndex = 0;
    st.groupCount = 1;
    st.ringPosition = 0;

    const size_t bins = static_cast<size_t>(b) + 1;
    st.timeBuffer = dqx::AllocSamples<float>(static_cast<size_t>(n));
    st.spectrumBuffer = dqx::AllocSamples<float>(2 * bins);
    st.groupBounds = dqx::AllocSamples<int>(2);
    st.kernelReal = BinArrays(s, b, false);
    st.kernelImag = BinArrays(s, b, false);
    st.inputReal = BinArrays(st.ringSize, b, true);
    st.inputImag = BinArrays(st.ringSize, b, true);
    const size_t terms = static_cast<size_t>(s);
    st.termInputReal = dqx::NewArray<const float *>(terms);
    st.termInputImag = dqx::NewArray<const float *>(terms);
    st.termKernelReal = dqx::NewArray<const float *>(terms);
    st.termKernelImag = dqx::NewArray<const float *>(terms);
    st.outputBuffer[0] = dqx::AllocSamples<float>(static_cast<size_t>(n));
    st.outputBuffer[1] = dqx::AllocSamples<float>(static_cast<size_t>(n));
    bool ok = st.timeBuffer && st.spectrumBuffer && st.groupBounds && Filled(st.kernelReal, s) &&
              Filled(st.kernelImag, s) && Filled(st.inputReal, st.ringSize) && Filled(st.inputImag, st.ringSize) &&
              st.termInputReal && st.termInputImag && st.termKernelReal && st.termKernelImag && st.outputBuffer[0] &&
              st.outputBuffer[1];
    if (ok) {
        st.forwardPlan = fft::Acquire(n, fft::Direction::Forward);
        st.inversePlan = fft::Acquire(n, fft::Direction::Inverse);
        ok = st.forwardPlan != nullptr && st.inversePlan != nullptr;
    }
    if (!ok) {
        ReleaseResources();
        return 0;
    }
    st.groupBounds[0] = 0;
    st.groupBounds[1] = s;
    memset(st.outputBuffer[0], 0, static_cast<size_t>(n) * sizeof(float));
    memset(st.outputBuffer[1], 0, static_cast<size_t>(n) * sizeof(float));
    st.outputIndex = 0;

    // The inverse transform's factor N is folded into the kernel here.
    const float scale = 0.5f / static_cast<float>(b);
    memset(st.timeBuffer, 0, static_cast<size_t>(n) * sizeof(float));
    for (int seg = 0; seg < s; ++seg) {
        const float *src = kernel + static_cast<size_t>(seg) * static_cast<size_t>(b);
        // The last segment may be short: 10000 samples with B = 4096 leave 10000 - 8192 = 1808. An
        // exact multiple gives a full B.
        const int count = seg == s - 1 ? length - seg * b : b;
        float *time = st.timeBuffer;
        if (gain != nullptr) {
            const float g = *gain;
            for (int j = 0; j < count; ++j) time[j] = (scale * src[j]) * g;
        } else {
            // The scale is 1/N; for B = 4096 that is 0.5 / 4096 = 1/8192. Applying it once here
            // saves scaling every output block.
            for (int j = 0; j < count; ++j) time[j] = scale * src[j];
        }
        for (int j = count; j < n; ++j) time[j] = 0.0f;  // zero padding, whatever the transform left there
        // The forward transform keeps its input, so the zeros in the second half
        // stay for the blocks to come.
        fft::ForwardSplit(st.forwardPlan, time, st.spectrumBuffer, st.kernelReal[seg], st.kernelImag[seg]);
    }
    // Set last, so the engine counts as usable only when every segment has its spectrum.
    usable = true;
    return 1;
}

void PConvSingle_F32::UnloadKernel() {
    usable = false;
    ReleaseResources();
}

void PConvSingle_F32::ReleaseResources() {
    if (state != nullptr) {
        state->~PConvState();
        FreeState(state);
    }
    usable = false;
    segmentCount = 0;
    segmentSize = 0;
}

void PConvSingle_F32::Reset() {
    // An engine without a kernel has no history to clear.
    if (!usable || state == nullptr) return;
    PConvState &st = *state;
    // The ring's old spectra stay but are no longer summed: only `filled` count.
    st.groupIndex = 0;
    st.ringPosition = 0;
    st.filled = 0;
    const size_t n = 2 * static_cast<size_t>(segmentSize);
    // The second half of the last output would otherwise be added to the first block after the
    // reset.
    memset(st.outputBuffer[0], 0, n * sizeof(float));
    memset(st.outputBuffer[1], 0, n * sizeof(float));
    st.outputIndex = 0;
}

void PConvSingle_F32::Convolve(float *block) { ConvSegment(block, false, 0); }

void PConvSingle_F32::ConvolveInterleaved(float *block, int channel) { ConvSegment(block, true, channel); }

// Reads B samples and writes the B results back to the same places. With interleaved set, the
// block holds 2B floats and only one channel's are touched. The state is used unchecked, so a
// kernel must be loaded.
void PConvSingle_F32::ConvSegment(float *block, bool interleaved, int channel) {
    namespace loops = convloops::active;
    PConvState &st = *state;
    const size_t b = static_cast<size_t>(segmentSize);
    const size_t bins = b + 1;
    float *time = st.timeBuffer;
    float *spectrum = st.spectrumBuffer;
    // Channel 0 starts at float 0 and any other value at float 1; steps of two then stay within
    // that channel.
    const int c = channel == 0 ? 0 : 1;

    // The second half of the forward input is 0 from the load on.
    if (interleaved)
        loops::GatherStride2(block + c, time, b);
    else
        memcpy(time, block, b * sizeof(float));

    const int ring = st.ringSize;
    const int position = st.ringPosition;
    fft::ForwardSplit(st.forwardPlan, time, spectrum, st.inputReal[position], st.inputImag[position]);
    // Counts the current block too, so the first block after a reset uses only segment 0, and all
    // segments take part once the ring is full.
    if (st.filled < ring) ++st.filled;

    // This block's output: segment seg times the spectrum of the block seg
    // blocks back, summed from the oldest block to this one, over the blocks
    // since the last reset. The groups are always one, of every segment.
    const int terms = st.filled;
    // With a ring of 3, all filled, and position 0, the pairs are segment 2 with slot 1, segment 1
    // with slot 2 and segment 0 with slot 0. Adding the ring size brings slots -2 and -1 back into
    // range. Only pointers are collected; no spectrum is copied.
    for (int t = 0; t < terms; ++t) {
        const int seg = terms - 1 - t;
        int slot = position - seg;
        if (slot < 0) slot += ring;
        st.termInputReal[t] = st.inputReal[slot];
        st.termInputImag[t] = st.inputImag[slot];
        st.termKernelReal[t] = st.kernelReal[seg];
        st.termKernelImag[t] = st.kernelImag[seg];
    }
    loops::SumProducts(st.termInputReal, st.termInputImag, st.termKernelReal, st.termKernelImag,
                       static_cast<size_t>(terms), spectrum, bins);
    st.groupIndex = (st.groupIndex + 1) % st.groupCount;

    float *output = st.outputBuffer[st.outputIndex];
    // The inverse yields 2B samples, of which the second half belongs to the next block. Two
    // buffers take turns, so the previous block's tail is still intact while the new output is
    // written.
    const float *tail = st.outputBuffer[1 - st.outputIndex] + b;
    fft::Inverse(st.inversePlan, spectrum, output);

    if (interleaved)
        loops::OverlapAddStride2(output, tail, block + c, b);
    else
        loops::OverlapAdd(output, tail, block, b);
    st.outputIndex = 1 - st.outputIndex;

    // Moves on to the oldest spectrum, which the next block overwrites once the ring is full.
    st.ringPosition = st.ringPosition + 1 == ring ? 0 : st.ringPosition + 1;
}
