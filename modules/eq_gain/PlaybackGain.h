// Placeholder interface of PlaybackGain: passes audio through until the module is built.
#pragma once

class PlaybackGain {
public:
    PlaybackGain() {}
    void Process(int *, unsigned) {}
    void SetRatio(float) {}
    void SetVolume(float) {}
    void SetMaxGainFactor(float) {}
    int SetEnable(bool e) { bool changed = e != enabled; enabled = e; return changed ? 1 : 0; }
    bool GetEnabled() const { return enabled; }
    void SetSamplingRate(unsigned) {}
    void SetChannels(unsigned) {}
    void Reset() {}

private:
    bool enabled = false;
};
