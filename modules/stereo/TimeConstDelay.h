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
    int ProcessSample(int x);

    int32_t *samples;
    int32_t position;
    int32_t length;
};
