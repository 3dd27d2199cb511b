// A 63-tap FIR run over a stereo or mono stream in fixed blocks of 1008
// frames; two FIFOs let callers pass blocks of any length.
#pragma once

#include <cstdint>

#include "buffers/WaveBuffer.h"
#include "modules/bass_clarity/FIR.h"

class Polyphase {
public:
    static constexpr int kTaps = 63;
    static constexpr int kBlockFrames = 1008;
    static constexpr int kLatency = 63;
    static constexpr uint32_t kFifoFrames = 4096;

    // Variant 2 is the bass-cutting table; any other variant stays not ready.
    explicit Polyphase(int variant);
    ~Polyphase();
    Polyphase(const Polyphase &) = delete;
    Polyphase &operator=(const Polyphase &) = delete;

    int GetLatency() const { return kLatency; }
    void Reset();
    void SetSamplingRate(int rate) { samplingRate = rate; }
    void SetChannels(int channels);
    // Frames written back: frames, or 0 while too little filtered output is queued.
    int Process(int *buffer, int frames);

    static const dqx::q24 kBassCutTable[kTaps];

    FIR *leftFilter;
    FIR *rightFilter;
    WaveBuffer_I32 *inputFifo;
    WaveBuffer_I32 *outputFifo;
    int32_t *scratch;
    bool ready;
    int32_t samplingRate;
    int32_t channelCount;

private:
    uint32_t scratchChannels = 0;  // the frames of scratch hold this many samples each

    bool BuffersExist() const {
        return inputFifo && outputFifo && scratch && inputFifo->sampleData && outputFifo->sampleData;
    }
};
