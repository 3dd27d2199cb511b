// Placeholder interface of DiffSurround: passes audio through until the module is built.
#pragma once

class DiffSurround {
public:
    DiffSurround() {}
    void Process(int *, unsigned) {}
    void SetDelayTime(float) {}
    int SetEnable(bool e) { bool changed = e != enabled; enabled = e; return changed ? 1 : 0; }
    bool GetEnabled() const { return enabled; }
    void SetSamplingRate(unsigned) {}
    void SetChannels(unsigned) {}
    void Reset() {}

private:
    bool enabled = false;
};
