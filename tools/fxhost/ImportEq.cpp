/*
 * Turns a text file of headphone equalizer settings into a preset of band levels. The parser fills
 * an EqSettings, TargetCurve evaluates it in dB on a log frequency grid, and BandResponses
 * measures the bands' complex responses by running the effect library. FitLevels then looks for
 * levels whose summed response follows the target, and lowers them together if the sum would pass
 * 0 dB. RunImportEq takes these steps in that order and commits preset, data and plot only after
 * their contents are written. Failures travel up as false with the reason in *error.
 */
#include "ImportEq.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fftw3.h>
#include <nlohmann/json.hpp>

#include "AudioFile.h"
#include "EffectHost.h"
#include "Plot.h"
#include "Session.h"

namespace fxhost {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLowHz = 20.0;
constexpr double kHighHz = 20000.0;
// 20 Hz to 20 kHz is 9.966 octaves, so the fit grid has 479 steps and 480 points.
constexpr int kFitPointsPerOctave = 48;
// The equalizer designs its bands only at these rates and above.
constexpr uint32_t kEqMinRate = 44100;
// Gains beyond this are no headphone correction (and far beyond what ten
// bands can follow); a file giving one is refused rather than fitted to noise.
constexpr double kMaxGainDb = 60.0;
// The published fixed-band form: ten peaking filters at our centres.
constexpr double kFixedBandQ = 1.41;

std::string Lower(std::string s) {
    // The cast matters: tolower and isspace are undefined for negative char values, which bytes
    // above 127 can be.
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Text of nothing but white space comes back empty. The carriage return that a CRLF file leaves at
// the end of a line goes too.
std::string Trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

std::vector<std::string> Words(const std::string &s) {
    std::vector<std::string> words;
    std::istringstream in(s);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// A finite decimal number and nothing else ("nan", "inf" and hex refused).
bool Number(const std::string &text, double *value) {
    // strtod itself would accept these forms. Any x, n or i in the text rules it out before
    // parsing.
    if (text.empty() || text.find_first_of("xXnNiI") != std::string::npos) return false;
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success.
    errno = 0;
    const double v = strtod(text.c_str(), &end);
    // "5dB" stops short of the end and "1e999" overflows; both are refused, and *value keeps what
    // it had.
    if (*end != '\0' || errno != 0 || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

std::string Fmt(const char *format, double v) {
    char text[64];
    snprintf(text, sizeof text, format, v);
    return text;
}

// Signed, two decimals, and no "-0.00" for a value that rounds to zero.
std::string DbText(double db) { return std::fabs(db) < 0.005 ? std::string("0.00 dB") : Fmt("%+.2f dB", db); }

// Three significant digits: 10240 becomes "10.2 kHz", 62.5 becomes "62.5 Hz".
std::string HzText(double hz) { return hz >= 1000 ? Fmt("%.3g kHz", hz / 1000) : Fmt("%.3g Hz", hz); }

// "Filter 3: ON PK Fc 105 Hz Gain -1.7 dB Q 0.70" after the colon; the label
// ("Filter 3") goes into the messages.
bool ParseFilter(const std::string &rest, const std::string &label, EqFilter *f, bool *on, std::string *why) {
    // The example above gives ten words: state, type, then the groups "Fc 105 Hz", "Gain -1.7 dB"
    // and "Q 0.70".
    const std::vector<std::string> w = Words(rest);
    const std::string expected = "expected " + label + ": ON|OFF PK|LSC|HSC Fc <Hz> Hz Gain <dB> dB Q <Q>";
    if (w.size() < 2) {
        *why = expected;
        return false;
    }
    const std::string state = Lower(w[0]);
    // The state does not end the parsing: an OFF filter must be as well formed as an ON one,
    // though the caller then drops it.
    if (state != "on" && state != "off") {
        *why = label + ": \"" + w[0] + "\" where ON or OFF belongs (" + expected + ")";
        return false;
    }
    *on = state == "on";
    const std::string type = Lower(w[1]);
    if (type == "pk") f->type = EqFilterType::Peak;
    else if (type == "lsc") f->type = EqFilterType::LowShelf;
    else if (type == "hsc") f->type = EqFilterType::HighShelf;
    else {
        *why = label + ": filter type " + w[1] + " is not read (PK peaking, LSC low shelf and HSC high shelf are)";
        return false;
    }
    bool haveFc = false, haveGain = false, haveQ = false;
    // The groups may come in any order. Each pass takes one, three words long for Fc and Gain and
    // two for Q, and moves i past it.
    for (size_t i = 2; i < w.size();) {
        const std::string key = Lower(w[i]);
        // slot points into *f, so a refused line can leave *f partly filled; the caller discards
        // it then.
        double *slot = nullptr;
        bool *have = nullptr;
        const char *unit = nullptr;
        if (key == "fc") slot = &f->hz, have = &haveFc, unit = "hz";
        else if (key == "gain") slot = &f->gainDb, have = &haveGain, unit = "db";
        else if (key == "q") slot = &f->q, have = &haveQ, unit = nullptr;
        else {
            *why = label + ": unexpected \"" + w[i] + "\" (" + expected + ")";
            return false;
        }
        if (*have) {
            *why = label + ": " + w[i] + " given twice";
            return false;
        }
        // The bounds test comes first, since a key may be the last word. A unit glued to its
        // number, as in "105Hz", fails here.
        if (i + 1 >= w.size() || !Number(w[i + 1], slot)) {
            *why = label + ": " + w[i] + " needs a number" + (i + 1 < w.size() ? ", got \"" + w[i + 1] + "\"" : "");
            return false;
        }
        *have = true;
        // Now i stands on the unit if there is one; the message below reaches back to the key at i
        // - 2 and the number at i - 1.
        i += 2;
        if (unit != nullptr) {
            if (i >= w.size() || Lower(w[i]) != unit) {
                *why = label + ": " + w[i - 2] + " " + w[i - 1] + " needs its unit " + (key == "fc" ? "Hz" : "dB");
                return false;
            }
            ++i;
        }
    }
    if (!haveFc || !haveGain || !haveQ) {
        *why = label + ": missing " + std::string(!haveFc ? "Fc" : !haveGain ? "Gain" : "Q") + " (" + expected + ")";
        return false;
    }
    // Only the lower limit can be tested here. The upper one depends on the sampling rate, and
    // TargetCurve tests it.
    if (f->hz <= 0) {
        *why = label + ": Fc must be above 0 Hz";
        return false;
    }
    // FilterDb divides by Q.
    if (f->q <= 0) {
        *why = label + ": Q must be above 0";
        return false;
    }
    // The limit itself is allowed: 60 dB passes, 60.1 dB does not.
    if (std::fabs(f->gainDb) > kMaxGainDb) {
        *why = label + ": Gain " + Fmt("%g", f->gainDb) + " dB is beyond +-" + Fmt("%g", kMaxGainDb) + " dB";
        return false;
    }
    return true;
}

// Appends the pairs to *points, which the caller hands over empty. Pairs read before an error stay
// in it.
bool ParseGraphic(const std::string &rest, std::vector<std::pair<double, double>> *points, std::string *why) {
    size_t start = 0;
    int index = 0;
    // After the last item start is set to size + 1, which ends the loop. Even an empty text makes
    // one pass, adds nothing and is refused below for having no pairs.
    while (start <= rest.size()) {
        const size_t semi = rest.find(';', start);
        const std::string item = Trim(rest.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
        start = semi == std::string::npos ? rest.size() + 1 : semi + 1;
        if (item.empty()) continue;  // a trailing ';' or a doubled one
        // Counts the items that hold text, so the pair number in a message ignores doubled
        // semicolons.
        ++index;
        const std::vector<std::string> w = Words(item);
        double hz = 0, db = 0;
        if (w.size() != 2 || !Number(w[0], &hz) || !Number(w[1], &db)) {
            *why = "GraphicEQ: pair " + std::to_string(index) + " \"" + item + "\": expected <Hz> <dB>";
            return false;
        }
        if (hz <= 0) {
            *why = "GraphicEQ: pair " + std::to_string(index) + ": the frequency must be above 0 Hz";
            return false;
        }
        if (std::fabs(db) > kMaxGainDb) {
            *why = "GraphicEQ: pair " + std::to_string(index) + ": " + Fmt("%g", db) + " dB is beyond +-" +
                   Fmt("%g", kMaxGainDb) + " dB";
            return false;
        }
        // Strictly rising order is what TargetCurve's binary search needs. Two equal frequencies
        // would also make it divide by log(1) = 0.
        if (!points->empty() && hz <= points->back().first) {
            *why = "GraphicEQ: pair " + std::to_string(index) + ": frequencies must rise (" + Fmt("%g", hz) +
                   " Hz after " + Fmt("%g", points->back().first) + " Hz)";
            return false;
        }
        points->emplace_back(hz, db);
    }
    if (points->empty()) {
        *why = "GraphicEQ: no frequency and gain pairs";
        return false;
    }
    return true;
}

// Decides between two labels only: TargetCurve evaluates fixed-band and parametric settings alike.
// Filters that are OFF are not in the list, so a ten-filter file with one switched off counts as
// parametric.
bool IsFixedBand(const std::vector<EqFilter> &filters) {
    if (filters.size() != kBandHz.size()) return false;
    // Sorted as a copy, so the file may list the bands in any order while the filters keep their
    // own.
    std::vector<EqFilter> sorted = filters;
    std::sort(sorted.begin(), sorted.end(), [](const EqFilter &a, const EqFilter &b) { return a.hz < b.hz; });
    for (size_t i = 0; i < sorted.size(); ++i) {
        // Frequencies may be 5 % off the centre and Q 0.02 off: Q 1.40 passes, Q 1.5 does not.
        const EqFilter &f = sorted[i];
        // The centres are written rounded (31 or 32, 62 or 63).
        if (f.type != EqFilterType::Peak || std::fabs(f.hz / kBandHz[i] - 1) > 0.05 ||
            std::fabs(f.q - kFixedBandQ) > 0.02)
            return false;
    }
    return true;
}

// Magnitude of b0 + b1 z^-1 + b2 z^-2 over a0 + a1 z^-1 + a2 z^-2 at w.
double BiquadDb(const double b[3], const double a[3], double w) {
    // w is in radians per sample, and z1 is z^-1 on the unit circle at that angle. A common factor
    // in b and a cancels, so the callers need not normalize to a0 = 1.
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2 * w);
    const std::complex<double> num = b[0] + b[1] * z1 + b[2] * z2;
    const std::complex<double> den = a[0] + a[1] * z1 + a[2] * z2;
    return 20 * log10(std::abs(num) / std::abs(den));
}

// Solves m x = v for a small symmetric positive definite m (Gaussian
// elimination with partial pivoting; the fit's normal equations).
bool Solve(std::array<std::array<double, kEqBands>, kEqBands> m, std::array<double, kEqBands> v,
           std::array<double, kEqBands> *x) {
    // m and v are copies, so the elimination can overwrite them and the caller can try again with
    // other damping.
    const int n = kEqBands;
    for (int c = 0; c < n; ++c) {
        int pivot = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(m[r][c]) > std::fabs(m[pivot][c])) pivot = r;
        // Written as a negated comparison so that a NaN pivot also counts as unsolvable.
        if (!(std::fabs(m[pivot][c]) > 1e-300)) return false;
        // Rows are swapped in the matrix and the right side together; the order of the unknowns
        // stays the same.
        std::swap(m[c], m[pivot]);
        std::swap(v[c], v[pivot]);
        for (int r = c + 1; r < n; ++r) {
            const double k = m[r][c] / m[c][c];
            for (int k2 = c; k2 < n; ++k2) m[r][k2] -= k * m[c][k2];
            v[r] -= k * v[c];
        }
    }
    // Back substitution from the last unknown up, since each row needs the ones after it.
    for (int r = n - 1; r >= 0; --r) {
        double s = v[r];
        for (int c = r + 1; c < n; ++c) s -= m[r][c] * (*x)[c];
        (*x)[r] = s / m[r][r];
    }
    return true;
}

// Rounds to hundredths of a dB: -3.456 becomes -3.46.
double Round2(double v) {
    const double r = std::round(v * 100.0) / 100.0;
    return r == 0 ? 0.0 : r;  // no "-0.0" in the preset
}

}  // namespace

const char *FormName(EqForm form) {
    switch (form) {
    case EqForm::Parametric: return "parametric";
    case EqForm::FixedBand: return "fixed-band";
    case EqForm::Graphic: return "graphic";
    }
    return "?";
}

// Reads the text line by line and stops at the first line it cannot take, leaving *out partly
// filled. Preamp may stand anywhere, but Filter and GraphicEQ lines exclude each other.
bool ParseEqText(const std::string &text, const std::string &source, EqSettings *out, std::string *error) {
    *out = EqSettings{};
    // Line numbers double as flags: 0 means not seen yet, anything else is the line a message
    // about a second one points to.
    int graphicLine = 0, firstFilterLine = 0, preampLine = 0;
    std::istringstream in(text);
    std::string raw;
    for (int lineNo = 1; std::getline(in, raw); ++lineNo) {
        const std::string where = source + ":" + std::to_string(lineNo) + ": ";
        // Left in place, the mark would become part of the first key and the line would be
        // refused.
        if (lineNo == 1 && raw.rfind("\xEF\xBB\xBF", 0) == 0) raw.erase(0, 3);  // UTF-8 byte order mark
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == '#') continue;
        const size_t colon = line.find(':');
        // A line without a colon gets an empty key, matches no branch and ends in the refusal at
        // the bottom.
        const std::string key = colon == std::string::npos ? std::string() : Lower(Trim(line.substr(0, colon)));
        const std::string rest = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        std::string why;
        if (key == "preamp") {
            const std::vector<std::string> w = Words(rest);
            if (preampLine != 0) {
                *error = where + "a second Preamp line (the first is line " + std::to_string(preampLine) + ")";
                return false;
            }
            // The gain and its unit must be two words, "-6.1 dB"; "-6.1dB" is refused.
            if (w.size() != 2 || !Number(w[0], &out->preampDb) || Lower(w[1]) != "db") {
                *error = where + "expected Preamp: <gain> dB";
                return false;
            }
            if (std::fabs(out->preampDb) > kMaxGainDb) {
                *error = where + "Preamp " + Fmt("%g", out->preampDb) + " dB is beyond +-" + Fmt("%g", kMaxGainDb) +
                         " dB";
                return false;
            }
            out->hasPreamp = true;
            preampLine = lineNo;
        } else if (key == "graphiceq") {
            if (graphicLine != 0) {
                *error = where + "a second GraphicEQ line (the first is line " + std::to_string(graphicLine) + ")";
                return false;
            }
            if (firstFilterLine != 0) {
                *error = where + "a GraphicEQ line after Filter lines (line " + std::to_string(firstFilterLine) +
                         "); a file holds one form";
                return false;
            }
            if (!ParseGraphic(rest, &out->graphic, &why)) {
                *error = where + why;
                return false;
            }
            graphicLine = lineNo;
        } else if (key.rfind("filter", 0) == 0 &&
                   (key.size() == 6 ||
                    (isspace(static_cast<unsigned char>(key[6])) &&
                     Trim(key.substr(6)).find_first_not_of("0123456789") == std::string::npos))) {
            // Reached for "Filter:" and "Filter 12:" in any letter case. "Filter12:" and
            // "Filters:" fall through to the refusal below. The number itself is not used, so gaps
            // and repeats do not matter.
            if (graphicLine != 0) {
                *error = where + "a Filter line after the GraphicEQ line (line " + std::to_string(graphicLine) +
                         "); a file holds one form";
                return false;
            }
            EqFilter f;
            // Kept so that TargetCurve can name the line if Fc turns out too high for the rate.
            f.line = lineNo;
            bool on = false;
            std::string label = Trim(line.substr(0, colon));
            if (!ParseFilter(rest, label, &f, &on, &why)) {
                *error = where + why;
                return false;
            }
            // Set for OFF filters too. A file whose filters are all OFF is therefore valid and
            // means a flat curve at the preamp gain.
            if (firstFilterLine == 0) firstFilterLine = lineNo;
            if (on) out->filters.push_back(f);
            else ++out->filtersOff;
        } else {
            const std::string shown = line.size() > 40 ? line.substr(0, 40) + "..." : line;
            *error = where + "not an equalizer setting: \"" + shown +
                     "\" (expected Preamp:, Filter N: or GraphicEQ: lines)";
            return false;
        }
    }
    // A Preamp line alone is not enough; without filters or a graphic curve the file is refused.
    if (graphicLine != 0) {
        out->form = EqForm::Graphic;
    } else if (firstFilterLine != 0) {
        out->form = IsFixedBand(out->filters) ? EqForm::FixedBand : EqForm::Parametric;
    } else {
        *error = source + ": no equalizer settings (expected Preamp:, Filter N: or GraphicEQ: lines)";
        return false;
    }
    return true;
}

bool ParseEqFile(const std::string &path, EqSettings *out, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot open: " + strerror(errno);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // A zero byte marks binary data. It also catches UTF-16 text, where ASCII characters carry
    // one.
    if (text.str().find('\0') != std::string::npos) {
        *error = path + ": not a text file";
        return false;
    }
    return ParseEqText(text.str(), path, out, error);
}

// Needs 0 < lo <= hi. Points are evenly spaced in log frequency except the last, which is exactly
// hi, so the final step may be shorter.
std::vector<double> LogGrid(double lo, double hi, int perOctave) {
    std::vector<double> hz;
    // The small subtraction stops rounding noise from adding a step: 20 to 40 Hz at 48 per octave
    // must give 48 steps, not 49.
    const int steps = static_cast<int>(std::ceil(log2(hi / lo) * perOctave - 1e-9));
    for (int k = 0; k <= steps; ++k) hz.push_back(k == steps ? hi : lo * pow(2.0, static_cast<double>(k) / perOctave));
    return hz;
}

// Gives the gain in dB at hz of one filter designed for this rate. A is the square root of the
// amplitude gain: 6 dB gives A = 1.4125, and a peaking filter reaches A * A = 1.995, again 6 dB,
// at its centre.
double FilterDb(const EqFilter &f, double hz, double rate) {
    // The cookbook biquads, with alpha from Q for the shelves too.
    const double A = pow(10.0, f.gainDb / 40.0);
    // The design holds for w0 below pi, that is Fc below half the rate; TargetCurve makes sure of
    // it first.
    const double w0 = 2 * kPi * f.hz / rate;
    const double cw = cos(w0), alpha = sin(w0) / (2 * f.q);
    double b[3] = {1, 0, 0}, a[3] = {1, 0, 0};
    switch (f.type) {
    case EqFilterType::Peak:
        b[0] = 1 + alpha * A, b[1] = -2 * cw, b[2] = 1 - alpha * A;
        a[0] = 1 + alpha / A, a[1] = -2 * cw, a[2] = 1 - alpha / A;
        break;
    case EqFilterType::LowShelf: {
        // This shelf tends to the full gain A * A at 0 Hz and to 1 at half the rate.
        const double s = 2 * sqrt(A) * alpha;
        b[0] = A * ((A + 1) - (A - 1) * cw + s), b[1] = 2 * A * ((A - 1) - (A + 1) * cw),
        b[2] = A * ((A + 1) - (A - 1) * cw - s);
        a[0] = (A + 1) + (A - 1) * cw + s, a[1] = -2 * ((A - 1) + (A + 1) * cw), a[2] = (A + 1) + (A - 1) * cw - s;
        break;
    }
    case EqFilterType::HighShelf: {
        // The mirror image of the low shelf: gain 1 at 0 Hz and A * A at half the rate.
        const double s = 2 * sqrt(A) * alpha;
        b[0] = A * ((A + 1) + (A - 1) * cw + s), b[1] = -2 * A * ((A - 1) + (A + 1) * cw),
        b[2] = A * ((A + 1) + (A - 1) * cw - s);
        a[0] = (A + 1) - (A - 1) * cw + s, a[1] = 2 * ((A - 1) - (A + 1) * cw), a[2] = (A + 1) - (A - 1) * cw - s;
        break;
    }
    }
    return BiquadDb(b, a, 2 * kPi * hz / rate);
}

bool TargetCurve(const EqSettings &eq, const std::string &source, double rate, const std::vector<double> &hz,
                 std::vector<double> *db, std::string *error) {
    // Checked before *db is touched. At 44100 Hz an Fc of 22050 Hz or more is refused. A graphic
    // curve has no filters and passes straight through.
    for (const EqFilter &f : eq.filters) {
        if (f.hz >= rate / 2) {
            *error = source + ":" + std::to_string(f.line) + ": Fc " + Fmt("%g", f.hz) +
                     " Hz is not below half the rate (" + std::to_string(static_cast<long>(rate)) + " Hz)";
            return false;
        }
    }
    // The preamp is a constant offset in dB under either form.
    db->assign(hz.size(), eq.preampDb);
    for (size_t i = 0; i < hz.size(); ++i) {
        if (eq.form == EqForm::Graphic) {
            // Straight lines in dB over log frequency; the end values hold beyond the ends.
            const auto &g = eq.graphic;
            // The two end tests come first, so the search below always finds a neighbour on both
            // sides. ParseGraphic guarantees at least one point.
            const double f = hz[i];
            double v;
            if (f <= g.front().first) v = g.front().second;
            else if (f >= g.back().first) v = g.back().second;
            else {
                const auto hi = std::upper_bound(g.begin(), g.end(), f,
                                                 [](double x, const std::pair<double, double> &p) { return x < p.first; });
                const auto lo = hi - 1;
                // Position between the neighbours in log frequency: with 0 dB at 100 Hz and 6 dB
                // at 400 Hz, 200 Hz gives t = 0.5 and 3 dB.
                const double t = log(f / lo->first) / log(hi->first / lo->first);
                v = lo->second + t * (hi->second - lo->second);
            }
            (*db)[i] += v;
        } else {
            // Filters in series multiply their gains, so their dB values add up and their order
            // does not matter.
            for (const EqFilter &f : eq.filters) (*db)[i] += FilterDb(f, hz[i], rate);
        }
    }
    return true;
}

// ---- measuring the bank ----

bool BandResponses::Measure(const std::string &libraryPath, uint32_t rate, std::string *error) {
    if (rate < kEqMinRate) {
        *error = "the equalizer runs at " + std::to_string(kEqMinRate) + " Hz and above (below it passes audio through)";
        return false;
    }
    EffectLibrary library;
    if (!library.Open(libraryPath, error)) return false;
    // The same table rows WriteEqPreset names in the preset, so the bank is measured through the
    // parameters the preset will set.
    const params::SetParamInfo *mode = RowFor(params::Target::Mode, 1);
    const params::SetParamInfo *enable = RowFor(params::Target::EqEnable, 1);
    const params::SetParamInfo *band = RowFor(params::Target::EqBand, 1);

    // A periodic excitation rather than an impulse: an impulse lets the
    // fixed-point resonators of the low bands ring down into a dead band
    // where they rest on a constant instead of decaying, while a steady
    // periodic signal keeps them in their linear range. One period lasts well
    // over a second, against the 15 ms time constant of the lowest band, so
    // the second period is in steady state and its spectrum over the input's
    // is the band's response at every bin.
    size_t n = 65536;
    while (n < rate * 1.3) n *= 2;
    // n is a power of two covering at least 1.3 seconds. At 44100 Hz that is 57330 samples, so n
    // stays 65536 and the bins lie 0.67 Hz apart; at 96000 Hz it takes 124800 and n becomes
    // 131072.
    const size_t bins = n / 2 + 1;
    double *real = fftw_alloc_real(n);
    fftw_complex *freq = fftw_alloc_complex(bins);
    // Both plans are tied to these two buffers: forward turns real into freq, backward turns freq
    // into real and destroys freq on the way. Whatever is needed after a transform must be copied
    // out before the next.
    fftw_plan forward = fftw_plan_dft_r2c_1d(static_cast<int>(n), real, freq, FFTW_ESTIMATE);
    fftw_plan backward = fftw_plan_dft_c2r_1d(static_cast<int>(n), freq, real, FFTW_ESTIMATE);
    // Releases plans and buffers on every way out, the early error returns included.
    struct Cleanup {
        double *real;
        fftw_complex *freq;
        fftw_plan a, b;
        ~Cleanup() {
            fftw_destroy_plan(a);
            fftw_destroy_plan(b);
            fftw_free(real);
            fftw_free(freq);
        }
    } cleanup{real, freq, forward, backward};

    // Pseudo-random phases (a fixed seed: the same run every time) and a
    // magnitude that peaks at the band under test: the resonators round their
    // products, and a low band fed white noise would hear that rounding at
    // about 1 % of its own output. Peak -6 dBFS.
    std::vector<int16_t> period(n);
    std::vector<std::complex<double>> input(bins);
    auto excite = [&](double centreHz) {
        // Restarted on each call, so each band gets the same phases and differs only in the
        // magnitudes.
        uint64_t seed = 0x9E3779B97F4A7C15ull;
        for (size_t k = 0; k < bins; ++k) {
            // Unsigned arithmetic wraps by definition, which the generator relies on. The upper 53
            // bits divided by 2^53 give a number from 0 up to but not including 1, hence a phase
            // within one turn.
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            const double phase = 2 * kPi * static_cast<double>(seed >> 11) / 9007199254740992.0;
            // Distance of bin k from the centre in octaves; bin 0 has no logarithm and is left
            // out.
            const double octaves = k == 0 ? 0 : log2(static_cast<double>(k) * rate / n / centreHz);
            // 1 at the centre, 0.5 one octave away, 0.33 two away, and never below 0.1, which is
            // reached nine octaves out. The floor keeps energy in the bins that Measure later
            // divides by. The bins at 0 Hz and half the rate get none.
            const double magnitude = k > 0 && k < bins - 1 ? std::max(0.1, 1 / (1 + std::fabs(octaves))) : 0.0;
            freq[k][0] = magnitude * cos(phase);
            freq[k][1] = magnitude * sin(phase);
        }
        fftw_execute(backward);
        double peak = 0;
        // FFTW does not scale its inverse transform; dividing by the peak takes care of that
        // whatever n is.
        for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(real[i]));
        for (size_t i = 0; i < n; ++i) period[i] = static_cast<int16_t>(lrint(real[i] / peak * 16384.0));
        // The spectrum of what is really sent, after rounding to 16 bits.
        for (size_t i = 0; i < n; ++i) real[i] = period[i];
        // This transform is unscaled as well, but the output spectrum carries the same factor, so
        // it cancels in the quotient.
        fftw_execute(forward);
        for (size_t k = 0; k < bins; ++k) input[k] = {freq[k][0], freq[k][1]};
    };

    // Samples by which the output is taken to lag the input. The input is lengthened by as many
    // zeros, so that two whole periods can still be read from the output.
    const size_t delay = static_cast<size_t>(kLimiterDelay);
    constexpr double kAimPeak = 12000.0;  // well under the limiter's gate
    constexpr int32_t kSilent = -20000;   // -200 dB: the band's gain word is 0
    std::vector<int16_t> out;
    auto run = [&](int j, int32_t levelHundredths) {
        // A fresh instance for each run, so no filter state carries over from the band or level
        // before.
        EffectInstance instance(library);
        if (!instance.Create(error) || !instance.Configure(rate, 1, error) || !instance.Enable(error)) return false;
        std::vector<std::pair<int32_t, std::vector<int32_t>>> sets = {{mode->id, {1}}, {enable->id, {1}}};
        // Sets the levels of all bands, not just band j, so none is left at whatever the library
        // starts with.
        for (int k = 0; k < kEqBands; ++k) sets.push_back({band->id, {k, k == j ? levelHundredths : kSilent}});
        for (const auto &s : sets) {
            const int32_t status = instance.SetParam(s.first, s.second);
            if (status != 0) {
                *error = "the effect refused parameter " + std::to_string(s.first) + ": status " + std::to_string(status);
                return false;
            }
        }
        // Two periods back to back, then zeros for the delay. The effect works in place, so out is
        // the input before the loop and the output after it.
        out.assign(2 * n + delay, 0);
        std::copy(period.begin(), period.end(), out.begin());
        std::copy(period.begin(), period.end(), out.begin() + static_cast<std::ptrdiff_t>(n));
        const size_t block = 1024;
        for (size_t at = 0; at < out.size(); at += block) {
            // The last block is shorter when the length is not a multiple of 1024.
            const int32_t rc = instance.Process(out.data() + at, std::min(block, out.size() - at));
            if (rc != 0) {
                *error = "the effect failed to process a block (status " + std::to_string(rc) + ")";
                return false;
            }
        }
        return true;
    };

    // Set before the loop because At, used in the check at its end, converts Hz to bins with them.
    rate_ = rate;
    size_ = n;
    for (int j = 0; j < kEqBands; ++j) {
        excite(kBandHz[j]);
        if (!run(j, 0)) return false;
        int loudest = 0;
        // Widened to int before abs, as 32768 does not fit into 16 bits.
        for (int16_t s : out) loudest = std::max(loudest, std::abs(static_cast<int>(s)));
        if (loudest == 0) {
            *error = "band " + std::to_string(j) + " of the equalizer gave no output";
            return false;
        }
        // Louder bands rise further above the 16-bit steps of the output; in
        // whole dB, so that the protocol carries the level exactly.
        const int boostDb = static_cast<int>(std::clamp(std::floor(20 * log10(kAimPeak / loudest)), 0.0, 40.0));
        // A loudest sample of 3000 leaves room for 20 * log10(4) = 12.04 dB, so the band is run
        // again at 12 dB, sent as 1200, and peaks near 11943. With no whole dB to gain, out still
        // holds the first run.
        if (boostDb > 0 && !run(j, boostDb * 100)) return false;
        // Skips the first period, where the filters settle, and the delay. The window ends exactly
        // at the end of out.
        for (size_t i = 0; i < n; ++i) real[i] = out[n + delay + i];
        fftw_execute(forward);
        // Brings a boosted band back to the response it has at level 0 dB, which is what BankDb
        // and FitLevels scale from.
        const double unboost = pow(10.0, -boostDb / 20.0);
        std::vector<std::complex<double>> &h = response_[j];
        h.assign(bins, 0.0);
        // The first and last bins stay 0: the excitation puts no energy there, so a quotient would
        // be rounding noise.
        for (size_t k = 1; k + 1 < bins; ++k) h[k] = std::complex<double>(freq[k][0], freq[k][1]) / input[k] * unboost;
        // A band-pass bank answers at its centre far above three octaves below
        // it; a library that passed the signal through would not.
        const double centre = std::abs(At(j, kBandHz[j])), below = std::abs(At(j, kBandHz[j] / 8));
        // Above -20 dB at the centre and more than 12 dB over the point three octaves down. The
        // negated form also refuses NaN.
        if (!(centre > 0.1 && centre > 4 * below)) {
            *error = "band " + std::to_string(j) + " of the equalizer does not answer as a band (" +
                     Fmt("%.1f dB", 20 * log10(std::max(centre, 1e-9))) + " at its centre); is the equalizer running?";
            return false;
        }
    }
    return true;
}

std::complex<double> BandResponses::At(int band, double hz) const {
    const std::vector<std::complex<double>> &h = response_[band];
    // A band that has not been measured answers with silence.
    if (h.size() < 2) return 0.0;
    // Between bins, a straight line: the bins lie under 1 Hz apart, against
    // more than 20 Hz for the narrowest band.
    const double at = std::clamp(hz * static_cast<double>(size_) / rate_, 0.0, static_cast<double>(h.size() - 1));
    // Capped at the last bin but one, so that k + 1 exists; at the very last bin t is then 1. For
    // 1000 Hz at a rate of 44100 Hz and n = 65536, at is 1486.08: 92 % of bin 1486 and 8 % of bin
    // 1487. The values stay complex, as the bands must be summed with their phases.
    const size_t k = std::min(static_cast<size_t>(at), h.size() - 2);
    const double t = at - static_cast<double>(k);
    return (1 - t) * h[k] + t * h[k + 1];
}

// Row i holds the bands' responses at hz[i]. Computing them once spares the fit an interpolation
// in each of its many evaluations.
std::vector<std::array<std::complex<double>, kEqBands>> BandResponses::On(const std::vector<double> &hz) const {
    std::vector<std::array<std::complex<double>, kEqBands>> out(hz.size());
    for (size_t i = 0; i < hz.size(); ++i)
        for (int j = 0; j < kEqBands; ++j) out[i][j] = At(j, hz[i]);
    return out;
}

// Neighbouring bands overlap with different phases, so their scaled complex responses are summed
// first and the magnitude is taken last; adding the bands' dB values would give another curve.
std::vector<double> BankDb(const std::vector<std::array<std::complex<double>, kEqBands>> &bands,
                           const BandLevels &levels) {
    std::array<double, kEqBands> g;
    for (int j = 0; j < kEqBands; ++j) g[j] = pow(10.0, levels[j] / 20.0);
    std::vector<double> db(bands.size());
    for (size_t i = 0; i < bands.size(); ++i) {
        std::complex<double> s = 0;
        for (int j = 0; j < kEqBands; ++j) s += g[j] * bands[i][j];
        // norm is the squared magnitude, hence 10 and not 20. The floor keeps a full cancellation
        // at -300 dB instead of minus infinity.
        db[i] = 10 * log10(std::max(std::norm(s), 1e-30));
    }
    return db;
}

// Finds the levels by damped least squares (Levenberg-Marquardt) within the allowed range, rounds
// them, then lowers them together if the response would pass 0 dB. hz must be rising and not
// empty, with one target value per point.
FitResult FitLevels(const BandResponses &bands, const std::vector<double> &hz, const std::vector<double> &targetDb) {
    const auto H = bands.On(hz);
    const size_t n = hz.size();
    FitResult fit;
    BandLevels x;
    // Start from a graphic equalizer's reading of the target.
    for (int j = 0; j < kEqBands; ++j) {
        // The first grid point at or above the band's centre, or the last point if the centre lies
        // beyond the grid.
        const size_t at = std::lower_bound(hz.begin(), hz.end(), kBandHz[j]) - hz.begin();
        x[j] = std::clamp(targetDb[std::min(at, n - 1)], kMinLevelDb, kMaxLevelDb);
    }

    // Residuals in dB and, with S the bank's complex sum, d(dB)/d(level j) =
    // Re(g_j H_j / S): the dB derivative of a gain in dB.
    std::vector<double> r(n);
    std::vector<std::array<double, kEqBands>> J(n);
    // Returns the sum of squared residuals. It overwrites r on each call but J only when asked, so
    // trial steps can be judged without the cost of the derivatives.
    auto evaluate = [&](const BandLevels &levels, bool jacobian) {
        std::array<double, kEqBands> g;
        for (int j = 0; j < kEqBands; ++j) g[j] = pow(10.0, levels[j] / 20.0);
        double cost = 0;
        for (size_t i = 0; i < n; ++i) {
            std::complex<double> s = 0;
            for (int j = 0; j < kEqBands; ++j) s += g[j] * H[i][j];
            const double p = std::max(std::norm(s), 1e-30);
            r[i] = 10 * log10(p) - targetDb[i];
            cost += r[i] * r[i];
            if (jacobian)
                for (int j = 0; j < kEqBands; ++j) J[i][j] = (g[j] * H[i][j] * std::conj(s)).real() / p;
        }
        return cost;
    };

    double cost = evaluate(x, true);
    // Damping: near 0 the step is the full least-squares one, and the larger it gets the shorter
    // and more cautious the step.
    double lambda = 1e-3;
    for (fit.iterations = 0; fit.iterations < 500; ++fit.iterations) {
        // Normal equations of the linearized problem. jtr carries the minus sign, so the solution
        // is the step to add. Both must be built before the trials below, which overwrite r.
        std::array<std::array<double, kEqBands>, kEqBands> jtj{};
        std::array<double, kEqBands> jtr{};
        for (size_t i = 0; i < n; ++i)
            for (int a = 0; a < kEqBands; ++a) {
                jtr[a] -= J[i][a] * r[i];
                for (int b = 0; b < kEqBands; ++b) jtj[a][b] += J[i][a] * J[i][b];
            }
        bool stepped = false;
        double newCost = cost;
        BandLevels next = x;
        // Raises the damping fourfold until a step lowers the cost. If none does before the limit,
        // no improvement is left and the fit ends.
        while (lambda < 1e12) {
            auto m = jtj;
            // Damping grows with each band's own diagonal entry; the small constant keeps the
            // pivot above zero for a band that hardly affects the grid.
            for (int a = 0; a < kEqBands; ++a) m[a][a] += lambda * (jtj[a][a] + 1e-9);
            std::array<double, kEqBands> step{};
            if (Solve(m, jtr, &step)) {
                // Clamped before it is evaluated, so the cost compared is that of levels the bank
                // can really be set to.
                for (int a = 0; a < kEqBands; ++a) next[a] = std::clamp(x[a] + step[a], kMinLevelDb, kMaxLevelDb);
                newCost = evaluate(next, false);
                // Strictly smaller: a step that changes nothing, or gives NaN, is rejected.
                if (newCost < cost) {
                    stepped = true;
                    break;
                }
            }
            lambda *= 4;
        }
        if (!stepped) break;
        const double gain = cost - newCost;
        x = next;
        // Evaluated again at the accepted point because the trial left J at the old one.
        cost = evaluate(x, true);
        // A success relaxes the damping, so the steps grow bolder towards the minimum.
        lambda = std::max(lambda / 3, 1e-9);
        // Stops once a step improves the cost by no more than a trillionth of 1 + cost.
        if (gain <= 1e-12 * (1 + cost)) break;
    }

    // Rounded before the headroom is worked out, so that the peak found belongs to the levels the
    // preset will hold.
    for (int j = 0; j < kEqBands; ++j) fit.levels[j] = Round2(x[j]);
    // Headroom: the loudest the response gets, up to just below half the rate.
    const std::vector<double> wide = LogGrid(kLowHz, 0.49 * bands.rate(), 96);
    // At 44100 Hz this grid reaches 21609 Hz, past the 20 kHz the fit looks at, and is twice as
    // fine, so that a peak between or above the fit's points is not overlooked.
    const auto wideH = bands.On(wide);
    auto peakOf = [&](const BandLevels &levels) {
        const std::vector<double> db = BankDb(wideH, levels);
        const size_t at = std::max_element(db.begin(), db.end()) - db.begin();
        fit.peakDb = db[at];
        fit.peakHz = wide[at];
    };
    peakOf(fit.levels);
    // Equal cuts to all levels shift the whole response by that amount without changing its shape.
    // A response already at or below 0 dB is left alone, not raised.
    if (fit.peakDb > 0) {
        // Rounded up to hundredths, so the cut is never too small: a peak of 1.234 dB lowers the
        // bands by 1.24. The subtraction keeps an exact 1.23 from becoming 1.24 through rounding
        // noise.
        fit.loweredDb = std::ceil(fit.peakDb * 100 - 1e-9) / 100;
        for (double &l : fit.levels) l = Round2(l - fit.loweredDb);
        peakOf(fit.levels);
    }
    // Taken after the lowering, so it must be compared with a target lowered by the same
    // loweredDb.
    fit.achievedDb = BankDb(H, fit.levels);
    return fit;
}

// Returns ten octave rows from 20 Hz up, then one row for the whole range. Callers rely on that
// last place.
std::vector<DeviationBand> DeviationByOctave(const std::vector<double> &hz, const std::vector<double> &deviationDb) {
    std::vector<DeviationBand> rows;
    for (double lo = kLowHz; lo < kHighHz * 0.999; lo *= 2) {
        DeviationBand b;
        b.loHz = lo;
        b.hiHz = std::min(lo * 2, kHighHz);  // the last, from 10240 Hz, is a little short
        rows.push_back(b);
        if (b.hiHz >= kHighHz) break;
    }
    DeviationBand all;
    all.loHz = kLowHz;
    all.hiHz = kHighHz;
    rows.push_back(all);
    std::vector<double> sums(rows.size(), 0.0);
    for (size_t i = 0; i < hz.size(); ++i) {
        // The margins of 0.01 % here and below allow for rounding in the grid's frequencies.
        if (hz[i] < kLowHz * 0.9999 || hz[i] > kHighHz * 1.0001) continue;
        for (size_t k = 0; k < rows.size(); ++k) {
            DeviationBand &b = rows[k];
            // The last octave is the last row but one, as the whole range follows it. It alone
            // includes its upper edge.
            const bool last = k + 2 == rows.size();
            // Octaves exclude their upper edge, so a point at 40 Hz counts in 40 to 80 Hz and not
            // in 20 to 40 Hz as well. The whole range takes each point.
            const bool inside = k + 1 == rows.size() ||
                                (hz[i] >= b.loHz * 0.9999 && (hz[i] < b.hiHz * 0.9999 || (last && hz[i] <= b.hiHz * 1.0001)));
            if (!inside) continue;
            const double d = deviationDb[i];
            sums[k] += d * d;
            ++b.points;
            // Keeps the sign of the worst deviation. The first point is always taken, so worstHz
            // is a real frequency even where the deviation is 0.
            if (std::fabs(d) > std::fabs(b.worstDb) || b.points == 1) b.worstDb = d, b.worstHz = hz[i];
        }
    }
    // Deviations of 3 and -4 dB give an RMS of 3.54 dB and a worst of -4 dB. A row without points
    // keeps its initial values.
    for (size_t k = 0; k < rows.size(); ++k)
        if (rows[k].points > 0) rows[k].rmsDb = sqrt(sums[k] / rows[k].points);
    return rows;
}

// Builds the preset as JSON and writes it to out, but leaves the commit to the caller.
bool WriteEqPreset(OutputFile &out, const std::string &name, const std::string &description,
                   const BandLevels &levels, std::string *error) {
    // The ordered kind keeps the keys as inserted: mode, enable, then the bands from 0 up.
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    const params::SetParamInfo *mode = RowFor(params::Target::Mode, 1);
    const params::SetParamInfo *enable = RowFor(params::Target::EqEnable, 1);
    const params::SetParamInfo *band = RowFor(params::Target::EqBand, 1);
    // The same mode and enable values Measure runs the bank with, so the preset plays under the
    // conditions the fit was made in.
    settings[mode->name] = 1;
    settings[enable->name] = true;
    for (int j = 0; j < kEqBands; ++j) {
        // Written as decimals in dB, the unit a preset takes.
        const std::string key = std::string(band->name) + "." + std::to_string(j);
        Setting check;
        Value v;
        v.kind = Value::Decimal;
        v.decimal = levels[j];
        // Run only for its verdict, and the encoded result is dropped: a level Encode refuses
        // stops the preset from being written.
        if (!Encode(key, {v}, &check, error)) return false;
        settings[key] = static_cast<double>(Round2(levels[j]));
    }
    nlohmann::ordered_json root;
    root["name"] = name;
    root["description"] = description;
    root["settings"] = settings;
    // A name that is not UTF-8 is written with replacement characters rather than refused.
    const std::string text = root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";

    // write may take part of the text, so the loop goes on from where it stopped. An interrupted
    // call is repeated; a count of 0 is an error, as it would otherwise loop for ever.
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(out.fd(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = "cannot write " + out.target() + ": " + strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Printed by --help. The 48 points per octave, the 20 Hz to 20 kHz range and the 44100 Hz default
// repeat values set in the code above and below, and must change with them.
const char kImportEqHelp[] =
    "usage: fxhost import-eq FILE -o PRESET.json [--plot PNG] [OPTIONS]\n"
    "\n"
    "Turns published headphone equalizer settings into a preset for our ten-band\n"
    "equalizer (headphone mode, equalizer on, the ten band levels). FILE is text in one\n"
    "of three forms:\n"
    "  parametric   Preamp: -6.1 dB\n"
    "               Filter 1: ON LSC Fc 105 Hz Gain 6.6 dB Q 0.70\n"
    "               Filter 2: ON PK Fc 142 Hz Gain -1.7 dB Q 0.18\n"
    "               Filter 3: ON HSC Fc 10000 Hz Gain -0.8 dB Q 0.70\n"
    "               (PK peaking, LSC low shelf, HSC high shelf: the cookbook designs;\n"
    "               OFF filters are skipped)\n"
    "  fixed-band   the same lines, ten PK filters at 31, 62, 125, ... 16000 Hz, Q 1.41\n"
    "  graphic      GraphicEQ: 20 -6.2; 21 -6.0; 22 -5.9; ...  (Hz and dB pairs,\n"
    "               straight lines in dB over log frequency between them)\n"
    "Blank lines and lines starting with # are skipped; anything else is refused with\n"
    "its line number.\n"
    "\n"
    "The target (preamp included) is taken on a log grid from 20 Hz to 20 kHz, 48\n"
    "points per octave. The response of each band is measured through the library\n"
    "(the headphone chain with only the equalizer on and one band sounding), and the\n"
    "ten levels are fitted to the target by least squares in dB. If the response\n"
    "would rise above 0 dB anywhere, all ten levels are lowered together until it\n"
    "does not, so the equalizer adds no clipping; master volume is left alone. The\n"
    "report gives the levels and the deviation from the target (RMS and worst, in dB)\n"
    "per octave and over the whole range.\n"
    "\n"
    "options:\n"
    "  -o, --output FILE  the preset to write (required)\n"
    "  --plot PNG         target and achieved response on one log-frequency plot\n"
    "  --data FILE        target and achieved response as tab-separated text\n"
    "  --name TEXT        the preset's name (default: the file name, \"(imported)\")\n"
    "  --rate HZ          rate the fit is made at (default 44100; 44100 or more; the\n"
    "                     bands differ a little between rates near the top band)\n"
    "  --library PATH     the effect library (default: $DQX_LIBRARY, else the one in\n"
    "                     the build tree beside this program)\n"
    "  --verbose          show the library's own log lines on stderr\n"
    "  --log FILE         write the library's log lines to FILE\n"
    "  --quiet            print no report, only errors\n";

// Expects argv to start with the first argument after the subcommand. Returns 0 on success or for
// --help, 1 when the work fails and 2 when the arguments are wrong.
int RunImportEq(int argc, char **argv) {
    auto usage = [](const std::string &why) {
        fprintf(Err(), "fxhost: %s\nRun 'fxhost import-eq --help' for the options.\n", why.c_str());
        return 2;
    };
    auto fail = [](const std::string &why) {
        fprintf(Err(), "fxhost: error: %s\n", why.c_str());
        return 1;
    };
    std::string input, output, plot, data, name, library, logFile;
    bool verbose = false, quiet = false, haveName = false;
    long rate = 44100;
    const std::vector<std::string> withValue = {"-o", "--output", "--plot", "--data", "--name", "--rate", "--library",
                                                "--log"};
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i], value;
        if (a == "--help" || a == "-h") {
            fputs(kImportEqHelp, stdout);
            return 0;
        }
        // Anything without a leading dash, and a lone "-", is the settings file; a second one is
        // refused.
        if (a.size() < 2 || a[0] != '-') {
            if (!input.empty()) return usage("import-eq takes one settings file, got \"" + input + "\" and \"" + a + "\"");
            input = a;
            continue;
        }
        bool inlineValue = false;
        // Splits "--rate=48000" at the first '=', so a value may itself contain one. Short options
        // are not split: "-o=x" is refused as unknown.
        if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            inlineValue = true;
        }
        const bool takesValue = std::find(withValue.begin(), withValue.end(), a) != withValue.end();
        if (a == "--verbose" || a == "--quiet") {
            if (inlineValue) return usage(a + " takes no value");
            (a == "--verbose" ? verbose : quiet) = true;
            continue;
        }
        if (!takesValue) return usage("unknown option " + a + " for 'import-eq'");
        if (!inlineValue) {
            if (i + 1 >= argc) return usage(a + " needs a value");
            // The next argument is taken as it stands, even with a leading dash, which is what
            // lets "-o -" work.
            value = argv[++i];
        }
        // An option given twice keeps its last value.
        if (a == "-o" || a == "--output") output = value;
        else if (a == "--plot") plot = value;
        else if (a == "--data") data = value;
        else if (a == "--name") name = value, haveName = true;
        else if (a == "--library") library = value;
        else if (a == "--log") logFile = value;
        else if (a == "--rate") {
            char *end = nullptr;
            errno = 0;
            rate = strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || errno != 0 || rate < static_cast<long>(kEqMinRate) ||
                rate > static_cast<long>(kMaxTestedRate))
                return usage("--rate takes a whole number from " + std::to_string(kEqMinRate) +
                             " to " + std::to_string(kMaxTestedRate) +
                             " (the equalizer runs at 44100 Hz and above), got \"" + Shown(value) + "\"");
        }
    }
    if (input.empty()) return usage("import-eq needs a settings file (fxhost import-eq FILE -o PRESET.json)");
    if (output.empty()) return usage("import-eq needs -o PRESET.json");

