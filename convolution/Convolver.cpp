/*
 * Loads an impulse response into two engines and runs a mono or stereo stream through them block
 * by block. Whatever the source, a kernel ends up in both engines or, when either load fails, in
 * neither, and a reset follows the attempt. A streamed kernel gathers in the staging buffer
 * between prepare and commit; unless the prepare call asks for an empty kernel, the loaded one
 * stays until the commit has passed its checks. The stored path, kernel ID and committed CRC
 * record where the loaded kernel came from, and every load has to keep them in step, because the
 * file and commit routes skip a kernel they judge unchanged.
 */
#include "convolution/Convolver.h"

#include <sndfile.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "convolution/BlockLoop.h"
#include "convolution/ConvLoops.h"
#include "convolution/Crc32.h"
#include "platform/Alloc.h"
#include "platform/Log.h"

namespace {

constexpr sf_count_t kFirstReadFrames = tuning::convolution::kFirstReadFrames;
constexpr int kMinKernelFrames = tuning::convolution::kMinKernelFrames;

// Stops at the first infinity or NaN. An empty range counts as finite, so length has to be checked
// separately.
bool AllFinite(const float *samples, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(samples[i])) return false;
    return true;
}

// Reads the kernel file to its end: a file whose length libsndfile leaves open
// (SF_COUNT_MAX frames) is read until nothing more comes, a known length is
// read exactly. The buffer grows by doubling, never past the bound, so no
// header's count sizes more than that. Returns null with the reason logged.
float *ReadKernelFrames(SNDFILE *file, int channels, sf_count_t fileFrames, int *frames) {
    const bool known = fileFrames != SF_COUNT_MAX;
    // The caller has already refused a known length above kMaxKernelFrames, so either way the
    // limit is at most that bound and the final frame count fits an int.
    const sf_count_t limit = known ? fileFrames : Convolver::kMaxKernelFrames;
    const size_t width = static_cast<size_t>(channels);
    sf_count_t capacity = limit < kFirstReadFrames ? limit : kFirstReadFrames;
    float *samples = dqx::AllocSamples<float>(static_cast<size_t>(capacity) * width);
    sf_count_t got = 0;
    while (samples != nullptr) {
        if (got == capacity) {
            if (capacity == limit) break;
            // Comparing with half the limit avoids overshooting it. With a limit of 10 and a first
            // capacity of 4 the room goes 4, 8, then 10, since 8 is more than 5; once 10 frames
            // are in, the loop ends.
            const sf_count_t grown = capacity > limit / 2 ? limit : 2 * capacity;
            float *bigger = dqx::AllocSamples<float>(static_cast<size_t>(grown) * width);
            if (bigger != nullptr) memcpy(bigger, samples, static_cast<size_t>(got) * width * sizeof(float));
            // The old buffer goes whether or not the larger one was obtained, so a failed growth
            // leaves nothing to free and ends in the allocation message below.
            dqx::PageFree(samples);
            samples = bigger;
            capacity = grown;
            if (samples == nullptr) break;
        }
        const sf_count_t n = sf_readf_float(file, samples + static_cast<size_t>(got) * width, capacity - got);
        // End of file and a read error both end the loop here. For a known length the count check
        // below tells a short read from a full one.
        if (n <= 0) break;
        got += n;
    }
    if (samples == nullptr) {
        QLOG("Convolver: [SetKernel(File)] Memory allocation failed.");
        return nullptr;
    }
    bool taken = true;
    if (known) {
        if (got != fileFrames) {
            QLOG("Convolver: [SetKernel(File)] Kernel read error, total = %d, read = %d", static_cast<int>(fileFrames),
                 static_cast<int>(got));
            taken = false;
        }
    } else {
        float probe[2];
        // Reaching the limit is allowed, going past it is not: one more frame is asked for only
        // when the buffer is full to the limit. The probe has two floats because a frame has one
        // or two channels.
        if (got == limit && sf_readf_float(file, probe, 1) > 0) {
            QLOG("Convolver: Kernel too long, more than %d frames.", Convolver::kMaxKernelFrames);
            // Only an open length needs this test, since SetKernel compares a known one with the
            // minimum before reading, and SF_COUNT_MAX passes that comparison.
            taken = false;
        } else if (got < kMinKernelFrames) {
            QLOG("Convolver: Kernel too short.");
            taken = false;
        }
    }
    if (taken && !AllFinite(samples, static_cast<size_t>(got) * width)) {
        QLOG("Convolver: [SetKernel(File)] Kernel has non-finite samples, refused.");
        taken = false;
    }
    if (!taken) {
        dqx::PageFree(samples);
        return nullptr;
    }
    *frames = static_cast<int>(got);
    return samples;
}

}  // namespace

