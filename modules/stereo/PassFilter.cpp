/*
 * Limits the band of interleaved 32-bit audio in place, running each channel through a high-pass
 * and then a low-pass filter. The object owns four filters, and the block call works only when all
 * of them exist. A changed rate or channel count leads to Reset, which designs the filters again
 * for the stored rate; the block call then takes the sections as it finds them.
 */
#include "modules/stereo/PassFilter.h"

#include <cstddef>

#include "modules/stereo/Tuning.h"
#include "platform/Alloc.h"

PassFilter::PassFilter()
    : lowPassLeft(dqx::NewObject<IIR_NOrder_BW_LH>(tuning::band_limits::kLowPassOrder)),
      lowPassRight(dqx::NewObject<IIR_NOrder_BW_LH>(tuning::band_limits::kLowPassOrder)),
      highPassLeft(dqx::NewObject<IIR_NOrder_BW_LH>(tuning::band_limits::kHighPassOrder)),
      highPassRight(dqx::NewObject<IIR_NOrder_BW_LH>(tuning::band_limits::kHighPassOrder)),
      sampleRate(44100),
      channelCount(2) {
    // Needs sampleRate already set, since both designs are computed from it.
    Reset();
}

PassFilter::~PassFilter() {
    dqx::DeleteObject(lowPassLeft);
    dqx::DeleteObject(lowPassRight);
    dqx::DeleteObject(highPassLeft);
    dqx::DeleteObject(highPassRight);
}

void PassFilter::SetSamplingRate(int rate) {
    // A repeated rate returns early too, so the running filters are not muted for nothing.
    if (rate == sampleRate || rate < tuning::band_limits::kLowestRate) return;
    sampleRate = rate;
    Reset();
}

void PassFilter::SetChannels(int count) {
    if (count == channelCount) return;
    channelCount = count;
    Reset();
}

float PassFilter::LowPassCutoff() const {
    using namespace tuning::band_limits;
    if (sampleRate >= kFullBandRate) return kLowPassHz;
    // The corner lies half of kLowPassMarginHz below half the sample rate.
    return static_cast<float>(sampleRate - kLowPassMarginHz) * 0.5f;
}

void PassFilter::Reset() {
    const float rate = static_cast<float>(sampleRate);
    // Each pair is set up on its own, so a missing low-pass does not keep the high-pass from its
    // design.
    if (lowPassLeft != nullptr && lowPassRight != nullptr) {
        const float cutoff = LowPassCutoff();
        lowPassLeft->setLPF(cutoff, rate);
        lowPassRight->setLPF(cutoff, rate);
        lowPassLeft->Mute();
        lowPassRight->Mute();
    }
    if (highPassLeft != nullptr && highPassRight != nullptr) {
        highPassLeft->setHPF(tuning::band_limits::kHighPassHz, rate);
        highPassRight->setHPF(tuning::band_limits::kHighPassHz, rate);
        highPassLeft->Mute();
        highPassRight->Mute();
    }
}

// Works in place; a channel count other than 1 or 2 leaves the buffer as it was.
void PassFilter::ProcessFrames(int *buffer, int frames) {
    if (frames <= 0 || buffer == nullptr) return;
    if (lowPassLeft == nullptr || lowPassRight == nullptr || highPassLeft == nullptr || highPassRight == nullptr) return;
    if (channelCount == 1) {
        for (int n = 0; n < frames; ++n) buffer[n] = lowPassLeft->Process(highPassLeft->Process(buffer[n]));
    } else if (channelCount == 2 && highPassLeft->sectionCount == highPassRight->sectionCount &&
               lowPassLeft->sectionCount == lowPassRight->sectionCount) {
        // The high-pass and the low-pass as one cascade.
        constexpr int32_t kMost = 8;
        const int32_t high = highPassLeft->sectionCount, low = lowPassLeft->sectionCount;
        const uint32_t count = static_cast<uint32_t>(frames);
        // The bound keeps the writes inside the two pointer arrays. One high-pass and three
        // low-pass sections make 4 of the 8 places.
        if (high >= 0 && low >= 0 && high + low <= kMost) {
            IIR_1st *left[kMost], *right[kMost];
            for (int32_t s = 0; s < high; ++s) {
                left[s] = highPassLeft->sections + s;
                right[s] = highPassRight->sections + s;
            }
            for (int32_t s = 0; s < low; ++s) {
                // Low-pass sections follow the high-pass ones: with high = 1 and low = 3 they take
                // places 1 to 3.
                left[high + s] = lowPassLeft->sections + s;
                right[high + s] = lowPassRight->sections + s;
            }
            RunStereoChain(left, right, high + low, buffer, buffer, count);
        } else {
            RunStereoSections(highPassLeft->sections, highPassRight->sections, high, buffer, buffer, count);
            // Reads what the high-pass pass has just written, so the two calls must keep this
            // order.
            RunStereoSections(lowPassLeft->sections, lowPassRight->sections, low, buffer, buffer, count);
        }
    } else if (channelCount == 2) {
        // Cascades of unequal length (a failed allocation on one side).
        for (int n = 0; n < frames; ++n) {
            // Widening n before doubling keeps the index from overflowing int where ptrdiff_t has
            // 64 bits.
            int *frame = buffer + 2 * static_cast<ptrdiff_t>(n);
            frame[0] = lowPassLeft->Process(highPassLeft->Process(frame[0]));
            frame[1] = lowPassRight->Process(highPassRight->Process(frame[1]));
        }
    }
}
