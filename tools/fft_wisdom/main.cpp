// Writes the FFTW wisdom the convolution engines plan from
// (convolution/data/FftWisdom.h): measured plans for the real transforms of
// the sizes the library uses, made as fft::Acquire makes its plans.
//
// Regenerate from the repository root on an idle x86-64 machine with AVX,
// pinned to one processor, with the FFTW the library is built against:
//   cmake -S . -B build && cmake --build build --target fft_wisdom
//   taskset -c 1 build/tools/fft_wisdom/fft_wisdom convolution/data
// and commit the header (--keep before the folder rewrites it from the wisdom
// built in now, without measuring). Each measurement can pick a different algorithm on
// a busy machine, so the tool measures several times, times every candidate
// pair of plans itself and keeps the fastest.
#include <fftw3.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "convolution/RealFFT.h"
#include "convolution/data/FftWisdom.h"

namespace {

// 2 * the engines' segment size (Convolver and VHE both cut at 4096).
constexpr int kSizes[] = {8192};
constexpr int kAttempts = 7;
constexpr int kRounds = 4000;

double Seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// CPU seconds for kRounds forward and inverse transforms with the plans that
// the wisdom holds; negative when it holds none.
double Time(const std::string &wisdom, int n) {
    fftwf_forget_wisdom();
    if (fftwf_import_wisdom_from_string(wisdom.c_str()) == 0) return -1.0;
    float *time = fftwf_alloc_real(static_cast<size_t>(n));
    fftwf_complex *spectrum = fftwf_alloc_complex(static_cast<size_t>(n) / 2 + 1);
    const unsigned flags = FFTW_MEASURE | FFTW_WISDOM_ONLY;
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(n, time, spectrum, flags);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(n, spectrum, time, flags | FFTW_DESTROY_INPUT);
    double best = -1.0;
    if (forward != nullptr && inverse != nullptr) {
        for (int i = 0; i < n; ++i) time[i] = static_cast<float>((i * 7919) % 201 - 100) * 0.01f;
        for (int pass = 0; pass < 3; ++pass) {
            const double t0 = Seconds();
            for (int r = 0; r < kRounds; ++r) {
                fftwf_execute(forward);
                fftwf_execute(inverse);
                for (int i = 0; i < n; ++i) time[i] *= 1.0f / static_cast<float>(n);
            }
            const double t = Seconds() - t0;
            if (best < 0.0 || t < best) best = t;
        }
    }
    if (forward != nullptr) fftwf_destroy_plan(forward);
    if (inverse != nullptr) fftwf_destroy_plan(inverse);
    fftwf_free(spectrum);
    fftwf_free(time);
    fftwf_forget_wisdom();
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    const bool keep = argc == 3 && strcmp(argv[1], "--keep") == 0;
    if (argc != 2 && !keep) {
        fprintf(stderr, "usage: fft_wisdom [--keep] OUTPUT_DIR\n");
        return 2;
    }
    const char *dir = argv[argc - 1];
    // --keep writes the header again from the wisdom built in now, unmeasured.
    std::string all = keep ? fft::wisdom::kMeasured : "";
    for (int n : kSizes) {
        if (keep) break;
        std::string chosen;
        double fastest = -1.0;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            const std::string wisdom = fft::MeasureWisdom(n);
            const double t = Time(wisdom, n);
            fprintf(stderr, "fft_wisdom: n = %d, attempt %d: %.4f s\n", n, attempt + 1, t);
            if (t >= 0.0 && (fastest < 0.0 || t < fastest)) fastest = t, chosen = wisdom;
        }
        if (chosen.empty()) {
            fprintf(stderr, "fft_wisdom: no measured plan for n = %d\n", n);
            return 1;
        }
        all += chosen;
    }
    // One import takes every size: merge them in FFTW itself.
    fftwf_forget_wisdom();
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find("\n)\n", at);
        const size_t stop = end == std::string::npos ? all.size() : end + 3;
        if (fftwf_import_wisdom_from_string(all.substr(at, stop - at).c_str()) == 0) {
            fprintf(stderr, "fft_wisdom: FFTW refused its own wisdom\n");
            return 1;
        }
        at = stop;
    }
    char *merged = fftwf_export_wisdom_to_string();
    if (merged == nullptr) return 1;

    // What each plan made from the merged wisdom looks like, so that the
    // library can tell its plan from one that other wisdom in the process made.
    std::string plans;
    for (int n : kSizes) {
        float *time = fftwf_alloc_real(static_cast<size_t>(n));
        fftwf_complex *spectrum = fftwf_alloc_complex(static_cast<size_t>(n) / 2 + 1);
        const unsigned flags = FFTW_MEASURE | FFTW_WISDOM_ONLY;
        for (bool forward : {true, false}) {
            fftwf_plan plan = forward ? fftwf_plan_dft_r2c_1d(n, time, spectrum, flags)
                                      : fftwf_plan_dft_c2r_1d(n, spectrum, time, flags | FFTW_DESTROY_INPUT);
            if (plan == nullptr) {
                fprintf(stderr, "fft_wisdom: no plan from the merged wisdom for n = %d\n", n);
                return 1;
            }
            char *text = fftwf_sprint_plan(plan);
            plans += "    {" + std::to_string(n) + ", " + (forward ? "true" : "false") + ",\n     \"";
            for (const char *c = text; *c != '\0'; ++c) {
                if (*c == '"' || *c == '\\') plans += '\\';
                if (*c == '\n') plans += "\\n\"\n     \"";
                else plans += *c;
            }
            plans += "\"},\n";
            free(text);
            fftwf_destroy_plan(plan);
        }
        fftwf_free(spectrum);
        fftwf_free(time);
    }

    const std::string path = std::string(dir) + "/FftWisdom.h";
    FILE *out = fopen(path.c_str(), "w");
    if (out == nullptr) {
        fprintf(stderr, "fft_wisdom: cannot write %s\n", path.c_str());
        return 1;
    }
    fprintf(out,
            "// Generated by tools/fft_wisdom from FFTW %s: measured plans for the real\n"
            "// transforms of the convolution engines. Do not edit; regenerate.\n"
            "#pragma once\n\nnamespace fft::wisdom {\n\ninline constexpr char kMeasured[] =\n",
            fftwf_version);
    for (const char *line = merged; *line != '\0';) {
        const char *end = strchr(line, '\n');
        const size_t length = end == nullptr ? strlen(line) : static_cast<size_t>(end - line);
        fprintf(out, "    \"%.*s\\n\"\n", static_cast<int>(length), line);
        line += length + (end == nullptr ? 0 : 1);
    }
    fprintf(out,
            "    ;\n\n// The plans it makes, as fftwf_sprint_plan describes them.\n"
            "struct Plan {\n    int n;\n    bool forward;\n    const char *description;\n};\n\n"
            "inline constexpr Plan kPlans[] = {\n%s};\n\n}  // namespace fft::wisdom\n",
            plans.c_str());
    fclose(out);
    free(merged);
    fprintf(stderr, "fft_wisdom: wrote %s\n", path.c_str());
    return 0;
}
