#include "modules/stereo/Cure.h"

#include <climits>

Cure::Cure() : isEnabled(false) { Reset(); }

int Cure::SetEnable(bool on) {
    if (on == isEnabled) return 0;
    Reset();
    isEnabled = on;
    return 1;
}

void Cure::Reset() {
    crossfeed.Reset();
    passFilter.Reset();
}

void Cure::SetSamplingRate(int rate) {
    crossfeed.SetSamplingRate(rate);
    passFilter.SetSamplingRate(rate);
}

void Cure::SetChannels(int count) {
    crossfeed.SetChannels(count);
    passFilter.SetChannels(count);
}

void Cure::Process(int *buffer, unsigned frames) {
    if (!isEnabled) return;
    const int n = frames > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(frames);
    crossfeed.ProcessFrames(buffer, n);
    passFilter.ProcessFrames(buffer, n);
}
