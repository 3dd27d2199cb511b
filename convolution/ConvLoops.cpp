#include "convolution/ConvLoops.h"

namespace convloops {

namespace scalar {

void GatherStride2(const float *src, float *dst, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = src[2 * i];
}

void SplitComplex(const float *spectrum, float *re, float *im, size_t bins) {
    for (size_t k = 0; k < bins; ++k) {
        re[k] = spectrum[2 * k];
        im[k] = spectrum[2 * k + 1];
    }
}

void MergeComplex(const float *re, const float *im, float *spectrum, size_t bins) {
    for (size_t k = 0; k < bins; ++k) {
        spectrum[2 * k] = re[k];
        spectrum[2 * k + 1] = im[k];
    }
}

void ComplexMac(float *accRe, float *accIm, const float *xRe, const float *xIm, const float *hRe, const float *hIm,
                size_t bins) {
    for (size_t k = 0; k < bins; ++k) {
        accRe[k] += xRe[k] * hRe[k] - xIm[k] * hIm[k];
        accIm[k] += xRe[k] * hIm[k] + xIm[k] * hRe[k];
    }
}

void OverlapAdd(const float *time, const float *overlap, float *dst, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = time[i] + overlap[i];
}

void OverlapAddStride2(const float *time, const float *overlap, float *dst, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[2 * i] = time[i] + overlap[i];
}

void CrossMix(float *frames, size_t count, float amount) {
    for (size_t i = 0; i < count; ++i) {
        const float l = frames[2 * i];
        const float r = frames[2 * i + 1];
        frames[2 * i] = l + amount * r;
        frames[2 * i + 1] = r + amount * l;
    }
}

}  // namespace scalar

#if DQX_CONV_LOOPS_NEON
namespace chosen = neon;
#else
namespace chosen = scalar;
#endif

namespace active {

void GatherStride2(const float *src, float *dst, size_t n) { chosen::GatherStride2(src, dst, n); }
void SplitComplex(const float *spectrum, float *re, float *im, size_t bins) {
    chosen::SplitComplex(spectrum, re, im, bins);
}
void MergeComplex(const float *re, const float *im, float *spectrum, size_t bins) {
    chosen::MergeComplex(re, im, spectrum, bins);
}
void ComplexMac(float *accRe, float *accIm, const float *xRe, const float *xIm, const float *hRe, const float *hIm,
                size_t bins) {
    chosen::ComplexMac(accRe, accIm, xRe, xIm, hRe, hIm, bins);
}
void OverlapAdd(const float *time, const float *overlap, float *dst, size_t n) {
    chosen::OverlapAdd(time, overlap, dst, n);
}
void OverlapAddStride2(const float *time, const float *overlap, float *dst, size_t n) {
    chosen::OverlapAddStride2(time, overlap, dst, n);
}
void CrossMix(float *frames, size_t count, float amount) { chosen::CrossMix(frames, count, amount); }

}  // namespace active

}  // namespace convloops