Convolver::Convolver()
    : inputFifo(nullptr),
      outputFifo(nullptr),
      kernelPath{},
      kernelID(0),
      stagingBuffer(nullptr),
      stagingID(0),
      stagingLength(0),
      stagingCapacity(0),
      stagingChannels(0),
      committedCrc(0),
      committedChannels(0),
      crossChannelAmount(0.0f),
      crossChannelActive(false),
      samplingRate(44100),
      channels(2),
      enabled(false) {
    QLOG("Convolver: Constructing new convolver instance, NEON enabled.");
    QLOG("Convolver: Partitioned segment size = %d.", kSegmentSize);
    // Comes after the initializer list because the FIFOs are made for the channel count set there.
    CreateFifos();
}

Convolver::~Convolver() {
    QLOG("Convolver: Destructing convolver instance.");
    dqx::DeleteObject(inputFifo);
    dqx::DeleteObject(outputFifo);
    kernelID = 0;
    DiscardStaging();
    ForgetCommitted();
    leftEngine.ReleaseResources();
    rightEngine.ReleaseResources();
}

void Convolver::CreateFifos() {
    blockloop::CreateFifos(inputFifo, outputFifo, channels, static_cast<uint32_t>(kSegmentSize));
}

bool Convolver::SetEnable(bool enable) {
    // Samples and history left from before the stage was switched off belong to older audio, so
    // they are cleared on the change from off to on, before the flag lets Process run.
    if (!enabled && enable) Reset();
    if (enable == enabled) return false;
    enabled = enable;
    return true;
}

// Only records the rate. The kernel is applied sample for sample, so a change of rate neither
// resamples nor reloads it.
void Convolver::SetSamplingRate(unsigned rate) {
    if (rate == samplingRate) return;
    samplingRate = rate;
    QLOG("Convolver: New sampling rate = %d", static_cast<int>(rate));
}

// Needs no kernel reload, because every load fills both engines whatever the stream's channel
// count. Counts other than 1 and 2 are stored too; Process then returns without convolving.
void Convolver::SetChannels(unsigned count) {
    if (count == channels) return;
    channels = count;
    CreateFifos();
    QLOG("Convolver: New channels = %d", static_cast<int>(count));
    if (inputFifo != nullptr) QLOG("Convolver: New input buffer is OK.");
    if (outputFifo != nullptr) QLOG("Convolver: New output buffer is OK.");
}

// The FIFOs and engines are handed over together because queued samples and the engines' history
// come from the same stream. The path, kernel ID and staging buffer are left alone, so a reset
// does not disturb a transfer under way.
void Convolver::Reset() {
    QLOG("Convolver: Resetting instance.");
    blockloop::Empty(inputFifo, outputFifo, leftEngine, rightEngine);
}

// Clamps the amount to 0 to 1. The separate flag lets Process leave out the mix altogether for
// amounts at or below the threshold.
void Convolver::SetCrossChannel(float amount) {
    if (amount < 0.0f) amount = 0.0f;
    if (amount > 1.0f) amount = 1.0f;
    crossChannelAmount = amount;
    crossChannelActive = amount > tuning::convolution::kCrossChannelOnAbove;
}

