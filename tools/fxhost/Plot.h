// Plots people would rather look at than read: the magnitude response of a
// setting measured through the library, and the spectrum of sound files.
// Rendered by gnuplot into PNG files.
#pragma once

#include <string>
#include <vector>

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
};

// Renders a log-frequency plot (20 Hz to 20 kHz) to a PNG; the file appears
// only when gnuplot succeeded.
bool RenderPlot(const PlotSpec &spec, const std::string &png, std::string *error);
// Writes the curves as tab-separated text (one row per frequency).
bool WriteCurves(const std::vector<Curve> &curves, const std::string &path, std::string *error);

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

// Averaged power spectrum of a file in 1/12-octave bands, dB re full scale.
bool MeasureSpectrum(const std::string &path, Curve *curve, std::string *error);

}  // namespace fxhost
