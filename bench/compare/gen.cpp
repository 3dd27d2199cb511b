// Makes the comparison's input: 60 s of 44.1 kHz stereo white noise peaking at
// -6 dBFS, and a 48000-tap stereo kernel of exponentially decaying noise.
// Fixed seeds, so every run and every machine gets the same files.
#include <sndfile.h>

#include <cmath>
#include <cstring>

#include "common.h"

namespace {

struct XorShift {
    uint32_t s;
    // Uniform in [-1, 1).
    double Next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return static_cast<double>(s) / 2147483648.0 - 1.0;
    }
};

bool WriteWav(const std::string &path, const void *data, sf_count_t frames, int format) {
    SF_INFO info{};
    info.samplerate = cmp::kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return false;
    const sf_count_t n = format == SF_FORMAT_PCM_16 ? sf_writef_short(f, static_cast<const short *>(data), frames)
                                                    : sf_writef_float(f, static_cast<const float *>(data), frames);
    sf_close(f);
    return n == frames;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];

    // -6 dBFS peak: half of 16-bit full scale.
    std::vector<int16_t> noise(static_cast<size_t>(cmp::kFrames) * 2);
    XorShift rng{0x2545F491u};
    for (int16_t &s : noise) s = static_cast<int16_t>(std::lround(16383.0 * rng.Next()));
    cmp::WriteRaw(dir + "/noise.s16", noise);

    // About 60 dB of decay over the kernel; each channel scaled to an energy
    // of 0.25 so the convolved noise stays near its input level.
    std::vector<float> kernel(static_cast<size_t>(cmp::kKernelTaps) * 2);
    XorShift krng{0x9E3779B9u};
    for (int ch = 0; ch < 2; ++ch) {
        std::vector<double> h(cmp::kKernelTaps);
        double energy = 0.0;
        for (int i = 0; i < cmp::kKernelTaps; ++i) {
            h[i] = krng.Next() * std::exp(-6.9 * i / cmp::kKernelTaps);
            energy += h[i] * h[i];
        }
        const double scale = 0.5 / std::sqrt(energy);
        for (int i = 0; i < cmp::kKernelTaps; ++i) kernel[2 * i + ch] = static_cast<float>(h[i] * scale);
    }
    cmp::WriteRaw(dir + "/kernel.f32", kernel);

    if (!WriteWav(dir + "/noise.wav", noise.data(), cmp::kFrames, SF_FORMAT_PCM_16) ||
        !WriteWav(dir + "/kernel.wav", kernel.data(), cmp::kKernelTaps, SF_FORMAT_FLOAT)) {
        fprintf(stderr, "cannot write the sound files in %s\n", dir.c_str());
        return 1;
    }
    printf("wrote %s/noise.s16, noise.wav (%d frames), kernel.f32, kernel.wav (%d taps, stereo)\n", dir.c_str(),
           cmp::kFrames, cmp::kKernelTaps);
    return 0;
}
