// Mid/side matrix: the side signal against the mid (widen) and the mid on its
// own (middle image), normalised so that widen 0 and image 1 are the identity.
#pragma once

#include <cstdint>

class Stereo3DSurround {
public:
    Stereo3DSurround();

    void SetStereoWiden(float widen);
    void SetMiddleImage(float image);
    // Stereo only; other channel counts leave the buffer alone.
    void Process(int *buffer, unsigned frames, unsigned channels);

    float stereoWiden;
    int32_t middleImage;
    int32_t widenPlusOne;
    int32_t normaliser;
    int32_t midCoeff;
    int32_t sideCoeff;

private:
    void UpdateCoeffs();
};
