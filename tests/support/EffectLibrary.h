// Test helpers that drive the built shared object the way the framework does:
// dlopen, the AELI record, the interface table, and records laid out as the
// framework and the controlling application lay them out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/EffectApi.h"

namespace fxtest {

// The shared object, opened once per test program.
struct Library {
    void *handle = nullptr;
    audio_effect_library_t *record = nullptr;
    static Library &Get();
};

// A parameter record: header, the 4-byte parameter ID, then the value.
std::vector<uint8_t> ParamRecord(int32_t id, const void *value, uint32_t vsize);
std::vector<uint8_t> ParamRecord(int32_t id, const std::vector<int32_t> &words);
// vsize 256: length word, then the path bytes (zero-padded).
std::vector<uint8_t> NameRecord(int32_t id, const std::string &path);
// vsize 8192: transfer ID, length word, then the floats (zero-padded).
std::vector<uint8_t> ChunkRecord(int32_t id, uint32_t transferId, const float *data, uint32_t count);

effect_config_t MakeConfig(uint32_t rate, uint32_t channelMask, uint16_t mask = EFFECT_CONFIG_SMP_RATE |
                                                                               EFFECT_CONFIG_CHANNELS |
                                                                               EFFECT_CONFIG_FORMAT);

// One effect instance created through the library record.
class Instance {
public:
    Instance();
    ~Instance();
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    effect_handle_t handle() const { return handle_; }
    int32_t Command(uint32_t code, uint32_t size, void *data, uint32_t *replySize, void *reply);
    // Returns the reply status of the command.
    int32_t Simple(uint32_t code);
    int32_t Configure(uint32_t rate, uint32_t channels);  // channels 1 or 2
    int32_t Configure(const effect_config_t &config);
    int32_t SetParam(int32_t id, const std::vector<int32_t> &words);
    int32_t SetRecord(const std::vector<uint8_t> &record);
    // Status of the reply; the answer in *value when status is 0.
    int32_t GetParam(int32_t id, int32_t *value);
    int32_t Process(int16_t *in, int16_t *out, size_t frames);
    int32_t ProcessInPlace(int16_t *samples, size_t frames) { return Process(samples, samples, frames); }

private:
    effect_handle_t handle_ = nullptr;
};

// Diverts stderr (where the library logs) into a temporary file.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string Finish();  // restores stderr and returns what was written

private:
    int saved_ = -1;
    int file_ = -1;
};

// The log lines of the library, without the "I/Quonix_v2: " prefix.
std::vector<std::string> LogLines(const std::string &captured);

}  // namespace fxtest
