// Placeholder interface of DynamicSystem: passes audio through until the module is built.
#pragma once

class DynamicSystem {
public:
    DynamicSystem() {}
    void Process(int *, unsigned) {}
    void SetTubeEnable(bool) {}
    void SetXCoeffs(unsigned, unsigned) {}
    void SetYCoeffs(unsigned, unsigned) {}
    void SetSideGain(float, float) {}
    void SetBassGain(float) {}
    int SetEnable(bool e) { bool changed = e != enabled; enabled = e; return changed ? 1 : 0; }
    bool GetEnabled() const { return enabled; }
    void SetSamplingRate(unsigned) {}
    void SetChannels(unsigned) {}
    void Reset() {}

private:
    bool enabled = false;
};
