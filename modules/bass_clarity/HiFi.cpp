#include "modules/bass_clarity/HiFi.h"

#include <cmath>
#include <cstring>

#include "buffers/FixedPoint.h"
#include "modules/bass_clarity/HiFiLanes.h"
#include "platform/Alloc.h"
#include "platform/Cpu.h"


namespace {

// The recombination of the bands: high x highGain + mid x midGain + low.
void MixScalar(const int32_t *high, const int32_t *mid, const int32_t *low, int32_t *out, size_t count,
               int32_t highGain, int32_t midGain) {
    for (size_t i = 0; i < count; ++i)
        out[i] = q24::Add(q24::Mul(highGain, high[i]), q24::Mul(midGain, mid[i]), low[i]);
}

void Mix(const int32_t *high, const int32_t *mid, const int32_t *low, int32_t *out, size_t count, int32_t highGain,
         int32_t midGain) {
    size_t i = 0;
    // The clarity's three-band mode per stereo frame: x86 AVX2 lanes 4.5 ns
    // against 5.3 with SSE2 lanes; armv7 NEON lanes take 23 instructions
    // fewer than the plain loop, aarch64 17.
#if DQX_X86
    if (dqx::cpu::Has(dqx::cpu::Level::Avx2)) i = hifi::MixAvx2(high, mid, low, out, count, highGain, midGain);
#endif
    if (i == 0 && q24::lanes::Baseline::kLanes > 1 && dqx::cpu::Has(dqx::cpu::Level::Baseline))
        i = hifi::MixLanes<q24::lanes::Baseline>(high, mid, low, out, count, highGain, midGain);
    MixScalar(high + i, mid + i, low + i, out + i, count - i, highGain, midGain);
}

// A delay line read in place: its held samples come first, then the band.
struct DelayedBand {
    const int32_t *held;
    uint64_t heldCount;
    const int32_t *band;

    const int32_t *At(uint64_t i) const { return i < heldCount ? held + i : band + (i - heldCount); }
};

// Whether a push of `samples` would fit the line as it is (no reallocation).
bool Fits(const WaveBuffer_I32 *line, uint64_t samples) {
    return line->sampleData != nullptr && line->sampleCount + samples <= line->sampleCapacity;
}

// The line after a push of the band and a pop of as many samples: it keeps
// the last of the held samples and the band, as many as it held.
void Advance(WaveBuffer_I32 *line, const int32_t *band, uint64_t samples) {
    const uint64_t held = line->sampleCount;
    if (held == 0) return;
    int32_t *data = line->sampleData;
    if (samples >= held) {
        memcpy(data, band + (samples - held), held * sizeof(int32_t));
    } else {
        memmove(data, data + samples, (held - samples) * sizeof(int32_t));
        memcpy(data + (held - samples), band, samples * sizeof(int32_t));
    }
}

}  // namespace

HiFi::HiFi()
    : inputFifo(nullptr),
      outputFifo(nullptr),
      highDelay(nullptr),
      midDelay(nullptr),
      lowDelay(nullptr),
      workBuffer(nullptr),
      highBand(nullptr),
      midBand(nullptr),
      lowBand(nullptr),
      workCapacity(0),
      leftLowPass(1),
      leftHighPass(3),
      leftBandPass(3),
      rightLowPass(1),
      rightHighPass(3),
      rightBandPass(3),
      clarity(tuning::hifi::kDefaultClarity),
      channelCount(2),
      samplingRate(44100) {
    CreateFifos();
    Reset();
}

HiFi::~HiFi() {
    DeleteFifos();
    FreeWork();
}

void HiFi::CreateFifos() {
    const uint32_t channels = channelCount > 0 ? static_cast<uint32_t>(channelCount) : 0;
    inputFifo = dqx::NewObject<WaveBuffer_I32>(channels, kFifoFrames);
    outputFifo = dqx::NewObject<WaveBuffer_I32>(channels, kFifoFrames);
    highDelay = dqx::NewObject<WaveBuffer_I32>(channels, kFifoFrames);
    midDelay = dqx::NewObject<WaveBuffer_I32>(channels, kFifoFrames);
    lowDelay = dqx::NewObject<WaveBuffer_I32>(channels, kFifoFrames);
    // Room for a queue's worth of frames from the start, so that blocks of
    // ordinary length never allocate on the audio path; longer ones grow it.
    ReserveWork(static_cast<int32_t>(channels * kFifoFrames));
}

void HiFi::DeleteFifos() {
    dqx::DeleteObject(inputFifo);
    dqx::DeleteObject(outputFifo);
    dqx::DeleteObject(highDelay);
    dqx::DeleteObject(midDelay);
    dqx::DeleteObject(lowDelay);
}

void HiFi::ReserveWork(int32_t samples) {
    FreeWork();
    workBuffer = dqx::AllocSamples<int32_t>(static_cast<size_t>(samples));
    highBand = dqx::AllocSamples<int32_t>(static_cast<size_t>(samples));
    midBand = dqx::AllocSamples<int32_t>(static_cast<size_t>(samples));
    lowBand = dqx::AllocSamples<int32_t>(static_cast<size_t>(samples));
    if (workBuffer && highBand && midBand && lowBand) workCapacity = samples;
}

void HiFi::FreeWork() {
    dqx::PageFree(workBuffer);
    dqx::PageFree(highBand);
    dqx::PageFree(midBand);
    dqx::PageFree(lowBand);
    workBuffer = highBand = midBand = lowBand = nullptr;
    workCapacity = 0;
}

