/*
 * Sizes, clears and frees the ring behind the delay, whose length in samples is the delay itself.
 */
#include "modules/stereo/TimeConstDelay.h"

#include <cstring>

#include "buffers/FixedPoint.h"
#include "platform/Alloc.h"

TimeConstDelay::TimeConstDelay() : samples(nullptr), position(0), length(0) {}

TimeConstDelay::~TimeConstDelay() { dqx::PageFree(samples); }

void TimeConstDelay::SetParameters(unsigned samplingRate, float seconds) {
    // Freeing first means both early returns leave a null store, for which ProcessSample gives 0.
    dqx::PageFree(samples);
    samples = nullptr;
    position = 0;
    // Adding 0.5 rounds to nearest: 2.6 samples become 3.1, cut to 3.
    length = q24::TruncToInt32(static_cast<double>(seconds * static_cast<float>(samplingRate) + 0.5f));
    // An empty line (rate 0) would make the position arithmetic divide by zero.
    if (length <= 0) {
        length = 0;
        return;
    }
    samples = dqx::AllocSamples<int32_t>(static_cast<size_t>(length));
    if (samples == nullptr) {
        length = 0;
        return;
    }
    memset(samples, 0, sizeof(int32_t) * static_cast<size_t>(length));
}
