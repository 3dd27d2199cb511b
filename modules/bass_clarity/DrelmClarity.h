// Placeholder interface of DrelmClarity: passes audio through until the module is built.
#pragma once

class DrelmClarity {
public:
    DrelmClarity() {}
    int Process(int *, int frames) { return frames; }
    void SetProcessMode(int) {}
    void SetClarity(float) {}
    int SetEnable(bool e) { bool changed = e != enabled; enabled = e; return changed ? 1 : 0; }
    bool GetEnabled() const { return enabled; }
    void SetSamplingRate(unsigned) {}
    void SetChannels(unsigned) {}
    void Reset() {}

private:
    bool enabled = false;
};
