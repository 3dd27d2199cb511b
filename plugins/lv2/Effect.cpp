/*
 * Hosts one audio effect through the library's C interface. Start creates the effect, configures
 * it for 16-bit PCM and enables it; it must succeed before the other calls, which use the handle
 * without testing it. Parameters travel as packed records through Command, and audio goes straight
 * to the process function. StreamKernel builds on the parameter calls to send a convolution kernel
 * in pieces and then confirm that it is in use.
 */
#include "Effect.h"

#include <algorithm>
#include <cstring>

#include "convolution/Crc32.h"
#include "unit/ParamTable.h"

namespace lv2fx {

namespace {

// Kernel transfers use one fixed transfer ID, as the offline host does.
constexpr uint32_t kTransferId = 0x46584801;
constexpr uint32_t kRecordMax = sizeof(effect_param_t) + 4 + params::kFloatBlockSize;

}  // namespace

// Also covers a Start that failed after creation: the handle is kept then and released here.
Effect::~Effect() {
    if (handle_ != nullptr) library_.record()->release_effect(handle_);
}

int32_t Effect::Command(uint32_t code, uint32_t size, void *data, uint32_t *replySize, void *reply) {
    return (*handle_)->command(handle_, code, size, data, replySize, reply);
}

bool Effect::Start(uint32_t rate, int channels, std::string *error) {
    int32_t rc = library_.record()->create_effect(&library_.descriptor().uuid, 0, 0, &handle_);
    if (rc != 0 || handle_ == nullptr || *handle_ == nullptr) {
        // Cleared so that the destructor does not release an effect that was never properly
        // created.
        handle_ = nullptr;
        *error = "cannot create the effect (create_effect returned " + std::to_string(rc) + ")";
        return false;
    }
    effect_config_t config{};
    const uint32_t mask = channels == 1 ? AUDIO_CHANNEL_OUT_MONO : AUDIO_CHANNEL_OUT_STEREO;
    for (buffer_config_t *b : {&config.inputCfg, &config.outputCfg}) {
        b->samplingRate = rate;
        b->channels = mask;
        b->format = AUDIO_FORMAT_PCM_16_BIT;
        // Only the fields marked here count as set; the buffer and provider bits stay out because
        // Process passes its buffer with each call.
        b->mask = EFFECT_CONFIG_SMP_RATE | EFFECT_CONFIG_CHANNELS | EFFECT_CONFIG_FORMAT | EFFECT_CONFIG_ACC_MODE;
    }
    config.inputCfg.accessMode = EFFECT_BUFFER_ACCESS_READ;
    config.outputCfg.accessMode = EFFECT_BUFFER_ACCESS_WRITE;
    // Starts as a failure, so a command that returns 0 without writing its reply is still treated
    // as refused.
    int32_t status = -1;
    uint32_t replySize = sizeof status;
    rc = Command(EFFECT_CMD_SET_CONFIG, sizeof config, &config, &replySize, &status);
    if (rc != 0 || status != 0) {
        *error = "the effect refused " + std::to_string(rate) + " Hz, " + std::to_string(channels) + " channel(s)";
        return false;
    }
    // The configuration reply left 0 here, which would otherwise pass for a successful enable.
    status = -1;
    replySize = sizeof status;
    rc = Command(EFFECT_CMD_ENABLE, 0, nullptr, &replySize, &status);
    if (rc != 0 || status != 0) {
        *error = "the effect refused to be enabled";
        return false;
    }
    return true;
}

int32_t Effect::SetParamBytes(int32_t id, const void *value, uint32_t vsize) {
    // The stack record has room for one float block at most; -22 is the framework's -EINVAL.
    if (vsize > params::kFloatBlockSize) return -22;
    alignas(4) uint8_t record[kRecordMax];
    // The 12-byte header and 4-byte id put the value at offset 16, already on a 32-bit boundary,
    // so no padding is needed.
    const effect_param_t header{0, sizeof id, vsize};
    memcpy(record, &header, sizeof header);
    memcpy(record + sizeof header, &id, sizeof id);
    if (vsize > 0) memcpy(record + sizeof header + sizeof id, value, vsize);
    int32_t status = -1;
    uint32_t replySize = sizeof status;
    const int32_t rc = Command(EFFECT_CMD_SET_PARAM, static_cast<uint32_t>(sizeof header + sizeof id + vsize), record,
                               &replySize, &status);
    // Zero means both that the command was delivered and that the effect accepted the value; a
    // delivery error takes precedence over the status.
    return rc != 0 ? rc : status;
}

int32_t Effect::SetParam(int32_t id, const int32_t *words, int count) {
    // The value forms of up to four words, as the application sends them.
    alignas(4) uint8_t record[sizeof(effect_param_t) + 4 + 16];
    // Three words give vsize 12 and a command of 12 + 4 + 12 = 28 bytes; the unused tail of the
    // record is not sent.
    const uint32_t vsize = static_cast<uint32_t>(count) * 4;
    const effect_param_t header{0, sizeof id, vsize};
    memcpy(record, &header, sizeof header);
    memcpy(record + sizeof header, &id, sizeof id);
    memcpy(record + sizeof header + sizeof id, words, vsize);
    int32_t status = -1;
    uint32_t replySize = sizeof status;
    const int32_t rc = Command(EFFECT_CMD_SET_PARAM, static_cast<uint32_t>(sizeof header + sizeof id + vsize), record,
                               &replySize, &status);
    return rc != 0 ? rc : status;
}

int32_t Effect::GetParam(int32_t id, int32_t *value) {
    // Header, id and room for one 32-bit value: 12 + 4 + 4 = 20 bytes, the same shape as the
    // reply.
    alignas(4) uint8_t request[sizeof(effect_param_t) + 8] = {};
    const effect_param_t header{0, 4, 4};
    memcpy(request, &header, sizeof header);
    memcpy(request + sizeof header, &id, 4);
    alignas(4) uint8_t reply[sizeof(effect_param_t) + 8] = {};
    uint32_t replySize = sizeof reply;
    const int32_t rc = Command(EFFECT_CMD_GET_PARAM, sizeof request, request, &replySize, reply);
    if (rc != 0) return rc;
    int32_t status = 0;
    memcpy(&status, reply, 4);
    // A reply shorter than the full 20 bytes leaves *value untouched while the result is still 0,
    // so callers should initialise it first.
    if (status == 0 && replySize >= sizeof reply) memcpy(value, reply + sizeof(effect_param_t) + 4, 4);
    return status;
}

int32_t Effect::Process(int16_t *samples, size_t frames) {
    audio_buffer_t buffer{};
    buffer.frameCount = frames;
    buffer.s16 = samples;
    // Works in place, with one buffer as both input and output. The count is in frames, so a
    // stereo block holds twice as many samples.
    return (*handle_)->process(handle_, &buffer, &buffer);
}

bool Effect::StreamKernel(const std::vector<float> &samples, int channels, int32_t kernelId, bool speakerSet,
                          std::string *error) {
    // For the speaker set the three steps are 0x10030, 0x10031 and 0x10032; otherwise 0x10004 to
    // 0x10006.
    const int32_t base = speakerSet ? 0x10030 : 0x10004;  // prepare, chunk, commit follow each other
    const int32_t prepare[3] = {static_cast<int32_t>(kTransferId), channels, 0};
    if (SetParam(base, prepare, 3) != 0) {
        *error = "the effect refused the kernel transfer";
        return false;
    }
    std::vector<uint8_t> value(params::kFloatBlockSize);
    for (size_t at = 0; at < samples.size(); at += params::kMaxChunkFloats) {
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(params::kMaxChunkFloats, samples.size() - at));
        // Every chunk is sent as a full block, so clearing it keeps floats of the previous chunk
        // out of the tail of a shorter last one.
        std::fill(value.begin(), value.end(), 0);
        memcpy(value.data(), &kTransferId, 4);
        // The count tells real samples from padding; the floats follow at byte 8, after the
        // transfer ID and this word.
        memcpy(value.data() + 4, &count, 4);
        memcpy(value.data() + 8, samples.data() + at, count * sizeof(float));
        if (SetParamBytes(base + 1, value.data(), params::kFloatBlockSize) != 0) {
            *error = "the effect refused a kernel chunk";
            return false;
        }
    }
    // Taken over the whole kernel in order, without the chunk padding.
    const uint32_t crc = crc32::OfFloats(samples.data(), samples.size());
    const int32_t commit[3] = {static_cast<int32_t>(kTransferId), static_cast<int32_t>(crc), kernelId};
    if (SetParam(base + 2, commit, 3) != 0) {
        *error = "the effect refused the kernel commit";
        return false;
    }
    int32_t inUse = 0;
    // An accepted commit is not taken as proof: the kernel ID is read back and must match the one
    // just sent.
    if (GetParam(0x800A, &inUse) != 0 || inUse != kernelId) {
        *error = "the effect did not take the kernel (its log says why)";
        return false;
    }
    return true;
}

}  // namespace lv2fx
