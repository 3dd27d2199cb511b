// Placeholder interface of IIRFilter: passes audio through until the module is built.
#pragma once

class IIRFilter {
public:
    explicit IIRFilter(int) {}
    void Process(int *, int) {}
    void SetBandLevel(int, float) {}
    int SetEnable(bool e) { bool changed = e != enabled; enabled = e; return changed ? 1 : 0; }
    bool GetEnabled() const { return enabled; }
    void SetSamplingRate(unsigned) {}
    void SetChannels(unsigned) {}
    void Reset() {}

private:
    bool enabled = false;
};
