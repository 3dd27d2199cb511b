/*
 * Turns a sound file on disk into a heap-allocated Kernel. Checks run from cheap to costly: file
 * type, header, size, then the sample data itself. Any failure returns null with a message that
 * starts with the path.
 */
#include "Kernel.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include <sndfile.h>

namespace lv2fx {

namespace {

constexpr sf_count_t kMinFrames = 16;
// Ten minutes at 48 kHz: far beyond any room, and a bound on what a path can make us allocate.
constexpr sf_count_t kMaxFrames = 48000 * 600;

}  // namespace

Kernel *LoadKernel(const char *path, uint32_t audioRate, std::string *error) {
    error->clear();
    const std::string name = path;
    struct stat st {};
    if (stat(path, &st) != 0) {
        *error = name + ": " + strerror(errno);
        return nullptr;
    }
    // stat follows symbolic links, so a link to a regular file passes; opening a FIFO could block
    // the thread.
    if (!S_ISREG(st.st_mode)) {
        *error = name + ": not a regular file";
        return nullptr;
    }
    // libsndfile expects the format field zeroed before opening for reading.
    SF_INFO info{};
    SNDFILE *file = sf_open(path, SFM_READ, &info);
    if (file == nullptr) {
        *error = name + ": not a sound file libsndfile can read (" + sf_strerror(nullptr) + ")";
        return nullptr;
    }
    std::unique_ptr<SNDFILE, int (*)(SNDFILE *)> closer(file, sf_close);
    if (info.channels < 1 || info.channels > 2) {
        *error = name + ": " + std::to_string(info.channels) + " channels; a kernel is mono or stereo";
        return nullptr;
    }
    // Must precede the resize: the largest stereo kernel is 28,800,000 frames, or 57,600,000
    // floats.
    if (info.frames < kMinFrames || info.frames > kMaxFrames) {
        *error = name + ": " + std::to_string(static_cast<long long>(info.frames)) + " frames; a kernel has " +
                 std::to_string(kMinFrames) + " to " + std::to_string(kMaxFrames);
        return nullptr;
    }
    auto kernel = std::make_unique<Kernel>();
    kernel->samples.resize(static_cast<size_t>(info.frames) * info.channels);
    // Counts frames, not floats, so a truncated file shows up as a short count.
    if (sf_readf_float(file, kernel->samples.data(), info.frames) != info.frames) {
        *error = name + ": read error";
        return nullptr;
    }
    for (float v : kernel->samples) {
        if (!std::isfinite(v)) {
            *error = name + ": holds samples that are not finite numbers";
            return nullptr;
        }
    }
    kernel->channels = info.channels;
    kernel->rate = static_cast<uint32_t>(info.samplerate);
    kernel->path = name;
    // A 44100 Hz kernel under 48000 Hz audio plays about 1.09 times too fast.
    if (kernel->rate != audioRate)
        *error = "kernel " + name + " is at " + std::to_string(kernel->rate) + " Hz, the audio at " +
                 std::to_string(audioRate) + " Hz; it is used without resampling";
    // The caller now owns the kernel and must delete it.
    return kernel.release();
}

}  // namespace lv2fx
