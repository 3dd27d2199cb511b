// Placeholder interface of Cure: passes audio through until the module is built.
#pragma once

class Cure {
public:
    Cure() {}
    void Process(int *, unsigned) {}
    void SetPreset(unsigned) {}
    int SetEnable(bool e) { bool changed = e != enabled; enabled = e; return changed ? 1 : 0; }
    bool GetEnabled() const { return enabled; }
    void SetSamplingRate(unsigned) {}
    void SetChannels(unsigned) {}
    void Reset() {}

private:
    bool enabled = false;
};
