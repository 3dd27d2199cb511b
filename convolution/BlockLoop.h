// The block loop the convolver and headphone surround share. The host's frames
// go into the input FIFO; every whole block there is convolved in place by the
// caller's step and moved to the output FIFO; the call then takes back all its
// frames from the output FIFO or none, so a caller sees a fixed delay of one
// block less its own block size.
#pragma once

#include <cstdint>

#include "buffers/WaveBuffer.h"
#include "convolution/DenormalGuard.h"
#include "convolution/PConvSingle_F32.h"
#include "platform/Alloc.h"

namespace blockloop {

// Whether both FIFOs exist and both engines hold a kernel; otherwise the
// module passes its audio through.
inline bool Ready(const WaveBuffer_R32 *input, const WaveBuffer_R32 *output, const PConvSingle_F32 &left,
                  const PConvSingle_F32 &right) {
    return input != nullptr && output != nullptr && left.InstanceUsable() && right.InstanceUsable();
}

// Runs `convolve(block)` on each whole block of `blockFrames` frames and
// returns the frames written to out: frames, or 0 with out untouched. When the
// input FIFO cannot take the frames the call returns frames and out is left
// as it is (with in and out the same buffer, the audio passes unchanged).
template <typename ConvolveBlock>
unsigned Run(WaveBuffer_R32 &input, WaveBuffer_R32 &output, uint32_t blockFrames, float *in, float *out,
             unsigned frames, ConvolveBlock &&convolve) {
    if (!input.PushSamples(static_cast<const float *>(in), frames)) return frames;

    DenormalGuard flushDenormals;
    while (input.GetBufferOffset() >= blockFrames) {
        float *block = input.GetCurrentBufferR32Ptr();
        convolve(block);
        output.PushSamples(static_cast<const float *>(block), blockFrames);
        input.PopSamples(blockFrames, true);
    }
    return output.PopSamples(out, frames, false);
}

// New FIFOs for a channel count, each with room for one block to start with;
// a failed allocation leaves that pointer null.
inline void CreateFifos(WaveBuffer_R32 *&input, WaveBuffer_R32 *&output, uint32_t channels, uint32_t blockFrames) {
    dqx::DeleteObject(input);
    dqx::DeleteObject(output);
    input = dqx::NewObject<WaveBuffer_R32>(channels, blockFrames);
    output = dqx::NewObject<WaveBuffer_R32>(channels, blockFrames);
}

// Drops queued audio from both FIFOs and history from both engines.
inline void Empty(WaveBuffer_R32 *input, WaveBuffer_R32 *output, PConvSingle_F32 &left, PConvSingle_F32 &right) {
    if (input != nullptr) input->Reset();
    if (output != nullptr) output->Reset();
    left.Reset();
    right.Reset();
}

}  // namespace blockloop