unsigned Convolver::Process(float *in, float *out, unsigned frames) {
    // Reports all frames as handled without touching either buffer when the stage is off, the
    // channel count is unsupported or the FIFOs and engines are not ready.
    if (!enabled || (channels != 1 && channels != 2) ||
        !blockloop::Ready(inputFifo, outputFifo, leftEngine, rightEngine))
        return frames;
    const uint32_t block = static_cast<uint32_t>(kSegmentSize);
    return blockloop::Run(*inputFifo, *outputFifo, block, in, out, frames, [&](float *p) {
        if (channels == 1) {
            leftEngine.Convolve(p);
        } else {
            // Each engine rewrites its own channel's samples in place, left at even and right at
            // odd positions. The cross mix has to wait for both, as it works on the convolved
            // pair.
            leftEngine.ConvolveInterleaved(p, 0);
            rightEngine.ConvolveInterleaved(p, 1);
            if (crossChannelActive) convloops::active::CrossMix(p, block, crossChannelAmount);
        }
    });
}

// Used after a failed load as well, when one engine may hold the new kernel and the other none or
// the old one; dropping both keeps the channels from playing different kernels.
void Convolver::UnloadEngines() {
    leftEngine.Reset();
    rightEngine.Reset();
    leftEngine.UnloadKernel();
    rightEngine.UnloadKernel();
}

// Has to be called whenever a kernel arrives by another route. Otherwise committing the earlier
// streamed kernel again would match its old CRC and be skipped while a different kernel plays.
void Convolver::ForgetCommitted() {
    committedCrc = 0;
    committedChannels = 0;
}

// Clearing the channel count along with the buffer means that a later commit fails until a new
// transfer is prepared.
void Convolver::DiscardStaging() {
    dqx::PageFree(stagingBuffer);
    stagingBuffer = nullptr;
    stagingID = 0;
    stagingLength = 0;
    stagingCapacity = 0;
    stagingChannels = 0;
}

// Asking the left engine is enough: both are loaded with the same frame count and segment size.
void Convolver::LogNewKernel() {
    QLOG("Convolver: New kernel with fft length = [%d], segments = [%d]", leftEngine.GetFFTSize(),
         leftEngine.GetSegmentCount());
}

// A mono kernel goes to both engines, so both stream channels get the same response. A stereo one
// is first split into two temporary arrays, which can be freed afterwards because the engines keep
// only spectra computed from them. On false the caller has to unload the engines.
bool Convolver::LoadInterleaved(const float *samples, int frames, int kernelChannels, const char *allocFailMessage) {
    if (kernelChannels == 1) {
        const int l = leftEngine.LoadKernel(samples, frames, kSegmentSize);
        const int r = rightEngine.LoadKernel(samples, frames, kSegmentSize);
        return l && r;
    }
    const size_t count = frames > 0 ? static_cast<size_t>(frames) : 0;
    float *left = dqx::AllocSamples<float>(count);
    float *right = dqx::AllocSamples<float>(count);
    bool loaded = false;
    if (left == nullptr || right == nullptr) {
        QLOG("%s", allocFailMessage);
    } else {
        // Frame i lies at 2i and 2i + 1, so the floats a, b, c, d give a, c on the left and b, d
        // on the right.
        for (size_t i = 0; i < count; ++i) {
            left[i] = samples[2 * i];
            right[i] = samples[2 * i + 1];
        }
        const int l = leftEngine.LoadKernel(left, frames, kSegmentSize);
        const int r = rightEngine.LoadKernel(right, frames, kSegmentSize);
        loaded = l && r;
    }
    dqx::PageFree(left);
    dqx::PageFree(right);
    return loaded;
}

