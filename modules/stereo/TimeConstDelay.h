// A delay line of a whole number of samples.
#pragma once

#include <cstdint>

class TimeConstDelay {
public:
    TimeConstDelay();
    ~TimeConstDelay();
    TimeConstDelay(const TimeConstDelay &) = delete;
    TimeConstDelay &operator=(const TimeConstDelay &) = delete;

    // Replaces the store with an empty one of seconds * rate samples.
    void SetParameters(unsigned samplingRate, float seconds);
    // The sample written `length` calls ago; 0 without a store.
    int ProcessSample(int x) {
        if (samples == nullptr) return 0;
        const int32_t out = samples[position];
        samples[position] = x;
        if (++position >= length) position = 0;
        return out;
    }

    int32_t *samples;
    int32_t position;
    int32_t length;
};
