// Drives the effect library the way the Android framework does: dlopen, the
// AELI record, the descriptor, one instance and its interface table. Nothing
// here links the library's code; every call goes through the shared object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/EffectApi.h"

namespace fxhost {

class EffectLibrary {
public:
    EffectLibrary() = default;
    ~EffectLibrary();
    EffectLibrary(const EffectLibrary &) = delete;
    EffectLibrary &operator=(const EffectLibrary &) = delete;

    // Opens the shared object and checks its record; false with *error set.
    bool Open(const std::string &path, std::string *error);
    const audio_effect_library_t *record() const { return record_; }
    const effect_descriptor_t &descriptor() const { return descriptor_; }
    const std::string &path() const { return path_; }

private:
    void *handle_ = nullptr;
    const audio_effect_library_t *record_ = nullptr;
    effect_descriptor_t descriptor_{};
    std::string path_;
};

// Where the library is looked for: the option, then $DQX_LIBRARY, then the
// build tree beside this program.
std::string DefaultLibraryPath();

class EffectInstance {
public:
    explicit EffectInstance(const EffectLibrary &library) : library_(library) {}
    ~EffectInstance();
    EffectInstance(const EffectInstance &) = delete;
    EffectInstance &operator=(const EffectInstance &) = delete;

    bool Create(std::string *error);
    // SET_CONFIG for 16-bit interleaved PCM, the same rate and channels both ways.
    bool Configure(uint32_t rate, int channels, std::string *error);
    bool Enable(std::string *error);
    // SET_PARAM with the given value words (vsize = 4 * count); returns the reply status.
    int32_t SetParam(int32_t id, const std::vector<int32_t> &words);
    // SET_PARAM with a raw value of vsize bytes.
    int32_t SetParamBytes(int32_t id, const void *value, uint32_t vsize);
    // GET_PARAM of a status query; returns the reply status, the answer in *value.
    int32_t GetParam(int32_t id, int32_t *value);
    // One host block in place: frames * channels samples.
    int32_t Process(int16_t *samples, size_t frames);
    void Release();

    int channels() const { return channels_; }
    uint32_t rate() const { return rate_; }

private:
    int32_t Command(uint32_t code, uint32_t size, void *data, uint32_t *replySize, void *reply);

    const EffectLibrary &library_;
    effect_handle_t handle_ = nullptr;
    int channels_ = 2;
    uint32_t rate_ = 44100;
};

}  // namespace fxhost
