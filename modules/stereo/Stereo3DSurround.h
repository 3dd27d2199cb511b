// Mid/side matrix: the side signal against the mid (widen) and the mid on its
// own (middle image), normalised so that widen 0 and image 1 are the identity.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"

class Stereo3DSurround {
public:
    Stereo3DSurround();

    void SetStereoWiden(float widen);
    void SetMiddleImage(float image);
    // Stereo only; other channel counts leave the buffer alone.
    void Process(int *buffer, unsigned frames, unsigned channels);

    float stereoWiden;
    dqx::q24 middleImage;
    dqx::q24 widenPlusOne;
    dqx::q24 normaliser;
    dqx::q24 midCoeff;
    dqx::q24 sideCoeff;

private:
    void UpdateCoeffs();
};