    EqSettings eq;
    std::string error;
    // The settings are read before the library is opened, so a mistake in the file shows up
    // without waiting for the measurement.
    if (!ParseEqFile(input, &eq, &error)) return fail(error);
    const std::string libraryPath = library.empty() ? DefaultLibraryPath() : library;
    // Done before any output is created, with the files that are read listed beside those that are
    // written.
    if (!CheckOutputs({{"the preset", output}, {"--plot", plot}, {"--data", data}, {"--log", logFile}},
                      {{"the settings file", input}, {"the effect library", libraryPath}}, &error))
        return fail(error);
    // Target, fit, deviation and plotted curves share this grid, so an index means the same
    // frequency in each.
    const std::vector<double> hz = LogGrid(kLowHz, kHighHz, kFitPointsPerOctave);
    std::vector<double> target;
    if (!TargetCurve(eq, input, static_cast<double>(rate), hz, &target, &error)) return fail(error);

    // Every output is written in full before any takes its name, the preset
    // last: a failed run leaves every earlier file as it was.
    OutputFile presetOut, plotOut, dataOut;
    // Created before the slow measurement, so that a place that cannot be written to is reported
    // at once.
    if (!presetOut.Create(output, &error)) return fail(error);
    if (!plot.empty() && !plotOut.Create(plot, &error)) return fail(error);
    if (!data.empty() && !dataOut.Create(data, &error)) return fail(error);
    // Declared before log, so that it is destroyed after it and the stream outlives the log that
    // writes to it.
    LogOutput logOut;
    LibraryLog log;
    if (!logOut.Create(logFile, &error)) return fail(error);
    if (logOut.stream() != nullptr) log.StartInto(logOut.stream());
    else if (!log.Start(verbose, "", &error)) return fail(error);
    logOut.Keep();
    BandResponses bands;
    if (!bands.Measure(libraryPath, static_cast<uint32_t>(rate), &error)) return fail(error);
    const FitResult fit = FitLevels(bands, hz, target);