void Convolver::SetKernel(const char *path) {
    if (path == nullptr) return;
    // The same file again is no change, but only while its kernel is still
    // loaded: after a failed load the stored path names nothing that plays.
    if (strcmp(path, kernelPath) == 0 &&
        (path[0] == '\0' || (leftEngine.InstanceUsable() && rightEngine.InstanceUsable())))
        return;
    // The count stops at the buffer size, so a very long path is not scanned to its end. 255
    // characters still fit with the terminating zero; 256 are refused.
    const size_t length = strnlen(path, kPathSize);
    if (length >= kPathSize) {
        // The path would not fit the stored name; the kernel in use stays.
        QLOG("Convolver: [SetKernel(File)] Kernel path longer than %u characters, refused.", kPathSize - 1);
        return;
    }
    QLOG("Convolver: [SetKernel(File)] Setting new kernel, path = %s", path);
    // From here the previous kernel is gone, and each failure below leaves none loaded. The stored
    // path may still name the old file then, which is why the test for an unchanged path also asks
    // whether the engines are usable.
    UnloadEngines();
    ForgetCommitted();
    kernelID = 0;
    if (path[0] == '\0') {
        memset(kernelPath, 0, sizeof kernelPath);
        return;
    }

    SF_INFO info;
    // libsndfile expects the format field to be zero when a file is opened for reading.
    memset(&info, 0, sizeof info);
    SNDFILE *file = sf_open(path, SFM_READ, &info);
    if (file == nullptr) {
        QLOG("Convolver: [SetKernel(File)] Open kernel file failed.");
        return;
    }
    if (info.channels != 1 && info.channels != 2) {
        QLOG("Convolver: [SetKernel(File)] Kernel channels = %d, unsupported.", info.channels);
        sf_close(file);
        return;
    }
    if (info.frames < kMinKernelFrames) {
        QLOG("Convolver: Kernel too short.");
        sf_close(file);
        return;
    }
    // SF_COUNT_MAX is a length left open, found by reading.
    if (info.frames != SF_COUNT_MAX && info.frames > kMaxKernelFrames) {
        QLOG("Convolver: Kernel too long, more than %d frames.", kMaxKernelFrames);
        sf_close(file);
        return;
    }
    int frames = 0;
    float *samples = ReadKernelFrames(file, info.channels, info.frames, &frames);
    sf_close(file);
    if (samples == nullptr) return;

    const bool loaded = LoadInterleaved(samples, frames, info.channels,
                                        "Convolver: [SetKernel(File)] Memory allocation failed.");
    dqx::PageFree(samples);
    if (loaded) {
        memset(kernelPath, 0, sizeof kernelPath);
        // Copies the characters without their terminator; the zeros written just before supply it,
        // as the length is at most 255.
        memcpy(kernelPath, path, length);
        LogNewKernel();
    } else {
        QLOG("Convolver: [SetKernel(File)] Kernel load failed.");
        UnloadEngines();
    }
    Reset();
}

// A kernel that is too short or has non-finite samples is refused before anything changes, so the
// loaded one plays on. A null kernel passes the sample check, is refused by the engines and leaves
// both unloaded.
void Convolver::SetKernel(float *kernel, unsigned length) {
    if (length < kMinKernelFrames) return;
    QLOG("Convolver: [SetKernel()] Setting new kernel, length = %d", static_cast<int>(length));
    if (kernel != nullptr && !AllFinite(kernel, length)) {
        QLOG("Convolver: [SetKernel()] Kernel has non-finite samples, refused.");
        return;
    }
    leftEngine.Reset();
    rightEngine.Reset();
    const int n = length > INT_MAX ? 0 : static_cast<int>(length);  // 0 fails the load
    const int l = leftEngine.LoadKernel(kernel, n, kSegmentSize);
    const int r = rightEngine.LoadKernel(kernel, n, kSegmentSize);
    if (l && r) {
        // The kernel no longer comes from the stored file.
        memset(kernelPath, 0, sizeof kernelPath);
        LogNewKernel();
    } else {
        QLOG("Convolver: [SetKernel()] Kernel load failed.");
        UnloadEngines();
    }
    kernelID = 0;
    ForgetCommitted();
    Reset();
}

