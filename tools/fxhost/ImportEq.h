// import-eq: headphone correction settings as measurement projects publish
// them, turned into the ten band levels of our equalizer.
//
// Our equalizer is a parallel bank of ten resonators whose weighted outputs
// replace the signal (no dry path), so a band level is not the gain of a
// peaking filter at that band. The bank's real response is measured through
// the library, band by band, and the levels are fitted to the target curve
// by least squares in dB.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "OutputFile.h"
#include "Params.h"

namespace fxhost {

// ---- settings files ----

enum class EqFilterType { Peak, LowShelf, HighShelf };

struct EqFilter {
    EqFilterType type = EqFilterType::Peak;
    double hz = 0;
    double gainDb = 0;
    double q = 0;
    int line = 0;
};

enum class EqForm {
    Parametric,  // Preamp and PK/LSC/HSC filters
    FixedBand,   // ten peaking filters at our band centres, Q 1.41
    Graphic,     // one GraphicEQ line of frequency and gain pairs
};

struct EqSettings {
    EqForm form = EqForm::Parametric;
    double preampDb = 0;
    bool hasPreamp = false;
    std::vector<EqFilter> filters;               // switched-on filters only
    int filtersOff = 0;                          // filters written OFF, skipped
    std::vector<std::pair<double, double>> graphic;  // (Hz, dB), rising in Hz
};

const char *FormName(EqForm form);

// Parses the text of a settings file; errors read "SOURCE:LINE: why".
bool ParseEqText(const std::string &text, const std::string &source, EqSettings *out, std::string *error);
bool ParseEqFile(const std::string &path, EqSettings *out, std::string *error);

// ---- target curve ----

// Log-spaced frequencies from lo to hi (both included), perOctave per octave.
std::vector<double> LogGrid(double lo, double hi, int perOctave);

// Magnitude of one cookbook filter at hz, in dB, designed at the given rate.
double FilterDb(const EqFilter &f, double hz, double rate);

// The settings' magnitude at each frequency, preamp included, in dB. False
// with "SOURCE:LINE: why" for a filter the rate cannot carry.
bool TargetCurve(const EqSettings &eq, const std::string &source, double rate, const std::vector<double> &hz,
                 std::vector<double> *db, std::string *error);

// ---- the equalizer as the library runs it ----

constexpr std::array<double, kEqBands> kBandHz = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};

// Complex responses of the headphone chain with only the equalizer on and
// one band sounding, scaled to a band level of 0 dB, at every bin of a long
// periodic measurement.
class BandResponses {
public:
    // Runs the library at the given rate (44100 Hz or more: below that the
    // equalizer passes audio through).
    bool Measure(const std::string &libraryPath, uint32_t rate, std::string *error);

    uint32_t rate() const { return rate_; }
    // Complex response of one band at level 0 dB.
    std::complex<double> At(int band, double hz) const;
    // All bands at each frequency.
    std::vector<std::array<std::complex<double>, kEqBands>> On(const std::vector<double> &hz) const;

private:
    uint32_t rate_ = 0;
    size_t size_ = 0;  // period of the measurement, in frames
    std::array<std::vector<std::complex<double>>, kEqBands> response_;
};

using BandLevels = std::array<double, kEqBands>;

// Response in dB of the bank at the given levels, from per-frequency band responses.
std::vector<double> BankDb(const std::vector<std::array<std::complex<double>, kEqBands>> &bands,
                           const BandLevels &levels);

// The lowest and highest level the fit gives a band. Below the floor a band
// is as good as removed; the top keeps the gain word far from overflow.
constexpr double kMinLevelDb = -60.0;
constexpr double kMaxLevelDb = 30.0;

struct FitResult {
    BandLevels levels{};       // dB, rounded to 0.01 dB as the protocol carries them
    double loweredDb = 0;      // taken off every band so that the response stays at or below 0 dB
    double peakDb = 0;         // highest level of the response up to 0.49 times the rate
    double peakHz = 0;
    std::vector<double> achievedDb;  // on the fit grid
    int iterations = 0;
};

// Least squares in dB over the grid (uniform weight per point of the log
// grid): Levenberg-Marquardt on the ten levels, started from the target at
// the band centres. Then the levels are rounded to 0.01 dB and lowered
// together if the response would rise above 0 dB anywhere up to 0.49 times
// the rate (the bank has no dry path, so this is a pure change of level).
FitResult FitLevels(const BandResponses &bands, const std::vector<double> &hz, const std::vector<double> &targetDb);

struct DeviationBand {
    double loHz = 0, hiHz = 0;
    double rmsDb = 0;
    double worstDb = 0;  // signed, largest in magnitude
    double worstHz = 0;
    int points = 0;
};

// Octaves from 20 Hz (the last one ends at 20 kHz), then the whole range.
std::vector<DeviationBand> DeviationByOctave(const std::vector<double> &hz, const std::vector<double> &deviationDb);

// ---- output ----

// The preset: headphone mode, equalizer on, the ten levels, in the host's
// preset format, into out (the caller commits it).
bool WriteEqPreset(OutputFile &out, const std::string &name, const std::string &description,
                   const BandLevels &levels, std::string *error);

extern const char kImportEqHelp[];

// The import-eq command; argv holds its own arguments (no program or
// command name). Returns 0, 1 for an error, 2 for a usage mistake.
int RunImportEq(int argc, char **argv);

}  // namespace fxhost
