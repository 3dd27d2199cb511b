// The model behind the 20 built-in headphone-surround impulse responses.
//
// Each channel of the stream is convolved with its own response only, so the
// surround impression comes from what a small room adds to each ear's signal
// and from how little the two ears' additions resemble each other:
//
//   direct sound   a unit impulse at the main peak, so the dry signal stays
//                  intact and in time;
//   early          a handful of discrete reflections, 1 to 35 ms after the
//   reflections    direct sound, each slightly dulled (a 3-tap smoothing) and
//                  weaker the later it comes; their delays and signs are drawn
//                  per ear, so the two ears hear different rooms;
//   diffuse tail   noise, low-pass filtered (walls absorb the highs), under an
//                  exponential decay of the level's reverberation time, faded
//                  in after the first reflections and faded out before the
//                  array ends, its energy a set fraction of the direct
//                  sound's; a different noise per ear decorrelates the
//                  channels, which is what widens the image on headphones.
//
// Levels grow more spacious: later and more reflections, a longer and louder
// tail. Level 1 is the near-field level: its main peak sits in the middle of
// its 2047 samples, preceded by the symmetric half of a linear-phase shelving
// filter that softens the top octave, and its room is the smallest. Level 0
// starts after 128 samples of silence and uses the same samples at both rates;
// the other levels are drawn anew at 48000 Hz, with every time in the model
// taken in milliseconds.
//
// Every array is scaled so that, with the gain the module loads it with, pink
// noise keeps its power: the pink-weighted mean of |H(f)|^2 over 20 Hz to
// 20 kHz (from an 8192-point DFT) is 1; through the module, full-scale pink
// noise comes out within about 1 dB of its input level at every level and
// rate (VHE.PinkNoiseKeepsItsLoudness prints the figures). The noise is a
// fixed xorshift sequence, so the output is the same on every run.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace vhe_model {

struct LevelParams {
    int length;        // samples per array
    int peak;          // index of the direct sound
    float gain44100;   // gains the module loads the arrays with
    float gain48000;
    int reflections;   // early reflections per ear
    double firstMs;    // earliest and latest reflection after the direct sound
    double lastMs;
    double reflectionLevel;  // amplitude of the earliest reflection
    double tailOnsetMs;      // where the diffuse tail starts rising
    double directToTailDb;   // energy of the direct sound over the energy of the tail
    double rt60Ms;           // decay of the tail: -60 dB after this time
    double tailCutoffHz;     // low-pass of the tail noise
};

inline const LevelParams kLevels[5] = {
    {4096, 128, 2.94595f, 2.94595f, 4, 2.0, 12.0, 0.35, 6.0, 9.0, 80.0, 6000.0},
    {2047, 1023, 0.944061f, 0.944061f, 3, 1.0, 8.0, 0.30, 4.0, 12.0, 40.0, 7000.0},
    {4096, 0, 1.544582f, 1.531516f, 6, 3.0, 20.0, 0.40, 8.0, 6.0, 100.0, 5500.0},
    {4096, 0, 1.584257f, 1.567789f, 8, 4.0, 28.0, 0.42, 10.0, 4.0, 140.0, 5000.0},
    {4096, 0, 1.466681f, 1.487227f, 10, 5.0, 35.0, 0.45, 12.0, 2.0, 180.0, 4500.0},
};

inline constexpr int kRates[2] = {44100, 48000};

// Deterministic noise: xorshift32, uniform in [-1, 1).
struct Noise {
    uint32_t state;
    explicit Noise(uint32_t seed) : state(seed ? seed : 0x9E3779B9u) {}
    uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    double Uniform() { return static_cast<double>(Next()) / 2147483648.0 - 1.0; }
};

// Pink-weighted mean power gain of h over 20 Hz .. min(20 kHz, rate/2).
inline double PinkPowerGain(const std::vector<double> &h, int rate) {
    const int n = 8192;
    const double pi = 3.14159265358979323846;
    std::vector<double> cosTable(n), sinTable(n);
    for (int i = 0; i < n; ++i) {
        cosTable[i] = std::cos(2.0 * pi * i / n);
        sinTable[i] = std::sin(2.0 * pi * i / n);
    }
    double weighted = 0.0, weights = 0.0;
    for (int k = 1; k < n / 2; ++k) {
        const double f = static_cast<double>(k) * rate / n;
        if (f < 20.0 || f > 20000.0) continue;
        double re = 0.0, im = 0.0;
        for (size_t t = 0; t < h.size(); ++t) {
            const int idx = static_cast<int>((static_cast<int64_t>(k) * static_cast<int64_t>(t)) % n);
            re += h[t] * cosTable[idx];
            im -= h[t] * sinTable[idx];
        }
        weighted += (re * re + im * im) / f;
        weights += 1.0 / f;
    }
    return weighted / weights;
}