// Follows the same steps as the single-array form, but gives each engine its own array of the same
// length. If either array is null, its engine refuses the load and both are unloaded.
void Convolver::SetKernelStereo(float *left, float *right, unsigned length) {
    if (length < kMinKernelFrames) return;
    QLOG("Convolver: [SetKernelStereo()] Setting new kernel, length = %d", static_cast<int>(length));
    if (left != nullptr && right != nullptr && (!AllFinite(left, length) || !AllFinite(right, length))) {
        QLOG("Convolver: [SetKernelStereo()] Kernel has non-finite samples, refused.");
        return;
    }
    leftEngine.Reset();
    rightEngine.Reset();
    const int n = length > INT_MAX ? 0 : static_cast<int>(length);
    const int l = leftEngine.LoadKernel(left, n, kSegmentSize);
    const int r = rightEngine.LoadKernel(right, n, kSegmentSize);
    if (l && r) {
        // With the old path left in place, SetKernel for that file would find the name equal and
        // the engines usable, and would return without loading it.
        memset(kernelPath, 0, sizeof kernelPath);
        LogNewKernel();
    } else {
        QLOG("Convolver: [SetKernelStereo()] Kernel load failed.");
        UnloadEngines();
    }
    kernelID = 0;
    ForgetCommitted();
    Reset();
}

void Convolver::PrepareKernelBuffer(unsigned id, unsigned kernelChannels, int empty) {
    QLOG("Convolver: [PrepareKernelBuffer] ID = %u, Channels = %d", id, static_cast<int>(kernelChannels));
    if (empty != 0) {
        QLOG("Convolver: [PrepareKernelBuffer] Empty kernel.");
        // An empty kernel takes effect at once, without a commit: the transfer under way, the
        // loaded kernel and all records of its source go together.
        DiscardStaging();
        ForgetCommitted();
        UnloadEngines();
        memset(kernelPath, 0, sizeof kernelPath);
        kernelID = 0;
        return;
    }
    if (kernelChannels != 1 && kernelChannels != 2) return;
    // Drops the chunks of a transfer that was never committed. No memory is taken yet; the first
    // chunk does that.
    DiscardStaging();
    stagingID = id;
    stagingLength = 0;
    stagingChannels = static_cast<int>(kernelChannels);
}

// Room for `floats` (at most `most`) in the staging buffer. The room at least
// doubles when it grows, so a long kernel is copied a few times in all rather
// than once per chunk; the first chunk gets just its own size.
bool Convolver::Reserve(int floats, int most) {
    if (floats <= stagingCapacity) return true;
    // Comparing with half of the maximum keeps the doubling within it. With at most 3000 floats, a
    // capacity of 1000 and a need of 1500 give room for 2000; a later need of 2500 gives 3000.
    int room = stagingCapacity > most / 2 ? most : 2 * stagingCapacity;
    if (room < floats) room = floats;
    float *grown = dqx::AllocSamples<float>(static_cast<size_t>(room));
    // The old buffer and its length are still intact here, so the chunks staged so far survive a
    // failed growth.
    if (grown == nullptr) return false;
    if (stagingBuffer != nullptr) memcpy(grown, stagingBuffer, static_cast<size_t>(stagingLength) * sizeof(float));
    dqx::PageFree(stagingBuffer);
    stagingBuffer = grown;
    stagingCapacity = room;
    return true;
}

void Convolver::SetKernelBuffer(unsigned id, float *data, unsigned length) {
    QLOG("Convolver: [SetKernelBuffer] ID = %u, Length = %u", id, length);
    // A chunk with another ID is ignored and leaves the staged ones as they are. Chunks carry no
    // position, so they must arrive in order.
    if (data == nullptr || length == 0 || id != stagingID) return;
    // Added in 64 bits because a large length would wrap in 32: 10 staged floats plus 4294967290
    // make 4294967300 here, but would make 4 there and pass the bound.
    const uint64_t total = static_cast<uint64_t>(stagingLength) + length;
    // A transfer that was never prepared is refused at commit; until then it
    // is bounded as a stereo one.
    const uint64_t most = static_cast<uint64_t>(kMaxKernelFrames) * (stagingChannels == 1 ? 1u : 2u);
    if (total > most) {
        // Dropped like a chunk that found no memory; the CRC at commit tells.
        QLOG("Convolver: [SetKernelBuffer] Kernel too long, more than %d frames.", kMaxKernelFrames);
    } else if (!Reserve(static_cast<int>(total), static_cast<int>(most))) {
        QLOG("Convolver: [SetKernelBuffer] Failed.");
    } else {
        memcpy(stagingBuffer + stagingLength, data, static_cast<size_t>(length) * sizeof(float));
        stagingLength = static_cast<int>(total);
    }
    QLOG("Convolver: [SetKernelBuffer] Current kernel buffer size = %u", static_cast<unsigned>(stagingLength));
}

