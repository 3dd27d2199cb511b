/*
 * Queues incoming frames, filters them in whole blocks and hands back as many frames as the caller
 * passed once enough are ready. Each channel has its own FIR, and both use the same taps. The
 * FIFOs and scratch depend on the channel count, so SetChannels goes through Reset, which rebuilds
 * them when the layout differs. The ready flag is decided once, in the constructor.
 */
#include "modules/bass_clarity/Polyphase.h"

#include "platform/Alloc.h"

const dqx::q24 Polyphase::kBassCutTable[Polyphase::kTaps] = {
    -39241,  -34778,  -32547,  -28101,  -25416,   -22296,  -20518,   -17397,  -15166,
    -14276,  -8924,   -14276,  -1777,   -16944,   9362,    -24074,   21844,   -33000,
    37900,   -43704,  53956,   -59759,  80262,    -91854,  128430,   -142706, 295648,
    -413373, 481154,  -290295, -545376, 10457591, 3098785, -2799563, 431661,  -1316843,
    -263989, -691204, -388408, -528884, -337573,  -419178, -290295,  -329101, -251959,
    -255080, -215385, -199329, -183726, -159651,  -152504, -130660,  -124855, -106585,
    -102122, -86955,  -83382,  -71353,  -66890,   -58417,  -53955,   -48166,  -43251,
};

Polyphase::Polyphase(int variant)
    : leftFilter(nullptr),
      rightFilter(nullptr),
      inputFifo(nullptr),
      outputFifo(nullptr),
      scratch(nullptr),
      ready(false),
      samplingRate(44100),
      channelCount(2) {
    // Variant 1 names a table no module of this library uses: it stays a pass-through.
    if (variant != 2) return;
    leftFilter = dqx::NewObject<FIR>();
    rightFilter = dqx::NewObject<FIR>();
    inputFifo = dqx::NewObject<WaveBuffer_I32>(2u, kFifoFrames);
    outputFifo = dqx::NewObject<WaveBuffer_I32>(2u, kFifoFrames);
    scratch = dqx::AllocSamples<int32_t>(2 * kBlockFrames);
    // Matches the initial channelCount of 2, so a Reset before any channel change can keep these
    // buffers.
    scratchChannels = scratch != nullptr ? 2 : 0;
    if (leftFilter && rightFilter && inputFifo && outputFifo && scratch) {
        const int okLeft = leftFilter->LoadCoefficients(kBassCutTable, kTaps, kBlockFrames);
        const int okRight = rightFilter->LoadCoefficients(kBassCutTable, kTaps, kBlockFrames);
        // Both filters must accept the taps; otherwise Process returns its input unchanged for the
        // life of the object.
        ready = okLeft == 1 && okRight == 1;
    }
}

Polyphase::~Polyphase() {
    dqx::DeleteObject(leftFilter);
    dqx::DeleteObject(rightFilter);
    dqx::DeleteObject(inputFifo);
    dqx::DeleteObject(outputFifo);
    dqx::PageFree(scratch);
}

// Queued frames are dropped on either path, so Process has to gather a full block again before it
// delivers output.
void Polyphase::Reset() {
    if (leftFilter) leftFilter->Reset();
    if (rightFilter) rightFilter->Reset();
    // A negative channel count is treated as zero, which keeps the cast from turning it into a
    // huge unsigned size.
    const uint32_t held = channelCount > 0 ? static_cast<uint32_t>(channelCount) : 0;
    if (BuffersExist() && inputFifo->channelCount == held && outputFifo->channelCount == held &&
        scratchChannels == held) {
        // Same layout: empty the queues instead of making them again, so that a
        // reset on the audio path allocates nothing.
        inputFifo->Reset();
        outputFifo->Reset();
        return;
    }
    dqx::DeleteObject(inputFifo);
    dqx::DeleteObject(outputFifo);
    // The pointer is cleared and scratchChannels is set again from the new allocation, so a failed
    // one cannot pass for a matching layout on the next Reset.
    dqx::PageFree(scratch);
    scratch = nullptr;
    const uint32_t channels = channelCount > 0 ? static_cast<uint32_t>(channelCount) : 0;
    inputFifo = dqx::NewObject<WaveBuffer_I32>(channels, kFifoFrames);
    outputFifo = dqx::NewObject<WaveBuffer_I32>(channels, kFifoFrames);
    scratch = dqx::AllocSamples<int32_t>(static_cast<size_t>(channels) * kBlockFrames);
    scratchChannels = scratch != nullptr ? channels : 0;
}

void Polyphase::SetChannels(int channels) {
    if (channels == channelCount) return;
    channelCount = channels;
    Reset();
}

int Polyphase::Process(int *buffer, int frames) {
    if (!ready || (channelCount != 1 && channelCount != 2)) return frames;
    // A failed re-creation in Reset leaves the stream unfiltered rather than crashing.
    if (!BuffersExist() || buffer == nullptr || frames <= 0) return frames;
    // If the input queue refuses the block, the caller keeps its own unfiltered samples and frames
    // is still returned.
    if (!inputFifo->PushSamples(buffer, static_cast<uint32_t>(frames))) return frames;

    while (inputFifo->GetBufferOffset() >= static_cast<uint32_t>(kBlockFrames)) {
        inputFifo->PopSamples(scratch, kBlockFrames, false);
        // The samples are interleaved: the left filter starts at sample 0 and steps by the channel
        // count, the right one starts at sample 1 and steps by 2. Mono uses the left filter alone.
        leftFilter->FilterSamplesInterleaved(scratch, kBlockFrames, channelCount);
        if (channelCount == 2) rightFilter->FilterSamplesInterleaved(scratch + 1, kBlockFrames, 2);
        // A failed push loses this block; the caller then waits for later ones.
        outputFifo->PushSamples(scratch, kBlockFrames);
    }

    // With calls of 480 frames, the first two return 0 (480, then 960 queued). The third reaches
    // 1440, filters 1008, returns 480 and keeps 528 filtered and 432 unfiltered frames for later
    // calls.
    if (outputFifo->GetBufferOffset() < static_cast<uint32_t>(frames)) return 0;
    outputFifo->PopSamples(buffer, static_cast<uint32_t>(frames), false);
    return frames;
}
