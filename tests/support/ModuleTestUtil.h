// Signals and measurements shared by the module tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace modtest {

// Interleaved noise of 16-bit material (every sample a multiple of 512).
inline std::vector<int32_t> Noise16(size_t samples, uint32_t seed = 1) {
    std::vector<int32_t> v(samples);
    for (int32_t &s : v) {
        seed = seed * 1664525u + 1013904223u;
        s = (static_cast<int32_t>(seed >> 16) - 32768) * 512;
    }
    return v;
}

// Stereo sine, independent amplitudes per channel.
inline std::vector<int32_t> StereoSine(size_t frames, double frequency, double rate, double leftAmp, double rightAmp) {
    std::vector<int32_t> v(2 * frames);
    for (size_t n = 0; n < frames; ++n) {
        const double s = sin(2.0 * M_PI * frequency * static_cast<double>(n) / rate) * 16777216.0;
        v[2 * n] = static_cast<int32_t>(lround(s * leftAmp));
        v[2 * n + 1] = static_cast<int32_t>(lround(s * rightAmp));
    }
    return v;
}

// RMS of one channel of interleaved frames from frame `from` on.
inline double Rms(const std::vector<int32_t> &v, int channels, int channel, size_t from) {
    double sum = 0.0;
    size_t count = 0;
    for (size_t i = from * channels + channel; i < v.size(); i += channels, ++count) sum += double(v[i]) * v[i];
    return count ? sqrt(sum / count) : 0.0;
}

}  // namespace modtest
