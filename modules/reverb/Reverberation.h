// Placeholder interface of Reverberation: passes audio through until the module is built.
#pragma once

class Reverberation {
public:
    Reverberation() {}
    void Process(int *, unsigned) {}
    void SetRoomSize(float) {}
    void SetWidth(float) {}
    void SetDamp(float) {}
    void SetWet(float) {}
    void SetDry(float) {}
    int SetEnable(bool e) { bool changed = e != enabled; enabled = e; return changed ? 1 : 0; }
    bool GetEnabled() const { return enabled; }
    void SetSamplingRate(unsigned) {}
    void SetChannels(unsigned) {}
    void Reset() {}

private:
    bool enabled = false;
};
