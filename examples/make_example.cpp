// Writes the bundled example clip: a short stereo groove (kick, snare, hats,
// bass, chords and a lead) with energy across the whole audible band, so that
// equalizer, bass, clarity, reverb and stereo settings all show in a spectrum.
// Deterministic: the same file on every machine.
//
//   make_example OUT.wav [SECONDS] [RATE]
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Noise {
    uint32_t state = 0x2545F491u;
    double Next() {  // uniform in [-1, 1)
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    }
};

double NoteHz(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: make_example OUT.wav [SECONDS] [RATE]\n");
        return 2;
    }
    const double seconds = argc > 2 ? atof(argv[2]) : 12.0;
    const int rate = argc > 3 ? atoi(argv[3]) : 44100;
    if (!(seconds > 0 && seconds <= 600) || rate < 22050 || rate > 192000) {
        fprintf(stderr, "make_example: SECONDS from 0 to 600, RATE from 22050 to 192000\n");
        return 2;
    }
    const long frames = static_cast<long>(seconds * rate);
    std::vector<double> left(frames, 0.0), right(frames, 0.0);

    const double bpm = 112.0;
    const double beat = 60.0 / bpm;
    Noise noise;
    const int chords[4][3] = {{57, 60, 64}, {53, 57, 60}, {60, 64, 67}, {55, 59, 62}};  // Am F C G
    const int bassRoots[4] = {45, 41, 48, 43};
    const int lead[16] = {76, 74, 72, 74, 76, 76, 76, 0, 74, 74, 74, 0, 76, 79, 79, 0};
    double hpState = 0, hpPrev = 0, lpBass = 0;

    for (long i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double beatPos = t / beat;
        const int beatIndex = static_cast<int>(beatPos);
        const double inBeat = (beatPos - beatIndex) * beat;  // seconds since the beat
        const int bar = beatIndex / 4;
        const int chord = bar % 4;

        // Kick on every beat: a falling sine.
        double kick = 0;
        if (inBeat < 0.35)  // phase of 45 Hz + 90 Hz * exp(-30 t)
            kick = std::sin(2 * kPi * (45.0 * inBeat + 90.0 * (1 - std::exp(-inBeat * 30.0)) / 30.0)) *
                   std::exp(-inBeat * 9.0);
        // Snare on beats 2 and 4: noise and a body tone.
        double snare = 0;
        if (beatIndex % 2 == 1 && inBeat < 0.25)
            snare = (0.6 * noise.Next() + 0.4 * std::sin(2 * kPi * 185.0 * inBeat)) * std::exp(-inBeat * 18.0);
        // Hats on eighths: high-passed noise.
        const double eighth = std::fmod(t, beat / 2);
        const double n = noise.Next();
        hpState = 0.85 * (hpState + n - hpPrev);
        hpPrev = n;
        const double hat = eighth < 0.12 ? hpState * std::exp(-eighth * 40.0) : 0.0;
        // A cymbal at the start of every bar: the same noise, decaying slowly.
        const double inBar = std::fmod(t, 4 * beat);
        const double cymbal = hpState * std::exp(-inBar * 2.5);
        // Bass: a low-passed square on the root, eighth notes.
        const double bassHz = NoteHz(bassRoots[chord]);
        const double sq = std::sin(2 * kPi * bassHz * t) > 0 ? 1.0 : -1.0;
        lpBass += 0.04 * (sq - lpBass);
        const double bassEnv = std::min(1.0, eighth * 200.0) * std::exp(-eighth * 3.0);
        const double bass = lpBass * bassEnv;
        // Chord pad: detuned saws, spread left and right.
        double padL = 0, padR = 0;
        for (int v = 0; v < 3; ++v) {
            const double f = NoteHz(chords[chord][v]);
            const double sawA = 2 * std::fmod(f * 1.003 * t, 1.0) - 1;
            const double sawB = 2 * std::fmod(f * 0.997 * t + 0.3, 1.0) - 1;
            padL += (v == 0 ? 0.8 : 0.5) * sawA + 0.3 * sawB;
            padR += 0.3 * sawA + (v == 2 ? 0.8 : 0.5) * sawB;
        }
        const double padEnv = 0.5 + 0.5 * std::sin(2 * kPi * t / (beat * 8));
        // Lead: a sine with vibrato, sixteenth-note melody, left of centre.
        const int step = static_cast<int>(beatPos * 2) % 16;
        double leadOut = 0;
        if (lead[step] != 0 && bar >= 2) {
            const double local = std::fmod(beatPos * 2, 1.0) * beat / 2;
            const double f = NoteHz(lead[step]) * (1 + 0.004 * std::sin(2 * kPi * 5.5 * t));
            leadOut = (std::sin(2 * kPi * f * t) + 0.25 * std::sin(4 * kPi * f * t)) * std::exp(-local * 2.0);
        }

        const double mid = 0.55 * kick + 0.30 * snare + 0.35 * bass;
        left[i] = mid + 0.30 * hat + 0.06 * cymbal + 0.05 * padL * padEnv + 0.16 * leadOut;
        right[i] = mid + 0.40 * hat + 0.08 * cymbal + 0.05 * padR * padEnv + 0.09 * leadOut;
    }

    // Fade in and out, then peak at -6 dBFS so that boosts have headroom.
    const long fade = std::min<long>(frames / 4, rate / 50);
    for (long i = 0; i < fade; ++i) {
        const double g = static_cast<double>(i) / fade;
        left[i] *= g, right[i] *= g;
        left[frames - 1 - i] *= g, right[frames - 1 - i] *= g;
    }
    double peak = 1e-9;
    for (long i = 0; i < frames; ++i) peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
    const double gain = 0.5 / peak;
    std::vector<short> pcm(static_cast<size_t>(frames) * 2);
    for (long i = 0; i < frames; ++i) {
        pcm[2 * i] = static_cast<short>(std::lrint(left[i] * gain * 32767.0));
        pcm[2 * i + 1] = static_cast<short>(std::lrint(right[i] * gain * 32767.0));
    }

    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(argv[1], SFM_WRITE, &info);
    if (file == nullptr) {
        fprintf(stderr, "make_example: cannot write %s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    const bool ok = sf_writef_short(file, pcm.data(), frames) == frames;
    sf_close(file);
    if (!ok) {
        fprintf(stderr, "make_example: write error on %s\n", argv[1]);
        return 1;
    }
    return 0;
}