void Convolver::CommitKernelBuffer(unsigned id, unsigned crc, unsigned newKernelID) {
    QLOG("Convolver: [CommitKernelBuffer] ID = %u, CRC = %u", id, crc);
    // Every refusal from here on discards the staging buffer, so a new attempt starts again with a
    // prepare call. The loaded kernel is not touched until all checks have passed.
    if (stagingBuffer == nullptr) {
        QLOG("Convolver: [CommitKernelBuffer] Kernel buffer = null");
        DiscardStaging();
        return;
    }
    if (id != stagingID) {
        QLOG("Convolver: [CommitKernelBuffer] Kernel buffer ID not match [%u, %u]", stagingID, id);
        DiscardStaging();
        return;
    }
    if (stagingLength == 0) {
        QLOG("Convolver: [CommitKernelBuffer] Kernel buffer is empty.");
        DiscardStaging();
        return;
    }
    if (stagingChannels != 1 && stagingChannels != 2) {
        QLOG("Convolver: [CommitKernelBuffer] Invalid kernel buffer channel = %d", stagingChannels);
        DiscardStaging();
        return;
    }
    const uint32_t computed = crc32::OfFloats(stagingBuffer, static_cast<size_t>(stagingLength));
    if (computed != crc) {
        QLOG("Convolver: [CommitKernelBuffer] Kernel buffer CRC32 not match [%u, %u]", computed, crc);
        DiscardStaging();
        return;
    }
    // Non-finite samples would spread over every output sample.
    if (!AllFinite(stagingBuffer, static_cast<size_t>(stagingLength))) {
        QLOG("Convolver: [CommitKernelBuffer] Kernel has non-finite samples, refused.");
        DiscardStaging();
        return;
    }
    // Unchanged only while that kernel is still loaded (one whose CRC happens
    // to be 0 must load on an empty module) and read with the same channel
    // count (the same floats as one stereo or two mono kernels differ).
    if (computed == committedCrc && stagingChannels == committedChannels && leftEngine.InstanceUsable() &&
        rightEngine.InstanceUsable()) {
        QLOG("Convolver: [CommitKernelBuffer] Kernel no change");
        DiscardStaging();
        return;
    }

    committedCrc = computed;
    committedChannels = stagingChannels;
    QLOG("Convolver: [CommitKernelBuffer] Committing kernel buffer to convolver.");
    // The staged length counts floats, not frames: 6000 floats are 3000 stereo frames or 6000 mono
    // ones. An odd last float of a stereo kernel is left out.
    const int frames = stagingLength / stagingChannels;
    const bool loaded = LoadInterleaved(stagingBuffer, frames, stagingChannels,
                                        "Convolver: [CommitKernelBuffer] Memory allocation failed.");
    if (loaded) {
        memset(kernelPath, 0, sizeof kernelPath);
        kernelID = newKernelID;
        LogNewKernel();
    } else {
        QLOG("Convolver: [CommitKernelBuffer] Kernel load failed.");
        UnloadEngines();
        ForgetCommitted();
        kernelID = 0;
    }
    QLOG("Convolver: [CommitKernelBuffer] Release kernel buffer.");
    // Must come after the load, which reads its samples from this buffer.
    DiscardStaging();
    Reset();
}