    // Deviations are taken against the target at the level the preset plays.
    std::vector<double> shifted = target, deviation(hz.size());
    for (double &t : shifted) t -= fit.loweredDb;
    for (size_t i = 0; i < hz.size(); ++i) deviation[i] = fit.achievedDb[i] - shifted[i];
    const std::vector<DeviationBand> rows = DeviationByOctave(hz, deviation);
    // A reference into rows, which must not change from here on; the report recognizes the
    // whole-range row by this address.
    const DeviationBand &all = rows.back();

    // Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
    const std::string base = input.substr(input.rfind('/') + 1);
    // "dir/flat.txt" gives "flat". A name with its last dot in first place, or with no dot, is
    // kept whole.
    const std::string stem = base.substr(0, base.rfind('.') == 0 ? std::string::npos : base.rfind('.'));
    if (!haveName) name = stem + " (imported)";
    std::string summary = std::string(FormName(eq.form)) + " settings";
    if (eq.form == EqForm::Graphic) summary += ", " + std::to_string(eq.graphic.size()) + " points";
    else summary += ", " + std::to_string(eq.filters.size()) + " filters";
    if (eq.hasPreamp) summary += ", preamp " + Fmt("%.1f dB", eq.preampDb);
    // The figures describe the fit at the lowered level, the same ones the report prints.
    const std::string description = "Headphone correction from " + base + " (" + summary + "), ten bands fitted at " +
                                    std::to_string(rate) + " Hz: " + Fmt("RMS %.2f dB", all.rmsDb) + ", worst " +
                                    Fmt("%.2f dB", std::fabs(all.worstDb)) + " at " + HzText(all.worstHz) +
                                    " (20 Hz to 20 kHz).";
    if (!WriteEqPreset(presetOut, name, description, fit.levels, &error)) return fail(error);