// One ear's response for a level and rate, unscaled.
inline std::vector<double> Shape(int level, int rate, int ear) {
    const LevelParams &p = kLevels[level];
    const double fs = static_cast<double>(rate);
    const double pi = 3.14159265358979323846;
    std::vector<double> h(static_cast<size_t>(p.length), 0.0);
    Noise noise(0x5EED0000u + static_cast<uint32_t>(level) * 977u + static_cast<uint32_t>(rate) * 13u +
                static_cast<uint32_t>(ear) * 7919u);
    auto ms = [&](double v) { return v * fs / 1000.0; };

    // Direct sound.
    h[static_cast<size_t>(p.peak)] = 1.0;

    // Level 1: the two halves of a linear-phase high shelf around the peak
    // (about -2.5 dB above 9 kHz), built as delta - 0.25 * (delta - lowpass).
    if (level == 1) {
        const int half = 48;
        const double fc = 9000.0 / fs;
        for (int i = -half; i <= half; ++i) {
            const double window = 0.5 + 0.5 * std::cos(pi * i / (half + 1));
            const double lp = (i == 0 ? 2.0 * fc : std::sin(2.0 * pi * fc * i) / (pi * i)) * window;
            h[static_cast<size_t>(p.peak + i)] += -0.25 * ((i == 0 ? 1.0 : 0.0) - lp);
        }
    }

    // Early reflections, later ones weaker, each dulled by [1/4, 1/2, 1/4].
    const int end = p.length - 2;
    for (int r = 0; r < p.reflections; ++r) {
        const double spread = p.reflections > 1 ? static_cast<double>(r) / (p.reflections - 1) : 0.0;
        const double jitter = 0.5 * (noise.Uniform() + 1.0) * (p.lastMs - p.firstMs) / (p.reflections + 1);
        const double at = p.firstMs + spread * (p.lastMs - p.firstMs) * 0.9 + jitter;
        const int pos = p.peak + static_cast<int>(std::lround(ms(at)));
        if (pos < 1 || pos >= end) continue;
        const double sign = (noise.Next() & 0x100u) ? 1.0 : -1.0;
        const double amp = sign * p.reflectionLevel * p.firstMs / at;
        h[static_cast<size_t>(pos - 1)] += 0.25 * amp;
        h[static_cast<size_t>(pos)] += 0.5 * amp;
        h[static_cast<size_t>(pos + 1)] += 0.25 * amp;
    }

    // Diffuse tail.
    const double onset = ms(p.tailOnsetMs);
    const double rise = ms(5.0);
    const int fadeStart = p.peak + static_cast<int>((p.length - p.peak) * 0.75);
    const double a = std::exp(-2.0 * pi * p.tailCutoffHz / fs);
    std::vector<double> tail(h.size(), 0.0);
    double lowpassed = 0.0;
    for (int i = p.peak + 1; i < p.length; ++i) {
        const double t = i - p.peak;  // samples after the direct sound
        lowpassed = (1.0 - a) * noise.Uniform() + a * lowpassed;
        if (t < onset) continue;
        double env = std::exp(-6.907755278982137 * (t - onset) / ms(p.rt60Ms));
        if (t < onset + rise) env *= 0.5 - 0.5 * std::cos(pi * (t - onset) / rise);
        if (i >= fadeStart) env *= 0.5 + 0.5 * std::cos(pi * (i - fadeStart) / (p.length - fadeStart));
        tail[static_cast<size_t>(i)] = env * lowpassed;
    }
    double tailEnergy = 0.0;
    for (double v : tail) tailEnergy += v * v;
    const double tailScale = std::sqrt(std::pow(10.0, -p.directToTailDb / 10.0) / tailEnergy);
    for (size_t i = 0; i < h.size(); ++i) h[i] += tail[i] * tailScale;
    return h;
}

// The stored samples of one array: the shape scaled for unity pink power
// with the gain the module applies.
inline std::vector<float> Array(int level, int rate, int ear) {
    const int shapeRate = level == 0 ? 44100 : rate;  // level 0: one set for both rates
    std::vector<double> h = Shape(level, shapeRate, ear);
    const LevelParams &p = kLevels[level];
    const double gain = rate == 44100 ? p.gain44100 : p.gain48000;
    const double scale = 1.0 / (gain * std::sqrt(PinkPowerGain(h, shapeRate)));
    std::vector<float> out(h.size());
    for (size_t i = 0; i < h.size(); ++i) out[i] = static_cast<float>(h[i] * scale);
    return out;
}

}  // namespace vhe_model
