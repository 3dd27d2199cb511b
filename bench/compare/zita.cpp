// zita-convolver on the same kernel and noise: one uniform level of 4096
// partitions (quantum = min = max partition = 4096), FFTW_MEASURE plans and
// its vector mode, each channel's kernel on its own channel. process(true)
// runs the level in the calling thread; the process CPU clock counts every
// thread anyway. Only the block loop is timed.
//
//   compare_zita NOISE.s16 KERNEL.f32 [OUT.f32]
#include <sched.h>
#include <xmmintrin.h>
#include <zita-convolver.h>

#include <cstring>

#include "common.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s NOISE.s16 KERNEL.f32 [OUT.f32]\n", argv[0]);
        return 2;
    }
    constexpr int kB = 4096;
    _mm_setcsr(_mm_getcsr() | 0x8040);

    double t0 = cmp::WallSeconds();
    const std::vector<int16_t> noise = cmp::ReadRaw<int16_t>(argv[1]);
    const std::vector<float> kernel = cmp::ReadRaw<float>(argv[2]);
    const double readSeconds = cmp::WallSeconds() - t0;
    const long frames = static_cast<long>(noise.size() / 2);
    const long blocks = frames / kB;
    const int taps = static_cast<int>(kernel.size() / 2);

    Convproc conv;
    conv.set_options(Convproc::OPT_FFTW_MEASURE | Convproc::OPT_VECTOR_MODE);
    if (conv.configure(2, 2, static_cast<uint32_t>(taps), kB, kB, kB, 0.5f) != 0) {
        fprintf(stderr, "zita-convolver refused the configuration\n");
        return 1;
    }
    std::vector<float> channel(taps);
    for (int ch = 0; ch < 2; ++ch) {
        for (int i = 0; i < taps; ++i) channel[i] = kernel[2 * i + ch];
        conv.impdata_create(ch, ch, 1, channel.data(), 0, taps);
    }
    if (conv.start_process(0, SCHED_OTHER) != 0) {
        fprintf(stderr, "zita-convolver did not start\n");
        return 1;
    }

    std::vector<float> planar[2], out[2];
    for (int ch = 0; ch < 2; ++ch) {
        planar[ch].resize(static_cast<size_t>(blocks) * kB);
        out[ch].resize(planar[ch].size());
        for (size_t i = 0; i < planar[ch].size(); ++i) planar[ch][i] = noise[2 * i + ch] * (1.0f / 32767.0f);
    }

    const double cpu0 = cmp::CpuSeconds(), wall0 = cmp::WallSeconds();
    for (long b = 0; b < blocks; ++b) {
        for (int ch = 0; ch < 2; ++ch) memcpy(conv.inpdata(ch), planar[ch].data() + b * kB, sizeof(float) * kB);
        conv.process(true);
        for (int ch = 0; ch < 2; ++ch) memcpy(out[ch].data() + b * kB, conv.outdata(ch), sizeof(float) * kB);
    }
    const double cpu = cmp::CpuSeconds() - cpu0, wall = cmp::WallSeconds() - wall0;
    conv.stop_process();
    conv.cleanup();

    double writeSeconds = 0.0;
    if (argc > 3) {
        t0 = cmp::WallSeconds();
        std::vector<float> inter(out[0].size() * 2);
        for (size_t i = 0; i < out[0].size(); ++i) inter[2 * i] = out[0][i], inter[2 * i + 1] = out[1][i];
        cmp::WriteRaw(argv[3], inter);
        writeSeconds = cmp::WallSeconds() - t0;
    }
    cmp::Report("zita", cpu, wall, readSeconds, writeSeconds, blocks * kB);
    return 0;
}
