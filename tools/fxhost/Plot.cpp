/*
 * Measures level curves and draws them. MeasureResponse plays stepped tones through a Session and
 * compares output with input, while MeasureSpectrum averages FFTs over a sound file; both fill
 * Curves whose hz and db run in parallel. RenderPlot writes such curves into a temporary gnuplot
 * script and runs gnuplot as a child process, and WriteCurves puts them out as text. Failures
 * return false with a message in *error.
 */
#include "Plot.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// gnuplot strings in single quotes: a quote is written twice.
std::string Quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}

// Runs gnuplot on a script file; its messages come back in *output.
bool RunGnuplot(const std::string &script, std::string *output) {
    char logName[] = "/tmp/fxhost-gnuplot-XXXXXX";
    int logFd = mkstemp(logName);
    if (logFd < 0) return false;
    // The open descriptor keeps the file alive without its name, so it vanishes on close and no
    // return path has to clean it up.
    unlink(logName);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(logFd, 1);
        dup2(logFd, 2);
        // With stdin on /dev/null gnuplot cannot sit waiting for input from the terminal.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execlp("gnuplot", "gnuplot", script.c_str(), static_cast<char *>(nullptr));
        // Reached only when execlp fails. _exit avoids flushing stdio buffers copied from the
        // parent a second time, and the nonzero status makes the parent report failure.
        _exit(127);
    }
    int status = 0;
    bool ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // The child shares this file offset and has moved it to the end of its messages, so it must be
    // rewound before reading. Only the first 4095 bytes are kept.
    lseek(logFd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n = read(logFd, buf, sizeof buf - 1);
    close(logFd);
    if (n > 0) output->assign(buf, static_cast<size_t>(n));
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

}  // namespace

