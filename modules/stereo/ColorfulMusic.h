// Stereo widening and depth: the depth echoes and side shaping, then the
// widening matrix, both on stereo buffers only.
#pragma once

#include <cstdint>

#include "modules/stereo/DepthSurround.h"
#include "modules/stereo/Stereo3DSurround.h"

class ColorfulMusic {
public:
    ColorfulMusic();

    int SetEnable(bool on);
    void SetSamplingRate(unsigned rate);
    void SetChannels(unsigned count) { channelCount = count; }
    void SetWidenValue(float widen) { stereoSurround.SetStereoWiden(widen); }
    void SetMidImageValue(float image) { stereoSurround.SetMiddleImage(image); }
    void SetDepthValue(short strength) { depthSurround.SetStrength(strength); }
    void Reset();
    void Process(int *buffer, unsigned frames);

    Stereo3DSurround stereoSurround;
    DepthSurround depthSurround;
    uint32_t sampleRate;
    uint32_t channelCount;
    bool isEnabled;
};
