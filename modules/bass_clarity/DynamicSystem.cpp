/*
 * Puts a bass filter behind an on/off switch and a lowest sampling rate, keeping its own copy of
 * the rate and channel count so that repeated settings are dropped and Reset can hand both to the
 * filter again.
 */
#include "modules/bass_clarity/DynamicSystem.h"

DynamicSystem::DynamicSystem() : sampleRate(44100), channelCount(2), isEnabled(false) {
    // Same values as the initialisers, since the setters skip a value equal to the stored one.
    bass.SetSamplingRate(44100);
    bass.SetChannels(2);
    bass.Reset();
}

int DynamicSystem::SetEnable(bool enable) {
    // Only going from off to on resets; enabling twice does not.
    if (!isEnabled && enable) Reset();
    if (enable == isEnabled) return 0;
    isEnabled = enable;
    return 1;
}

void DynamicSystem::SetSamplingRate(unsigned rate) {
    if (rate == sampleRate) return;
    sampleRate = rate;
    bass.SetSamplingRate(rate);
}

void DynamicSystem::SetChannels(unsigned channels) {
    if (channels == channelCount) return;
    channelCount = channels;
    bass.SetChannels(channels);
}

void DynamicSystem::Reset() {
    bass.SetSamplingRate(sampleRate);
    bass.SetChannels(channelCount);
    bass.Reset();
}

void DynamicSystem::SetXCoeffs(unsigned lower, unsigned upper) {
    bass.SetFilterXPassFrequency(static_cast<int>(lower), static_cast<int>(upper));
}

void DynamicSystem::SetYCoeffs(unsigned lower, unsigned upper) {
    bass.SetFilterYPassFrequency(static_cast<int>(lower), static_cast<int>(upper));
}

void DynamicSystem::Process(int *buffer, unsigned frames) {
    // A skipped block leaves the buffer as it came in.
    if (!isEnabled || sampleRate < tuning::dynamic::kLowestRate || buffer == nullptr) return;
    bass.FilterSamples(buffer, frames);
}
