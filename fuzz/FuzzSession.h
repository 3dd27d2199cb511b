// What both fuzz targets share: a byte reader over the fuzzer's input, sample
// buffers fenced by guard zones, and one effect instance driven through the
// library record exactly as the framework drives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/EffectApi.h"

class ProcessUnit_FX;

namespace fuzz {

// Reads the input front to back; past the end every read yields zeros.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    size_t Remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    // Copies up to n bytes into dst, zero-filling what the input lacks; returns the bytes copied.
    size_t Bytes(void *dst, size_t n);

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// Samples with guard zones before and after; the effect may touch exactly the
// samples in between.
class GuardedSamples {
public:
    explicit GuardedSamples(size_t samples);
    int16_t *data() { return store_.data() + kGuard; }
    const int16_t *data() const { return store_.data() + kGuard; }
    size_t size() const { return size_; }
    // Aborts with a message when a guard sample changed.
    void CheckGuards(const char *what) const;

    static constexpr size_t kGuard = 64;
    static constexpr int16_t kGuardValue = 0x5A3C;

private:
    size_t size_;
    std::vector<int16_t> store_;
};

// Aborts the run (the fuzzer reports it as a crash) with a message.
[[noreturn]] void Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Discards the library's log lines: writing them would cost most of the run.
void SilenceLog();

// Kernel files made once per process in a private temporary directory.
struct KernelFiles {
    std::string mono;     // 1 channel, 64 frames
    std::string stereo;   // 2 channels, 5000 frames
    std::string shortish; // 15 frames: too short
    std::string three;    // 3 channels: unsupported
    std::string garbage;  // not a sound file
    std::string missing;  // a path under a directory that does not exist
    std::string dir;
    static const KernelFiles &Get();
};

// One effect instance, created through AELI and released on destruction.
class Instance {
public:
    Instance();
    ~Instance();
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;
    bool ok() const { return handle_ != nullptr; }
    int32_t Command(uint32_t code, uint32_t size, void *data, uint32_t *replySize, void *reply);
    int32_t Process(audio_buffer_t *in, audio_buffer_t *out);
    // Status of a SET_PARAM of the given words.
    int32_t SetWords(int32_t id, const std::vector<int32_t> &words);
    int32_t SetRecord(std::vector<uint8_t> &record);
    // Answer of a status query, or `fallback` when refused.
    int32_t Query(int32_t id, int32_t fallback = -1);
    int32_t Configure(uint32_t rate, uint32_t channelMask);
    // The instance behind the handle, to predict what a call must return.
    const ProcessUnit_FX &Unit() const;

private:
    effect_handle_t handle_ = nullptr;
};

std::vector<uint8_t> ParamRecord(int32_t id, const void *value, uint32_t vsize);
std::vector<uint8_t> NameRecord(int32_t id, const std::string &path);
std::vector<uint8_t> ChunkRecord(int32_t id, uint32_t transferId, const float *data, uint32_t count);

// Streams a kernel of `count` floats in chunks and commits it with its CRC-32.
void StreamKernel(Instance &fx, uint32_t transferId, uint32_t channels, const float *samples, size_t count,
                  uint32_t kernelId, int32_t prepareId = 0x10004);

}  // namespace fuzz
