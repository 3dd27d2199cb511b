#include "modules/bass_clarity/HiFi.h"

#include <cmath>

#include "buffers/FixedPoint.h"
#include "platform/Alloc.h"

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
      clarity(0.9999f),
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
}

void HiFi::DeleteFifos() {
    dqx::DeleteObject(inputFifo);
    dqx::DeleteObject(outputFifo);
    dqx::DeleteObject(highDelay);
    dqx::DeleteObject(midDelay);
    dqx::DeleteObject(lowDelay);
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
    leftLowPass.setLPF(120.0f, rate);
    leftLowPass.Mute();
    rightLowPass.setLPF(120.0f, rate);
    rightLowPass.Mute();
    leftHighPass.setHPF(1200.0f, rate);
    leftHighPass.Mute();
    rightHighPass.setHPF(1200.0f, rate);
    rightHighPass.Mute();
    leftBandPass.setBPF(120.0f, 1200.0f, rate);
    leftBandPass.Mute();
    rightBandPass.setBPF(120.0f, 1200.0f, rate);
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
    if (workCapacity < static_cast<int64_t>(samples)) {
        FreeWork();
        workBuffer = dqx::AllocSamples<int32_t>(samples);
        highBand = dqx::AllocSamples<int32_t>(samples);
        midBand = dqx::AllocSamples<int32_t>(samples);
        lowBand = dqx::AllocSamples<int32_t>(samples);
        if (workBuffer && highBand && midBand && lowBand) workCapacity = static_cast<int32_t>(samples);
    }
    if (workCapacity < static_cast<int64_t>(samples)) return;  // the input stays queued

    inputFifo->PopSamples(workBuffer, n, false);
    if (channelCount == 1) {
        for (uint32_t i = 0; i < n; ++i) {
            const int32_t x = workBuffer[i];
            lowBand[i] = leftLowPass.Process(x);
            highBand[i] = leftHighPass.Process(x);
            midBand[i] = leftBandPass.Process(x);
        }
    } else if (channelCount == 2) {
        RunStereoBandSplit(leftLowPass, rightLowPass, leftHighPass, rightHighPass, leftBandPass, rightBandPass,
                           workBuffer, lowBand, highBand, midBand, n);
    } else {
        return;
    }

    Delay(highDelay, highBand, n);
    Delay(midDelay, midBand, n);
    Delay(lowDelay, lowBand, n);

    const int32_t highGain = q24::FromDouble(static_cast<double>(clarity) * sqrt(2.0));
    const int32_t midGain = q24::FromDouble(static_cast<double>(clarity));
    for (uint64_t i = 0; i < samples; ++i)
        workBuffer[i] = q24::Add(q24::Mul(highGain, highBand[i]), q24::Mul(midGain, midBand[i]), lowBand[i]);
    outputFifo->PushSamples(workBuffer, n);
}
