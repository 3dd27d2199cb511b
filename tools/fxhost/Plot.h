// Plots people would rather look at than read: the magnitude response of a
// setting measured through the library, and the spectrum of sound files.
// Rendered by gnuplot into PNG files.
#pragma once

#include <string>
#include <vector>

#include "OutputFile.h"
#include "Session.h"

namespace fxhost {

struct Curve {
    std::string label;
    std::vector<double> hz;
    std::vector<double> db;
};

struct PlotSpec {
    std::string title;
    std::string ylabel = "level (dB)";
    std::vector<Curve> curves;
    double yMinSpan = 24.0;  // the y axis spans at least this much
    // A fixed y range (raised in 6 dB steps only for values above it).
    bool yFixed = false;
    double yLow = 0, yHigh = 0;
};

// Renders a log-frequency plot (20 Hz to 20 kHz) as a PNG into out; the
// caller commits it. No text of the figure reaches gnuplot but as a quoted
// string on one line.
bool RenderPlot(const PlotSpec &figure, OutputFile &out, std::string *error);
// Writes the curves as tab-separated text (one row per frequency) into out.
bool WriteCurves(const std::vector<Curve> &curves, OutputFile &out, std::string *error);

struct ResponseOptions {
    uint32_t rate = 44100;
    double levelDb = -20.0;    // tone level, dBFS
    int pointsPerOctave = 12;
    double settleSeconds = 0;  // 0: chosen from the settings
    int64_t block = 1024;
    bool progress = false;
};

// Stepped sine tones through one instance: the gain of each output channel at
// each tone's frequency, both input channels driven alike.
bool MeasureResponse(Session &session, const ResponseOptions &options, std::vector<Curve> *curves,
                     std::string *error);

// Averaged power spectrum of a file in 1/12-octave bands (centres 1 kHz times
// powers of 2^(1/12), bands edge to edge), in dB re a full-scale sine: a sine
// of amplitude 1.0 at a band's centre reads 0 dB. Warnings about the file
// (truncated, samples beyond full scale or not numbers) go to *warnings.
bool MeasureSpectrum(const std::string &path, Curve *curve, std::vector<std::string> *warnings, std::string *error);

}  // namespace fxhost
