/*
 * Runs a stereo block in place through the depth echoes and then the widening while enabled; rate
 * changes go to the depth stage alone.
 */
#include "modules/stereo/ColorfulMusic.h"

ColorfulMusic::ColorfulMusic() : sampleRate(44100), channelCount(2), isEnabled(false) {
    stereoSurround.SetStereoWiden(0.0f);
    depthSurround.SetSamplingRate(44100);
    depthSurround.SetStrength(0);
}

// Enabling resets nothing: the delay lines resume where they stopped.
int ColorfulMusic::SetEnable(bool on) {
    if (on == isEnabled) return 0;
    isEnabled = on;
    return 1;
}

void ColorfulMusic::SetSamplingRate(unsigned rate) {
    if (rate == sampleRate) return;
    sampleRate = rate;
    depthSurround.SetSamplingRate(rate);
}

// Passing the current rate again sets up the delays and shelf anew and zeroes the echoes; the
// strength stays.
void ColorfulMusic::Reset() { depthSurround.SetSamplingRate(sampleRate); }

void ColorfulMusic::Process(int *buffer, unsigned frames) {
    if (!isEnabled) return;
    depthSurround.Process(buffer, frames, channelCount);
    stereoSurround.Process(buffer, frames, channelCount);
}
