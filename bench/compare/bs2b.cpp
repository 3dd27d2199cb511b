// libbs2b's crossfeed on the same noise, in place on interleaved 16-bit
// frames in 1024-frame blocks (as our library receives them), its default
// level at 44.1 kHz. Only the block loop is timed.
//
//   compare_bs2b NOISE.s16 [OUT.s16]
#include <bs2b/bs2b.h>

#include "common.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s NOISE.s16 [OUT.s16]\n", argv[0]);
        return 2;
    }
    constexpr int kBlock = 1024;
    double t0 = cmp::WallSeconds();
    std::vector<int16_t> audio = cmp::ReadRaw<int16_t>(argv[1]);
    const double readSeconds = cmp::WallSeconds() - t0;
    const long frames = static_cast<long>(audio.size() / 2);

    t_bs2bdp bs2b = bs2b_open();
    bs2b_set_srate(bs2b, cmp::kRate);
    bs2b_set_level(bs2b, BS2B_DEFAULT_CLEVEL);

    const double cpu0 = cmp::CpuSeconds(), wall0 = cmp::WallSeconds();
    for (long at = 0; at + kBlock <= frames; at += kBlock) bs2b_cross_feed_s16(bs2b, audio.data() + 2 * at, kBlock);
    const double cpu = cmp::CpuSeconds() - cpu0, wall = cmp::WallSeconds() - wall0;
    bs2b_close(bs2b);

    double writeSeconds = 0.0;
    if (argc > 2) {
        t0 = cmp::WallSeconds();
        cmp::WriteRaw(argv[2], audio);
        writeSeconds = cmp::WallSeconds() - t0;
    }
    cmp::Report("bs2b", cpu, wall, readSeconds, writeSeconds, frames / kBlock * kBlock);
    return 0;
}
