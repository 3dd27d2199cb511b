// Placeholder interface of ColorfulMusic: passes audio through until the module is built.
#pragma once

class ColorfulMusic {
public:
    ColorfulMusic() {}
    void Process(int *, unsigned) {}
    void SetWidenValue(float) {}
    void SetMidImageValue(float) {}
    void SetDepthValue(short) {}
    int SetEnable(bool e) { bool changed = e != enabled; enabled = e; return changed ? 1 : 0; }
    bool GetEnabled() const { return enabled; }
    void SetSamplingRate(unsigned) {}
    void SetChannels(unsigned) {}
    void Reset() {}

private:
    bool enabled = false;
};