bool WriteCurves(const std::vector<Curve> &curves, const std::string &path, std::string *error) {
    std::ofstream out(path);
    if (!out) {
        *error = "cannot write " + path;
        return false;
    }
    out << "# hz";
    for (const Curve &c : curves) out << "\t" << c.label;
    out << "\n";
    // The first curve supplies the frequency column and the row count for all of them, so the
    // curves must share one set of frequencies. Shorter curves are filled up with NAN, longer ones
    // cut off.
    const size_t rows = curves.empty() ? 0 : curves[0].hz.size();
    for (size_t i = 0; i < rows; ++i) {
        out << curves[0].hz[i];
        for (const Curve &c : curves) out << "\t" << (i < c.db.size() ? c.db[i] : NAN);
        out << "\n";
    }
    if (!out) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

bool RenderPlot(const PlotSpec &spec, const std::string &png, std::string *error) {
    if (!FindProgram("gnuplot")) {
        *error = "gnuplot is not installed (apt-get install gnuplot-nox)";
        return false;
    }
    OutputFile out;
    if (!out.Create(png, error)) return false;

    double lo = INFINITY, hi = -INFINITY;
    for (const Curve &c : spec.curves)
        for (double v : c.db)
            if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    // lo is still infinite when no curve has a finite point; the range then starts from zero.
    if (!std::isfinite(lo)) lo = hi = 0;
    // Leaves at least 3 dB of margin and snaps to multiples of 3. Data from -10 to 2 gives -15 to
    // 6; that is 21 dB, below the default minimum of 24, so it is recentred on -4.5 and becomes
    // -18 to 6.
    lo = std::floor((lo - 3) / 3) * 3;
    hi = std::ceil((hi + 3) / 3) * 3;
    if (hi - lo < spec.yMinSpan) {
        const double mid = (hi + lo) / 2;
        lo = std::floor((mid - spec.yMinSpan / 2) / 3) * 3;
        hi = lo + spec.yMinSpan;
    }

    char scriptName[] = "/tmp/fxhost-plot-XXXXXX";
    int fd = mkstemp(scriptName);
    if (fd < 0) {
        *error = std::string("cannot create a temporary file: ") + strerror(errno);
        return false;
    }
    FILE *script = fdopen(fd, "w");
    // Each curve becomes an inline data block, $c0, $c1 and so on, which the plot command refers
    // to by the same number. Non-finite points are left out. db must be at least as long as hz.
    for (size_t k = 0; k < spec.curves.size(); ++k) {
        fprintf(script, "$c%zu << EOD\n", k);
        const Curve &c = spec.curves[k];
        for (size_t i = 0; i < c.hz.size(); ++i)
            if (std::isfinite(c.db[i])) fprintf(script, "%.3f %.4f\n", c.hz[i], c.db[i]);
        fprintf(script, "EOD\n");
    }
    // The title and the key are set noenhanced because gnuplot would otherwise read an underscore
    // in a name as a subscript. Grid lines come every 3 dB up to a 36 dB span, every 6 up to 72,
    // and every 12 beyond.
    fprintf(script,
            "set terminal pngcairo size 1200,650 enhanced font 'DejaVu Sans,11' linewidth 1.5\n"
            "set output %s\n"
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
            "set ylabel %s\n"
            "set key top right box opaque noenhanced\n",
            Quote(out.tempPath()).c_str(), Quote(spec.title).c_str(), kLowHz, kHighHz, lo, hi,
            hi - lo <= 36 ? 3.0 : hi - lo <= 72 ? 6.0 : 12.0, Quote(spec.ylabel).c_str());
    // The modulo used below must match the number of colours; a sixth curve starts again with the
    // first.
    const char *colours[] = {"#1f5fbf", "#d0402a", "#2a9d3f", "#8a4fbf", "#b8860b"};
    fprintf(script, "plot ");
    for (size_t k = 0; k < spec.curves.size(); ++k)
        fprintf(script, "%s$c%zu using 1:2 with lines lw 2 lc rgb '%s' title %s", k ? ", " : "", k,
                colours[k % 5], Quote(spec.curves[k].label).c_str());
    fprintf(script, "\n");
    // Closing flushes the script to disk, which has to happen before gnuplot opens it.
    fclose(script);

    std::string messages;
    bool ok = RunGnuplot(scriptName, &messages);
    unlink(scriptName);
    if (!ok) {
        while (!messages.empty() && messages.back() == '\n') messages.pop_back();
        // Only the last line of the messages is reported. With a single line rfind returns npos,
        // and npos + 1 wraps to 0, which takes the whole text.
        size_t nl = messages.rfind('\n');
        *error = "gnuplot failed" + (messages.empty() ? std::string() : ": " + messages.substr(nl + 1));
        return false;
    }
    // Reached only after gnuplot exited with status 0, having drawn into the temporary path.
    return out.Commit(error);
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

bool MeasureSpectrum(const std::string &path, Curve *curve, std::string *error) {
    SoundReader reader;
    if (!reader.Open(path, error)) return false;
    const int channels = reader.channels();
    const double rate = reader.rate();
    const int size = 32768, hop = size / 2;
    std::vector<float> samples(static_cast<size_t>(std::max<int64_t>(reader.frames(), 0)) * channels);
    const int64_t frames = reader.ReadFloat(samples.data(), reader.frames());
    if (frames < 0) {
        *error = path + ": read error";
        return false;
    }
    // A file shorter than one window is padded with silence and yields a single segment.
    if (frames < size) samples.resize(static_cast<size_t>(size) * channels, 0.0f);

    double *in = fftw_alloc_real(size);
    fftw_complex *spec = fftw_alloc_complex(size / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(size, in, spec, FFTW_ESTIMATE);
    std::vector<double> window(size), power(size / 2 + 1, 0.0);
    double windowSum = 0;
    // Sums the Hann window while filling it; dividing by that sum later undoes the level the
    // window takes away.
    for (int i = 0; i < size; ++i) windowSum += window[i] = 0.5 - 0.5 * cos(2 * kPi * i / size);
    int64_t segments = 0;
    const int64_t available = std::max<int64_t>(frames, size);
    // Windows overlap by half, and a tail too short for a full one is left out: 50000 frames give
    // two segments and leave the last 848 unused.
    for (int64_t at = 0; at + size <= available; at += hop) {
        for (int c = 0; c < channels; ++c) {
            for (int i = 0; i < size; ++i) in[i] = samples[(at + i) * channels + c] * window[i];
            fftw_execute(plan);
            for (int k = 0; k <= size / 2; ++k) {
                // Scaled so that a full-scale sine reads 0 dB.
                const double a = 2.0 * std::hypot(spec[k][0], spec[k][1]) / windowSum;
                power[k] += a * a;
            }
        }
        ++segments;
    }
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(spec);
    // Averages power, not decibels, over all segments and channels.
    for (double &p : power) p /= std::max<int64_t>(1, segments * channels);

    // Power in 1/12-octave bands on a log axis: tones and noise read as they
    // sound, and it is easier to read than raw bins.
    curve->hz.clear();
    curve->db.clear();
    const double binHz = rate / size;
    const double top = std::min(kHighHz, rate / 2);
    const double edge = pow(2.0, 1.0 / 24);
    // Centres are 1/24 octave apart while each band is 1/12 wide, so neighbouring bands overlap by
    // half. The small tolerance allows for rounding built up by the repeated multiplication.
    for (double f = kLowHz; f <= top * 1.0001; f *= pow(2.0, 1.0 / 24)) {
        // Takes the bins whose centres lie inside the band: at 44100 Hz a bin is about 1.35 Hz
        // wide, and the band around 20 Hz holds bin 15 alone.
        int lo = static_cast<int>(std::ceil(f / edge / binHz));
        int hi = static_cast<int>(std::floor(f * edge / binHz));
        double band;
        if (hi < lo) {
            // Band narrower than a bin: the interpolated bin, scaled to the band's width.
            const double x = std::clamp(f / binHz, 1.0, size / 2.0 - 1);
            // The clamp above keeps k + 1 at or below size / 2, the last entry of power.
            const int k = static_cast<int>(x);
            band = (power[k] + (power[k + 1] - power[k]) * (x - k)) * (f * edge - f / edge) / binHz;
        } else {
            // Starts at bin 1 to keep the constant offset out, and stops at the last bin when the
            // top band reaches past half the sample rate.
            lo = std::clamp(lo, 1, size / 2);
            hi = std::clamp(hi, lo, size / 2);
            band = 0;
            for (int k = lo; k <= hi; ++k) band += power[k];
        }
        curve->hz.push_back(f);
        // These are powers, hence the factor 10 instead of 20; the floor of 1e-14 corresponds to
        // -140 dB.
        curve->db.push_back(band > 1e-14 ? 10 * log10(band) : -140.0);
    }
    return true;
}

}  // namespace fxhost
