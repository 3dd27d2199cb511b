// Placeholder interface of Convolver: passes audio through until the module is built.
#pragma once

class Convolver {
public:
    Convolver() {}
    unsigned Process(float *, float *, unsigned frames) { return frames; }
    unsigned GetKernelID() const { return 0; }
    void SetKernel(const char *) {}
    void PrepareKernelBuffer(unsigned, unsigned, int) {}
    void SetKernelBuffer(unsigned, float *, unsigned) {}
    void CommitKernelBuffer(unsigned, unsigned, unsigned) {}
    void SetCrossChannel(float) {}
    int SetEnable(bool e) { bool changed = e != enabled; enabled = e; return changed ? 1 : 0; }
    bool GetEnabled() const { return enabled; }
    void SetSamplingRate(unsigned) {}
    void SetChannels(unsigned) {}
    void Reset() {}

private:
    bool enabled = false;
};
