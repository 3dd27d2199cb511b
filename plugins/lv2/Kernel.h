// Kernel files for the convolver, read on the worker thread (or at state
// restore) and streamed to the library as the controlling application does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lv2fx {

constexpr int kMaxKernelPath = 4096;

struct Kernel {
    std::vector<float> samples;  // interleaved, full scale +-1
    int channels = 0;
    uint32_t rate = 0;
    std::string path;
};

// Reads a mono or stereo file libsndfile knows, of at least 16 frames, every
// sample finite. Null with *error set when it does not load; on success *error
// may hold a note (a rate other than the audio's, which is used as it is).
Kernel *LoadKernel(const char *path, uint32_t audioRate, std::string *error);

}  // namespace lv2fx