void HiFi::SetSamplingRate(int rate) {
    samplingRate = rate;
    Reset();
}

void HiFi::SetChannels(int channels) {
    if (channels == channelCount) return;
    channelCount = channels;
    DeleteFifos();
    CreateFifos();
    Reset();
}

void HiFi::Reset() {
    const float rate = static_cast<float>(samplingRate);
    using tuning::hifi::kHighHz;
    using tuning::hifi::kLowHz;
    leftLowPass.setLPF(kLowHz, rate);
    leftLowPass.Mute();
    rightLowPass.setLPF(kLowHz, rate);
    rightLowPass.Mute();
    leftHighPass.setHPF(kHighHz, rate);
    leftHighPass.Mute();
    rightHighPass.setHPF(kHighHz, rate);
    rightHighPass.Mute();
    leftBandPass.setBPF(kLowHz, kHighHz, rate);
    leftBandPass.Mute();
    rightBandPass.setBPF(kLowHz, kHighHz, rate);
    rightBandPass.Mute();

    if (inputFifo) inputFifo->Reset();
    if (outputFifo) outputFifo->Reset();
    if (highDelay) highDelay->Reset();
    if (midDelay) {
        midDelay->Reset();
        midDelay->PushZeros(MidDelayFrames(samplingRate));
    }
    if (lowDelay) {
        lowDelay->Reset();
        lowDelay->PushZeros(LowDelayFrames(samplingRate));
    }
}

int HiFi::Process(int *buffer, int frames) {
    // Missing FIFOs (a failed allocation) leave the stream untouched.
    if (!FifosExist() || buffer == nullptr || frames <= 0) return frames;
    if (!inputFifo->PushSamples(buffer, static_cast<uint32_t>(frames))) return frames;
    ProcessBuffer();
    return static_cast<int>(outputFifo->PopSamples(buffer, static_cast<uint32_t>(frames), false));
}

void HiFi::Delay(WaveBuffer_I32 *line, int32_t *band, uint32_t frames) {
    line->PushSamples(band, frames);
    line->PopSamples(band, frames, false);
}

void HiFi::ProcessBuffer() {
    if (!FifosExist()) return;
    const uint32_t n = inputFifo->GetBufferOffset();
    if (n == 0) return;
    const uint64_t samples = static_cast<uint64_t>(n) * inputFifo->channelCount;
    if (samples > INT32_MAX) return;
    if (workCapacity < static_cast<int64_t>(samples)) ReserveWork(static_cast<int32_t>(samples));
    if (workCapacity < static_cast<int64_t>(samples)) return;  // the input stays queued
    if (channelCount != 1 && channelCount != 2) {
        inputFifo->PopSamples(n, false);
        return;
    }

    // The input is filtered where it is queued, then dropped.
    const int32_t *in = inputFifo->GetCurrentBufferI32Ptr();
    if (channelCount == 1) {
        for (uint32_t i = 0; i < n; ++i) {
            const int32_t x = in[i];
            lowBand[i] = leftLowPass.Process(x);
            highBand[i] = leftHighPass.Process(x);
            midBand[i] = leftBandPass.Process(x);
        }
    } else {
        RunStereoBandSplit(leftLowPass, rightLowPass, leftHighPass, rightHighPass, leftBandPass, rightBandPass, in,
                           lowBand, highBand, midBand, n);
    }
    inputFifo->PopSamples(n, false);

    // A delay line whose push needs no more room is read in place by the mix
    // and moved on afterwards; one that would grow takes the queue's own path.
    if (highDelay->GetBufferOffset() != 0) Delay(highDelay, highBand, n);
    const bool midInPlace = Fits(midDelay, samples), lowInPlace = Fits(lowDelay, samples);
    if (!midInPlace) Delay(midDelay, midBand, n);
    if (!lowInPlace) Delay(lowDelay, lowBand, n);
    const DelayedBand mid{midDelay->sampleData, midInPlace ? midDelay->sampleCount : 0, midBand};
    const DelayedBand low{lowDelay->sampleData, lowInPlace ? lowDelay->sampleCount : 0, lowBand};

    const int32_t highGain = q24::FromDouble(static_cast<double>(clarity) * sqrt(2.0));
    const int32_t midGain = q24::FromDouble(static_cast<double>(clarity));
    // Straight into the output queue when it has the room.
    const bool outInPlace = Fits(outputFifo, samples);
    int32_t *out = outInPlace ? outputFifo->sampleData + outputFifo->sampleCount : workBuffer;
    // Runs over which both delayed bands come from one place each.
    uint64_t edges[4] = {0, mid.heldCount < samples ? mid.heldCount : samples,
                         low.heldCount < samples ? low.heldCount : samples, samples};
    if (edges[1] > edges[2]) {
        const uint64_t t = edges[1];
        edges[1] = edges[2];
        edges[2] = t;
    }
    for (int r = 0; r < 3; ++r)
        if (edges[r + 1] > edges[r])
            Mix(highBand + edges[r], mid.At(edges[r]), low.At(edges[r]), out + edges[r], edges[r + 1] - edges[r],
                highGain, midGain);
    if (midInPlace) Advance(midDelay, midBand, samples);
    if (lowInPlace) Advance(lowDelay, lowBand, samples);
    if (outInPlace) outputFifo->sampleCount += static_cast<uint32_t>(samples);
    else outputFifo->PushSamples(workBuffer, n);
}
