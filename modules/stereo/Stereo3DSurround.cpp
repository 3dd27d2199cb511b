#include "modules/stereo/Stereo3DSurround.h"

#include "buffers/FixedPoint.h"

Stereo3DSurround::Stereo3DSurround()
    : stereoWiden(0.0f),
      middleImage(q24::kOne),
      widenPlusOne(q24::kOne),
      normaliser(q24::kHalf),
      midCoeff(q24::kHalf),
      sideCoeff(q24::kHalf) {}

void Stereo3DSurround::SetStereoWiden(float widen) {
    stereoWiden = widen;
    UpdateCoeffs();
}

void Stereo3DSurround::SetMiddleImage(float image) {
    middleImage = q24::FromFloat(image);
    UpdateCoeffs();
}

void Stereo3DSurround::UpdateCoeffs() {
    const int32_t widen = q24::FromFloat(stereoWiden);
    widenPlusOne = q24::Add(widen, q24::kOne);
    if (widenPlusOne < q24::kOne) {
        normaliser = q24::kHalf;
    } else {
        // 1 / (2 + widen); the divisor is at least 2 here
        normaliser = static_cast<int32_t>((int64_t{1} << 48) / (static_cast<int64_t>(widen) + 0x2000000));
    }
    midCoeff = q24::Mul(normaliser, middleImage);
    sideCoeff = q24::Mul(normaliser, widenPlusOne);
}

void Stereo3DSurround::Process(int *buffer, unsigned frames, unsigned channels) {
    if (channels != 2 || buffer == nullptr) return;
    for (unsigned n = 0; n < frames; ++n) {
        int32_t *frame = buffer + 2 * static_cast<size_t>(n);
        const int32_t L = frame[0];
        const int32_t R = frame[1];
        const int32_t mid = q24::Mul(q24::Add(L, R), midCoeff);
        const int32_t side = q24::Mul(q24::Sub(R, L), sideCoeff);
        frame[0] = q24::Sub(mid, side);
        frame[1] = q24::Add(mid, side);
    }
}