    if (!data.empty() || !plot.empty()) {
        std::vector<Curve> curves(2);
        curves[0].label = "target" + (fit.loweredDb > 0 ? Fmt(" (lowered %.2f dB with the bands)", fit.loweredDb) : "");
        curves[0].hz = hz;
        // Plotted at the lowered level, so that the gap between the two curves is the deviation
        // reported.
        curves[0].db = shifted;
        curves[1].label = "achieved: ten bands" + Fmt(", RMS %.2f dB", all.rmsDb);
        curves[1].hz = hz;
        curves[1].db = fit.achievedDb;
        // Must come before the plot, which moves the curves away.
        if (!data.empty() && !WriteCurves(curves, dataOut, &error)) return fail(error);
        if (!plot.empty()) {
            PlotSpec figure;
            figure.title = "Headphone correction: " + base + " fitted to the ten bands at " + std::to_string(rate) + " Hz";
            figure.ylabel = "gain (dB)";
            figure.curves = std::move(curves);
            if (!RenderPlot(figure, plotOut, &error)) return fail(error);
        }
    }
    // With the preset last, its new version appears only once the data and plot asked for are in
    // place.
    if (!data.empty() && !dataOut.Commit(&error)) return fail(error);
    if (!plot.empty() && !plotOut.Commit(&error)) return fail(error);
    if (!presetOut.Commit(&error)) return fail(error);

