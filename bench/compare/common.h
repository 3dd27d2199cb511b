// Helpers shared by the comparison's programs: CPU clocks, raw file I/O and
// the one line of results each program prints for the script.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace cmp {

constexpr int kRate = 44100;
constexpr int kSeconds = 60;
constexpr int kFrames = kRate * kSeconds;
constexpr int kKernelTaps = 48000;

// CPU time of the whole process (every thread), in seconds.
inline double CpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

inline double WallSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

template <class T>
std::vector<T> ReadRaw(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        exit(2);
    }
    fseek(f, 0, SEEK_END);
    const long bytes = ftell(f);
    fseek(f, 0, SEEK_SET);
    std::vector<T> v(static_cast<size_t>(bytes) / sizeof(T));
    if (fread(v.data(), sizeof(T), v.size(), f) != v.size()) {
        fprintf(stderr, "short read of %s\n", path.c_str());
        exit(2);
    }
    fclose(f);
    return v;
}

template <class T>
void WriteRaw(const std::string &path, const std::vector<T> &v) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(v.data(), sizeof(T), v.size(), f) != v.size()) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(2);
    }
    fclose(f);
}

// The script reads this line: processing CPU seconds, wall seconds, and the
// file times kept out of them.
// The heap bytes an instance holds go last, when known.
inline void Report(const char *name, double cpu, double wall, double readSeconds, double writeSeconds, long frames,
                   long heapBytes = -1) {
    printf("RESULT %s cpu=%.6f wall=%.6f read=%.6f write=%.6f frames=%ld", name, cpu, wall, readSeconds,
           writeSeconds, frames);
    if (heapBytes >= 0) printf(" heap=%ld", heapBytes);
    printf("\n");
}

}  // namespace cmp
