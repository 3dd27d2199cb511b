// Placeholder interface of VHE: passes audio through until the module is built.
#pragma once

class VHE {
public:
    VHE() {}
    unsigned Process(float *, float *, unsigned frames) { return frames; }
    void SetEffectLevel(int) {}
    int SetEnable(bool e) { bool changed = e != enabled; enabled = e; return changed ? 1 : 0; }
    bool GetEnabled() const { return enabled; }
    void SetSamplingRate(unsigned) {}
    void SetChannels(unsigned) {}
    void Reset() {}

private:
    bool enabled = false;
};
