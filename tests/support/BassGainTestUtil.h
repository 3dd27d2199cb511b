// Signals and measurements shared by the bass, clarity and gain module tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "buffers/FixedPoint.h"

namespace bgtest {

// Deterministic noise in [-amplitude, amplitude).
inline std::vector<int32_t> Noise(size_t samples, int32_t amplitude, uint32_t seed = 1) {
    std::vector<int32_t> v(samples);
    for (auto &s : v) {
        seed = seed * 1664525u + 1013904223u;
        s = static_cast<int32_t>((static_cast<int64_t>(seed >> 8) - (1 << 23)) * amplitude / (1 << 23));
    }
    return v;
}

// Interleaved sine, the same in every channel.
inline std::vector<int32_t> Sine(size_t frames, unsigned channels, double hz, double rate, double amplitude) {
    std::vector<int32_t> v(frames * channels);
    for (size_t n = 0; n < frames; ++n)
        for (unsigned c = 0; c < channels; ++c)
            v[n * channels + c] = static_cast<int32_t>(lround(amplitude * sin(2.0 * M_PI * hz * n / rate)));
    return v;
}

// Gain in dB of channel 0 of `out` against `in` over frames [from, frames).
inline double GainDb(const std::vector<int32_t> &in, const std::vector<int32_t> &out, unsigned channels, size_t from) {
    double pi = 0, po = 0;
    for (size_t i = from * channels; i < in.size(); i += channels) {
        pi += static_cast<double>(in[i]) * in[i];
        po += static_cast<double>(out[i]) * out[i];
    }
    return 10.0 * log10(po / pi);
}

// Runs `process(buffer, n)` over `signal` in calls of `block` frames (the last may be shorter).
template <class Process>
std::vector<int32_t> InBlocks(std::vector<int32_t> signal, unsigned channels, size_t block, Process process) {
    const size_t frames = signal.size() / channels;
    for (size_t at = 0; at < frames; at += block) {
        const size_t n = std::min(block, frames - at);
        process(signal.data() + at * channels, n);
    }
    return signal;
}

// One channel of x through the 63-tap bass-cut table, by direct convolution.
inline std::vector<int32_t> BassCut(const std::vector<int32_t> &x, unsigned channels, unsigned channel,
                                    const int32_t *table) {
    const size_t frames = x.size() / channels;
    std::vector<int32_t> y(frames);
    for (size_t n = 0; n < frames; ++n) {
        int32_t acc = 0;
        for (size_t k = 0; k < 63 && k <= n; ++k) acc = q24::Add(acc, q24::Mul(table[k], x[(n - k) * channels + channel]));
        y[n] = acc;
    }
    return y;
}

}  // namespace bgtest
