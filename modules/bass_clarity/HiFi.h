// Three-band clarity: low (below 120 Hz) delayed 5 ms, mid (120 to 1200 Hz)
// delayed 2.5 ms and scaled by the clarity, high scaled by sqrt(2) x clarity.
#pragma once

#include <cstdint>

#include "buffers/WaveBuffer.h"
#include "filters/IIR_1st.h"
#include "modules/bass_clarity/Tuning.h"

class HiFi {
public:
    static constexpr uint32_t kFifoFrames = tuning::hifi::kFifoFrames;

    HiFi();
    ~HiFi();
    HiFi(const HiFi &) = delete;
    HiFi &operator=(const HiFi &) = delete;

    void SetClarity(float value) { clarity = value; }
    void SetSamplingRate(int rate);
    void SetChannels(int channels);
    void Reset();
    // Frames delivered: frames, or 0 with the buffer untouched.
    int Process(int *buffer, int frames);
    void ProcessBuffer();

    // Delay of the mid and low bands in frames at a rate.
    // A rate beyond the int range arrives negative; it gets no delay rather than a wrapped one.
    static uint32_t MidDelayFrames(int rate) {
        return rate > 0 ? static_cast<uint32_t>(rate / 1e9 * tuning::hifi::kMidDelayNs) : 0;
    }
    static uint32_t LowDelayFrames(int rate) {
        return rate > 0 ? static_cast<uint32_t>(rate / 1e9 * tuning::hifi::kLowDelayNs) : 0;
    }

    WaveBuffer_I32 *inputFifo;
    WaveBuffer_I32 *outputFifo;
    WaveBuffer_I32 *highDelay;
    WaveBuffer_I32 *midDelay;
    WaveBuffer_I32 *lowDelay;
    int32_t *workBuffer;
    int32_t *highBand;
    int32_t *midBand;
    int32_t *lowBand;
    int32_t workCapacity;
    IIR_NOrder_BW_LH leftLowPass;
    IIR_NOrder_BW_LH leftHighPass;
    IIR_NOrder_BW_BP leftBandPass;
    IIR_NOrder_BW_LH rightLowPass;
    IIR_NOrder_BW_LH rightHighPass;
    IIR_NOrder_BW_BP rightBandPass;
    float clarity;
    int32_t channelCount;
    int32_t samplingRate;

private:
    void CreateFifos();
    void DeleteFifos();
    bool FifosExist() const { return inputFifo && outputFifo && highDelay && midDelay && lowDelay; }
    void ReserveWork(int32_t samples);
    void FreeWork();
    static void Delay(WaveBuffer_I32 *line, int32_t *band, uint32_t frames);
};
