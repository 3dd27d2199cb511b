#include "Plot.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fftw3.h>

#include "AudioFile.h"
#include "Render.h"

namespace fxhost {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLowHz = 20.0;
constexpr double kHighHz = 20000.0;
constexpr double kWarmUpSeconds = 1.5;

// Looks through PATH ahead of time so that a missing program gets a helpful message instead of a
// bare exit status from the child. Empty PATH entries are skipped.
bool FindProgram(const char *name) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return false;
}

// gnuplot strings in single quotes: no escapes or substitutions happen inside
// them but for a quote written twice, and a line break would end the command,
// so control characters become spaces.
std::string Quote(const std::string &s) {
    std::string q = "'";
    for (char c : OneLine(s)) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}

// Runs gnuplot on a script (its standard input), the picture going to its
// standard output; its messages come back in *output. Nothing is named on
// the file system.
bool RunGnuplot(FILE *script, int pictureFd, std::string *output) {
    FILE *log = tmpfile();
    if (log == nullptr) return false;
    fflush(script);
    rewind(script);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(script), 0);
        dup2(pictureFd, 1);
        dup2(fileno(log), 2);
        execlp("gnuplot", "gnuplot", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    bool ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    char buf[4096];
    rewind(log);
    const size_t n = fread(buf, 1, sizeof buf - 1, log);
    fclose(log);
    if (n > 0) output->assign(buf, n);
    return ok;
}

// Window-weighted correlation with one frequency: the complex amplitude.
void ToneAmplitude(const int16_t *samples, int channels, int channel, int64_t count, double hz, double rate,
                   double *re, double *im) {
    // The sums are not normalised: they grow with count and the window. That cancels in
    // MeasureResponse, which divides two results taken with the same count and frequency.
    double sr = 0, si = 0;
    const double w = 2 * kPi * hz / rate;
    for (int64_t i = 0; i < count; ++i) {
        const double hann = 0.5 - 0.5 * cos(2 * kPi * (i + 0.5) / count);
        const double x = samples[i * channels + channel] * hann;
        sr += x * cos(w * i);
        si -= x * sin(w * i);
    }
    *re = sr;
    *im = si;
}

