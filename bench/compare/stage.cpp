// The convolver on its own, in-process: the library's Convolver (both
// engines, its FIFOs and its block loops) on the same kernel and noise in
// float, fed 1024 interleaved frames per call as the unit feeds it. This is
// the convolver's block path without the unit's 16-bit conversions and
// limiters, the figure to set beside the FFTW floor and zita-convolver.
//
//   compare_stage NOISE.s16 KERNEL.f32
#include <cstring>

#include "common.h"
#include "convolution/Convolver.h"
#include "platform/Log.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s NOISE.s16 KERNEL.f32\n", argv[0]);
        return 2;
    }
    constexpr unsigned kBlock = 1024;
    dqx::log::SetSink([](void *, int, const char *, const char *) {}, nullptr);

    double t0 = cmp::WallSeconds();
    const std::vector<int16_t> noise = cmp::ReadRaw<int16_t>(argv[1]);
    std::vector<float> kernel = cmp::ReadRaw<float>(argv[2]);
    const double readSeconds = cmp::WallSeconds() - t0;
    const long frames = static_cast<long>(noise.size() / 2) / kBlock * kBlock;
    const unsigned taps = static_cast<unsigned>(kernel.size() / 2);

    std::vector<float> left(taps), right(taps);
    for (unsigned i = 0; i < taps; ++i) left[i] = kernel[2 * i], right[i] = kernel[2 * i + 1];
    Convolver conv;
    conv.SetSamplingRate(cmp::kRate);
    conv.SetChannels(2);
    conv.SetKernelStereo(left.data(), right.data(), taps);
    conv.SetEnable(true);
    conv.Reset();

    std::vector<float> audio(static_cast<size_t>(frames) * 2);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = noise[i] * (1.0f / 32767.0f);

    const double cpu0 = cmp::CpuSeconds(), wall0 = cmp::WallSeconds();
    for (long at = 0; at < frames; at += kBlock) {
        float *p = audio.data() + 2 * at;
        if (conv.Process(p, p, kBlock) != kBlock && at >= 4096) {
            fprintf(stderr, "the convolver withheld frames in steady state\n");
            return 1;
        }
    }
    const double cpu = cmp::CpuSeconds() - cpu0, wall = cmp::WallSeconds() - wall0;
    cmp::Report("stage", cpu, wall, readSeconds, 0.0, frames);
    return 0;
}
