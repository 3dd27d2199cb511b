#include "modules/stereo/Stereo3DSurround.h"

#include "buffers/FixedPoint.h"
#include "modules/stereo/StereoLanes.h"
#include "modules/stereo/Tuning.h"
#include "platform/Cpu.h"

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
        normaliser = tuning::widen::kNarrowNormaliser;
    } else {
        // 1 / (2 + widen); the divisor is at least 2 here
        normaliser = static_cast<int32_t>((int64_t{1} << 48) / (static_cast<int64_t>(widen) + tuning::widen::kTwo));
    }
    midCoeff = q24::Mul(normaliser, middleImage);
    sideCoeff = q24::Mul(normaliser, widenPlusOne);
}

namespace {

// The matrix a register of frames at a time (StereoLanes.h), as wide as the
// level allows; returns the frames done. Per stereo frame against the plain
// loop alone: armhf NEON 5.3 guest instructions instead of 25.0, arm64 5.0
// instead of 14.0; x86 AVX2 0.26 ns against 0.91, SSE2 0.83.
unsigned MatrixWide(int32_t *buffer, unsigned frames, int32_t midCoeff, int32_t sideCoeff) {
#if DQX_X86
    if (dqx::cpu::Has(dqx::cpu::Level::Avx2))
        return stereo_lanes::avx2::WidenFrames(buffer, frames, midCoeff, sideCoeff);
#endif
    if (dqx::cpu::Has(dqx::cpu::Level::Baseline))
        return stereo_lanes::baseline::WidenFrames(buffer, frames, midCoeff, sideCoeff);
    return 0;
}

}  // namespace

void Stereo3DSurround::Process(int *buffer, unsigned frames, unsigned channels) {
    if (channels != 2 || buffer == nullptr) return;
    unsigned n = MatrixWide(buffer, frames, midCoeff, sideCoeff);
    for (; n < frames; ++n) {
        int32_t *frame = buffer + 2 * static_cast<size_t>(n);
        const int32_t L = frame[0];
        const int32_t R = frame[1];
        const int32_t mid = q24::Mul(q24::Add(L, R), midCoeff);
        const int32_t side = q24::Mul(q24::Sub(R, L), sideCoeff);
        frame[0] = q24::Sub(mid, side);
        frame[1] = q24::Add(mid, side);
    }
}
