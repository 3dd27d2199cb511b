// One effect instance driven through the library's exported record, as the
// framework drives it. The calls run() makes (SetParam, Process, GetParam)
// build their records on the stack: they allocate nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/EffectApi.h"
#include "tools/fxhost/EffectHost.h"

namespace lv2fx {

class Effect {
public:
    explicit Effect(const fxhost::EffectLibrary &library) : library_(library) {}
    ~Effect();
    Effect(const Effect &) = delete;
    Effect &operator=(const Effect &) = delete;

    // Create, SET_CONFIG (16-bit PCM, the same rate and channels both ways), ENABLE.
    bool Start(uint32_t rate, int channels, std::string *error);
    // SET_PARAM with up to four value words; returns the reply status.
    int32_t SetParam(int32_t id, const int32_t *words, int count);
    // SET_PARAM with a value of vsize bytes (at most the float block).
    int32_t SetParamBytes(int32_t id, const void *value, uint32_t vsize);
    int32_t GetParam(int32_t id, int32_t *value);
    // frames * channels samples in place.
    int32_t Process(int16_t *samples, size_t frames);

    // Streams a kernel as the controlling application does: prepare, chunks
    // of at most 2046 floats, commit with the CRC-32 and the kernel ID; then
    // asks which kernel is in use. False with *error set when it is not this one.
    bool StreamKernel(const std::vector<float> &samples, int channels, int32_t kernelId, bool speakerSet,
                      std::string *error);

private:
    int32_t Command(uint32_t code, uint32_t size, void *data, uint32_t *replySize, void *reply);

    const fxhost::EffectLibrary &library_;
    effect_handle_t handle_ = nullptr;
};

}  // namespace lv2fx