bool WriteAll(int fd, const std::string &text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool WriteCurves(const std::vector<Curve> &curves, OutputFile &out, std::string *error) {
    std::string text = "# hz";
    for (const Curve &c : curves) text += "\t" + OneLine(c.label);
    text += "\n";
    const size_t rows = curves.empty() ? 0 : curves[0].hz.size();
    char number[32];
    for (size_t i = 0; i < rows; ++i) {
        snprintf(number, sizeof number, "%g", curves[0].hz[i]);
        text += number;
        for (const Curve &c : curves) {
            snprintf(number, sizeof number, "\t%g", i < c.db.size() ? c.db[i] : NAN);
            text += number;
        }
        text += "\n";
    }
    if (!WriteAll(out.fd(), text)) {
        *error = "cannot write " + out.target() + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool RenderPlot(const PlotSpec &figure, OutputFile &out, std::string *error) {
    if (!FindProgram("gnuplot")) {
        *error = "gnuplot is not installed (apt-get install gnuplot-nox)";
        return false;
    }
    double lo = INFINITY, hi = -INFINITY;
    for (const Curve &c : figure.curves)
        for (double v : c.db)
            if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    if (!std::isfinite(lo)) lo = hi = 0;
    if (figure.yFixed) {
        // One range for every plot of the kind, so that plots made apart compare.
        lo = figure.yLow;
        hi = hi > figure.yHigh ? std::ceil(hi / 6) * 6 : figure.yHigh;
    } else {
        lo = std::floor((lo - 3) / 3) * 3;
        hi = std::ceil((hi + 3) / 3) * 3;
        if (hi - lo < figure.yMinSpan) {
            const double mid = (hi + lo) / 2;
            lo = std::floor((mid - figure.yMinSpan / 2) / 3) * 3;
            hi = lo + figure.yMinSpan;
        }
    }

    FILE *script = tmpfile();
    if (script == nullptr) {
        *error = std::string("cannot create a temporary file: ") + strerror(errno);
        return false;
    }
    // Only numbers go into the data blocks; every text is a quoted string.
    for (size_t k = 0; k < figure.curves.size(); ++k) {
        fprintf(script, "$c%zu << EOD\n", k);
        const Curve &c = figure.curves[k];
        for (size_t i = 0; i < c.hz.size(); ++i)
            if (std::isfinite(c.db[i])) fprintf(script, "%.3f %.4f\n", c.hz[i], c.db[i]);
        fprintf(script, "EOD\n");
    }
    fprintf(script,
            "set terminal pngcairo size 1200,650 enhanced font 'DejaVu Sans,11' linewidth 1.5\n"
            "set title %s noenhanced\n"
            "set logscale x 10\n"
            "set xrange [%g:%g]\n"
            "set yrange [%g:%g]\n"
            "set xtics ('20' 20, '50' 50, '100' 100, '200' 200, '500' 500, '1k' 1000, '2k' 2000, '5k' 5000, "
            "'10k' 10000, '20k' 20000)\n"
            "set mxtics 10\n"
            "set ytics %g\n"
            "set grid xtics mxtics ytics lc rgb '#b0b0b0' lw 0.8 dt 1, lc rgb '#dcdcdc' lw 0.5 dt 1\n"
            "set xlabel 'frequency (Hz)'\n"
            "set ylabel %s noenhanced\n"
            "set key top right box opaque noenhanced\n",
            Quote(figure.title).c_str(), kLowHz, kHighHz, lo, hi,
            hi - lo <= 36 ? 3.0 : hi - lo <= 72 ? 6.0 : 12.0, Quote(figure.ylabel).c_str());
    // Each later curve thinner and dashed, so that curves that coincide
    // (the two channels of a symmetric setting) all stay in sight.
    const char *colours[] = {"#1f5fbf", "#d0402a", "#2a9d3f", "#8a4fbf", "#b8860b"};
    const double widths[] = {3.5, 1.8, 1.5, 1.3, 1.2};
    fprintf(script, "plot ");
    for (size_t k = 0; k < figure.curves.size(); ++k)
        fprintf(script, "%s$c%zu using 1:2 with lines lw %g dt %zu lc rgb '%s' title %s", k ? ", " : "", k,
                widths[std::min<size_t>(k, 4)], k % 5 + 1, colours[k % 5], Quote(figure.curves[k].label).c_str());
    fprintf(script, "\n");

    std::string messages;
    const bool ok = RunGnuplot(script, out.fd(), &messages);
    fclose(script);
    if (!ok) {
        while (!messages.empty() && messages.back() == '\n') messages.pop_back();
        size_t nl = messages.rfind('\n');
        *error = "gnuplot failed" +
                 (messages.empty() ? std::string() : ": " + OneLine(messages.substr(nl == std::string::npos ? 0 : nl + 1)));
        return false;
    }
    return true;
}

bool MeasureResponse(Session &session, const ResponseOptions &options, std::vector<Curve> *curves,
                     std::string *error) {
    // All tones are laid out in one long signal that is played once, so every position below is a
    // frame count. The parameters must be set on the session beforehand, because the delay is read
    // from its state here.
    const double rate = options.rate;
    const int channels = 2;
    const double amplitude = 32767.0 * pow(10.0, options.levelDb / 20.0);
    const int64_t n = options.block;
    // The delay depends on the block size, so this n must be the one passed to Process below.
    const int64_t delay = session.state().Delay(n);
    // Long kernels need their length to reach a steady tone.
    double settle = options.settleSeconds;
    // A 1 second kernel gives 1.1 seconds of settling; the limits are 0.25 and 3 seconds.
    if (settle <= 0) settle = std::clamp(session.kernelSeconds() * 1.1, 0.25, 3.0);
    const int64_t ramp = static_cast<int64_t>(0.005 * rate);

    // start counts from the beginning of the signal, measureAt from the start of the tone. The
    // measured stretch lasts 12 cycles but at least 0.1 seconds: 0.6 seconds at 20 Hz, and 0.1
    // from 120 Hz up.
    struct Tone {
        double hz;
        int64_t start, measureAt, measureLength, length;
    };
    std::vector<Tone> tones;
    int64_t total = 0;
    const double upper = std::min(kHighHz, rate * 0.45);
    // At 44100 Hz the upper limit is 19845 Hz, which with 12 points per octave gives 119 steps and
    // so 120 tones. The tiny addend keeps rounding error from losing a step when the result is a
    // whole number.
    const int steps = static_cast<int>(std::floor(log2(upper / kLowHz) * options.pointsPerOctave + 1e-9));
    for (int k = 0; k <= steps; ++k) {
        Tone t;
        t.hz = kLowHz * pow(2.0, static_cast<double>(k) / options.pointsPerOctave);
        t.start = total;
        t.measureAt = static_cast<int64_t>(settle * rate);
        // Modules fade in after a reset (bass enhancer, playback gain): the
        // first tone runs long enough for them to arrive.
        if (k == 0) t.measureAt += static_cast<int64_t>(kWarmUpSeconds * rate);
        // Enough whole cycles for a clean single-frequency estimate.
        t.measureLength = static_cast<int64_t>(std::max(0.1, 12.0 / t.hz) * rate);
        // The closing ramp comes after the measured stretch, so the fade-out never falls inside
        // it.
        t.length = t.measureAt + t.measureLength + ramp;
        total += t.length;
        tones.push_back(t);
    }
    // Adds the delay so that the end of the last tone still comes out, then rounds up to whole
    // blocks; the remainder stays silent.
    const int64_t blocks = (total + delay + n - 1) / n;
    std::vector<int16_t> input(static_cast<size_t>(blocks * n * channels), 0);
    for (const Tone &t : tones) {
        for (int64_t i = 0; i < t.length; ++i) {
            double gain = 1.0;
            if (i < ramp) gain = 0.5 - 0.5 * cos(kPi * i / ramp);
            if (i >= t.length - ramp) gain = 0.5 - 0.5 * cos(kPi * (t.length - i) / ramp);
            const double v = amplitude * gain * sin(2 * kPi * t.hz * i / rate);
            const int16_t s = static_cast<int16_t>(lrint(v));
            input[(t.start + i) * channels] = s;
            input[(t.start + i) * channels + 1] = s;
        }
    }
    // Process overwrites its buffer, so it gets a copy and input remains as the reference for the
    // gain.
    std::vector<int16_t> output = input;
    Progress progress(options.progress, rate);
    const double began = NowSeconds();
    for (int64_t b = 0; b < blocks; ++b) {
        const int32_t rc = session.instance().Process(output.data() + b * n * channels, static_cast<size_t>(n));
        if (rc != 0) {
            *error = "the effect failed to process a block (status " + std::to_string(rc) + ")";
            return false;
        }
        progress.Update(b * n, blocks * n, NowSeconds() - began);
    }
    progress.Finish();

    curves->assign(2, Curve{});
    (*curves)[0].label = "left";
    (*curves)[1].label = "right";
    for (const Tone &t : tones) {
        const int64_t at = t.start + t.measureAt;
        for (int c = 0; c < channels; ++c) {
            double ir, ii, orr, oi;
            ToneAmplitude(input.data() + at * channels, channels, c, t.measureLength, t.hz, rate, &ir, &ii);
            // Reading delay frames later compares the same stretch of the tone on both sides.
            ToneAmplitude(output.data() + (at + delay) * channels, channels, c, t.measureLength, t.hz, rate, &orr,
                          &oi);
            // The floor avoids a division by zero for a silent input. A ratio of 0.5 gives about
            // -6 dB, and anything at or below 1e-6 is stored as -120 so that log10 never sees
            // zero.
            const double ratio = std::hypot(orr, oi) / std::max(1e-12, std::hypot(ir, ii));
            (*curves)[c].hz.push_back(t.hz);
            (*curves)[c].db.push_back(ratio > 1e-6 ? 20 * log10(ratio) : -120.0);
        }
    }
    return true;
}

bool MeasureSpectrum(const std::string &path, Curve *curve, std::vector<std::string> *warnings, std::string *error) {
    SoundReader reader;
    if (!reader.Open(path, error)) return false;
    const int channels = reader.channels();
    const double rate = reader.rate();
    // Bins narrow enough that a tone's main lobe fits in the narrowest band
    // (1/12 octave at 20 Hz is 1.2 Hz wide).
    int size = 1 << 14;
    while (rate / size > 0.4) size *= 2;
    // A file shorter than that is one window of its own length, zero-padded.
    int64_t length = size;
    if (reader.frames() > 0 && reader.frames() < size) length = reader.frames();

    std::vector<float> frames(static_cast<size_t>(length) * channels, 0.0f);
    int64_t have = reader.ReadFloat(frames.data(), length);
    if (have < 0) {
        *error = path + ": read error";
        return false;
    }
    if (have < length) {
        length = std::max<int64_t>(have, 1);
        frames.resize(static_cast<size_t>(length) * channels);
    }
    reader.Screen(frames.data(), static_cast<size_t>(have) * channels);
    const int64_t hop = std::max<int64_t>(1, length / 2);

    double *in = fftw_alloc_real(size);
    fftw_complex *figure = fftw_alloc_complex(size / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(size, in, figure, FFTW_ESTIMATE);
    std::vector<double> window(static_cast<size_t>(length)), power(size / 2 + 1, 0.0);
    double windowPower = 0;
    for (int64_t i = 0; i < length; ++i) {
        window[i] = length > 1 ? 0.5 - 0.5 * cos(2 * kPi * i / length) : 1.0;
        windowPower += window[i] * window[i];
    }
    // By Parseval, the one-sided bins of a sine of amplitude A add up to
    // A^2 N sum(w^2) / 4: scaled so that the bins of a band sum to A^2.
    const double scale = 4.0 / (static_cast<double>(size) * std::max(windowPower, 1e-30));
    int64_t segments = 0;
    bool failed = false;
    for (;;) {
        for (int c = 0; c < channels; ++c) {
            std::fill(in, in + size, 0.0);
            for (int64_t i = 0; i < length; ++i) in[i] = frames[i * channels + c] * window[i];
            fftw_execute(plan);
            for (int k = 1; k <= size / 2; ++k)
                power[k] += (figure[k][0] * figure[k][0] + figure[k][1] * figure[k][1]) * scale;
        }
        ++segments;
        // Half a window on: the second half moves to the front.
        std::copy(frames.begin() + hop * channels, frames.end(), frames.begin());
        const int64_t got = reader.ReadFloat(frames.data() + (length - hop) * channels, hop);
        if (got < 0) failed = true;
        if (got < hop) break;
        reader.Screen(frames.data() + (length - hop) * channels, static_cast<size_t>(got) * channels);
    }
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(figure);
    if (failed) {
        *error = path + ": read error";
        return false;
    }
    for (double &p : power) p /= static_cast<double>(segments * channels);

    // Power in 1/12-octave bands on a log axis: tones and noise read as they
    // sound, and it is easier to read than raw bins.
    curve->hz.clear();
    curve->db.clear();
    const double binHz = rate / size;
    const double top = std::min(kHighHz, rate / 2);
    const double half = pow(2.0, 1.0 / 24);
    const int first = static_cast<int>(std::ceil(12 * log2(kLowHz / 1000) - 1e-9));
    const int last = static_cast<int>(std::floor(12 * log2(top / 1000) + 1e-9));
    for (int b = first; b <= last; ++b) {
        const double f = 1000 * pow(2.0, b / 12.0);
        // The bins whose centres lie in [f / half, f * half): each bin in one band.
        const int lo = std::max(1, static_cast<int>(std::ceil(f / half / binHz)));
        const int hi = std::min(size / 2, static_cast<int>(std::ceil(f * half / binHz)) - 1);
        double band = 0;
        if (hi < lo) {
            // Band narrower than a bin: the interpolated bin, scaled to the band's width.
            const double x = std::clamp(f / binHz, 1.0, size / 2.0 - 1);
            const int k = static_cast<int>(x);
            band = (power[k] + (power[k + 1] - power[k]) * (x - k)) * (f * half - f / half) / binHz;
        } else {
            for (int k = lo; k <= hi; ++k) band += power[k];
        }
        curve->hz.push_back(f);
        curve->db.push_back(band > 1e-14 ? 10 * log10(band) : -140.0);
    }
    if (warnings != nullptr) {
        const std::vector<std::string> w = reader.Warnings(false);
        warnings->insert(warnings->end(), w.begin(), w.end());
    }
    return true;
}

}  // namespace fxhost