    // The report keeps out of the way of an output written to standard output.
    FILE *report = output == "-" || plot == "-" || data == "-" ? Err() : stdout;
    if (!quiet) {
        fprintf(report, "%s: %s\n", OneLine(input).c_str(), summary.c_str());
        if (eq.filtersOff > 0) fprintf(report, "  %d filter(s) switched off, skipped\n", eq.filtersOff);
        fprintf(report, "fitted at %ld Hz, %zu points from 20 Hz to 20 kHz, %d iterations\n\n", rate, hz.size(),
               fit.iterations);
        fprintf(report, "band  centre    level\n");
        for (int j = 0; j < kEqBands; ++j) fprintf(report, "%4d  %6g Hz  %+7.2f dB\n", j, kBandHz[j], fit.levels[j]);
        if (fit.loweredDb > 0)
            fprintf(report, "\nall bands lowered by %.2f dB, so that the response stays at or below 0 dB (now %s at %s)\n",
                   fit.loweredDb, DbText(fit.peakDb).c_str(), HzText(fit.peakHz).c_str());
        else
            fprintf(report, "\nthe response peaks at %s (%s): no clipping added\n", DbText(fit.peakDb).c_str(),
                   HzText(fit.peakHz).c_str());
        fprintf(report, "\ndeviation from the target%s\n", fit.loweredDb > 0 ? " (at the lowered level)" : "");
        fprintf(report, "%-20s %8s %9s\n", "octave", "RMS", "worst");
        for (const DeviationBand &b : rows) {
            // Compares addresses, not values, to tell the whole-range row from the octaves.
            const std::string range = &b == &all ? "20 Hz - 20 kHz" : HzText(b.loHz) + " - " + HzText(b.hiHz);
            fprintf(report, "%-20s %5.2f dB %+6.2f dB at %s\n", range.c_str(), b.rmsDb, b.worstDb, HzText(b.worstHz).c_str());
        }
        // Goes to the error stream even when the report is on standard output, so the report can
        // be redirected without these lines.
        fprintf(Err(), "fxhost: wrote %s\n", OneLine(output).c_str());
        if (!plot.empty()) fprintf(Err(), "fxhost: wrote %s\n", OneLine(plot).c_str());
    }
    return 0;
}

}  // namespace fxhost
