/*
 * Drives an effect library through its exported record and the interface table of one instance.
 * Library loads the shared object and validates the record; Instance then creates an effect from
 * that record and sends it commands and audio. A Library must have loaded successfully before
 * Create is called, and must outlive the Instance, which holds a reference to it and releases
 * through its record. Commands and Process dereference the handle unchecked, so they need a
 * successful Create first. The free functions build the parameter records and configurations that
 * the commands carry.
 */
#include "client/EffectClient.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

// Only the UUID constants are taken from here; the descriptor itself is read
// through the library record.
#include "host/Descriptor.h"
#include "unit/ParamRecord.h"
#include "unit/ParamTable.h"

namespace dqxclient {

namespace {

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

std::vector<uint8_t> ParamRecord(int32_t id, const void *value, uint32_t vsize) {
    return params::Record(id, value, vsize);
}

std::vector<uint8_t> ParamRecord(int32_t id, const std::vector<int32_t> &words) {
    return ParamRecord(id, words.data(), static_cast<uint32_t>(words.size() * sizeof(int32_t)));
}

// The length word holds the full path length even when the path bytes are cut to kMaxNameLength.
std::vector<uint8_t> NameRecord(int32_t id, const std::string &path) {
    std::vector<uint8_t> value(params::kNameBlockSize, 0);
    const int32_t length = static_cast<int32_t>(path.size());
    memcpy(value.data(), &length, 4);
    memcpy(value.data() + 4, path.data(), std::min<size_t>(path.size(), params::kMaxNameLength));
    return ParamRecord(id, value.data(), params::kNameBlockSize);
}

// The count is written as given, while the copy stops at the block's limit: a count of 3000 is
// stored as 3000 with 2046 floats behind it. With null data the floats stay zero.
std::vector<uint8_t> ChunkRecord(int32_t id, uint32_t transferId, const float *data, uint32_t count) {
    std::vector<uint8_t> value(params::kFloatBlockSize, 0);
    memcpy(value.data(), &transferId, 4);
    memcpy(value.data() + 4, &count, 4);
    if (data != nullptr)
        memcpy(value.data() + 8, data, std::min<size_t>(count, params::kMaxChunkFloats) * sizeof(float));
    return ParamRecord(id, value.data(), params::kFloatBlockSize);
}

uint32_t ChannelMask(int channels) { return channels == 1 ? AUDIO_CHANNEL_OUT_MONO : AUDIO_CHANNEL_OUT_STEREO; }

effect_config_t MakeConfig(uint32_t rate, uint32_t channelMask, uint16_t fields) {
    effect_config_t c{};
    for (buffer_config_t *b : {&c.inputCfg, &c.outputCfg}) {
        b->samplingRate = rate;
        b->channels = channelMask;
        b->format = AUDIO_FORMAT_PCM_16_BIT;
        b->accessMode = EFFECT_BUFFER_ACCESS_READ;
        b->mask = fields;
    }
    return c;
}

// MakeConfig sets both sides to read, so the output is switched to write afterwards; the added
// mask bit declares that the access modes count.
effect_config_t PlaybackConfig(uint32_t rate, int channels) {
    effect_config_t c = MakeConfig(rate, ChannelMask(channels), kRateChannelsFormat | EFFECT_CONFIG_ACC_MODE);
    c.outputCfg.accessMode = EFFECT_BUFFER_ACCESS_WRITE;
    return c;
}

// Returns false in every case, so a failing check can record its reason and leave in one
// statement. The reason is kept even when error is null.
bool Library::Fail(OpenFailure why, const std::string &text, std::string *error) {
    failure_ = why;
    if (error != nullptr) *error = text;
    return false;
}

// The order of the checks matters: each step uses what the one before has established, and the
// entry points are looked at only once tag and version match.
bool Library::Load(const std::string &path, std::string *error) {
    path_ = path;
    failure_ = OpenFailure::None;
    if (!Exists(path)) return Fail(OpenFailure::NotFound, "effect library not found: " + path, error);
    // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL
    // keeps the library's symbols out of the lookup for other objects.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char *why = dlerror();
        return Fail(OpenFailure::NotLoadable,
                    "cannot load effect library " + path + ": " + (why != nullptr ? why : "unknown error"), error);
    }
    record_ = static_cast<audio_effect_library_t *>(dlsym(handle_, AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR));
    if (record_ == nullptr)
        return Fail(OpenFailure::NoRecord,
                    path + " is not an effect library: it has no " AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR " record", error);
    if (record_->tag != AUDIO_EFFECT_LIBRARY_TAG)
        return Fail(OpenFailure::WrongTag, path + ": the " AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR " record has the wrong tag",
                    error);
    // Only the major version in the upper 16 bits must agree; 0x00020001 would match 0x00020000,
    // both giving 2.
    if ((record_->version >> 16) != (EFFECT_LIBRARY_API_VERSION >> 16))
        return Fail(OpenFailure::WrongVersion,
                    path + ": unsupported effect library API version " + std::to_string(record_->version >> 16), error);
    if (record_->get_descriptor == nullptr || record_->create_effect == nullptr || record_->release_effect == nullptr)
        return Fail(OpenFailure::NoEntryPoint, path + ": the library record lacks an entry point", error);
    return true;
}

bool Library::Open(const std::string &path, std::string *error) {
    if (!Load(path, error)) return false;
    const int32_t rc = record_->get_descriptor(&dqx::kEffectImplUuid, &descriptor_);
    if (rc != 0)
        return Fail(OpenFailure::NoEffect,
                    path + ": the library does not offer the effect (get_descriptor returned " + std::to_string(rc) + ")",
                    error);
    // Set only after a successful read, because Instance::Create takes the UUID from the
    // descriptor when this is true.
    hasDescriptor_ = true;
    return true;
}

void *Library::Symbol(const char *name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

std::string ProgramDir() {
    char buf[PATH_MAX];
    // readlink does not terminate the string; the byte held back leaves room for the terminator.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    const std::string path(buf);
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string FindLibrary(const std::string &inTreeDir, const std::string &fileName) {
    // An empty variable counts as unset. A set one is returned without an existence check, so a
    // wrong path shows up as NotFound in Load.
    if (const char *env = getenv("DQX_LIBRARY"); env != nullptr && *env != '\0') return env;
    const std::string dir = ProgramDir();
    const std::string inTree = dir + "/" + inTreeDir + "/" + fileName;
    if (Exists(inTree)) return inTree;
    const std::string beside = dir + "/" + fileName;
    if (Exists(beside)) return beside;
    return inTree;
}

// Drops any instance already held before making a new one, so it can be called repeatedly.
bool Instance::Create(std::string *error) {
    Release();
    const effect_uuid_t &uuid = library_.hasDescriptor() ? library_.descriptor().uuid : dqx::kEffectImplUuid;
    const int32_t rc = library_.record()->create_effect(&uuid, 0, 0, &handle_);
    // The handle points to a pointer to the interface table, so both levels must be non-null.
    // Clearing handle_ keeps Release from passing on a failed handle.
    if (rc != 0 || handle_ == nullptr || *handle_ == nullptr) {
        handle_ = nullptr;
        if (error != nullptr) *error = "cannot create the effect (create_effect returned " + std::to_string(rc) + ")";
        return false;
    }
    return true;
}

void Instance::Release() {
    if (handle_ != nullptr) library_.record()->release_effect(handle_);
    handle_ = nullptr;
}

int32_t Instance::Command(uint32_t code, uint32_t size, void *data, uint32_t *replySize, void *reply) {
    return (*handle_)->command(handle_, code, size, data, replySize, reply);
}

// The word is preset to kNoStatus, so a command that returns 0 without writing a reply yields
// INT32_MIN and not a false success.
int32_t Instance::StatusCommand(uint32_t code, uint32_t size, void *data) {
    int32_t status = kNoStatus;
    uint32_t replySize = sizeof status;
    const int32_t rc = Command(code, size, data, &replySize, &status);
    return rc != 0 ? rc : status;
}

int32_t Instance::Configure(const effect_config_t &config) {
    // The command entry takes a non-const pointer, so the library gets a copy and the caller's
    // configuration stays as it was.
    effect_config_t copy = config;
    return StatusCommand(EFFECT_CMD_SET_CONFIG, sizeof copy, &copy);
}

int32_t Instance::Configure(uint32_t rate, uint32_t channels) {
    return Configure(MakeConfig(rate, ChannelMask(static_cast<int>(channels))));
}

bool Instance::Configure(uint32_t rate, int channels, std::string *error) {
    const int32_t status = Configure(PlaybackConfig(rate, channels));
    if (status != 0) {
        if (error != nullptr)
            *error = "the effect refused the configuration " + std::to_string(rate) + " Hz, " +
                     std::to_string(channels) + " channel(s) (status " + std::to_string(status) + ")";
        return false;
    }
    // Remembered only on success; after a refusal, rate() and channels() still report the previous
    // values.
    rate_ = rate;
    channels_ = channels;
    return true;
}

bool Instance::Enable(std::string *error) {
    const int32_t status = Simple(EFFECT_CMD_ENABLE);
    if (status != 0) {
        if (error != nullptr) *error = "the effect refused to be enabled (status " + std::to_string(status) + ")";
        return false;
    }
    return true;
}

int32_t Instance::SetRecord(const std::vector<uint8_t> &record) {
    std::vector<uint8_t> copy = record;
    return StatusCommand(EFFECT_CMD_SET_PARAM, static_cast<uint32_t>(copy.size()), copy.data());
}

int32_t Instance::SetParamBytes(int32_t id, const void *value, uint32_t vsize) {
    return SetRecord(ParamRecord(id, value, vsize));
}

int32_t Instance::SetParam(int32_t id, const std::vector<int32_t> &words) { return SetRecord(ParamRecord(id, words)); }

// The reply buffer holds the 12-byte header, the ID and one value word, 20 bytes in all, with the
// value at offset 16. Its first word is the status, preset so that an unwritten reply is
// recognisable.
int32_t Instance::GetParam(int32_t id, int32_t *value) {
    // Request: header, ID and room for one value word; the reply has the same shape.
    const int32_t room = 0;
    std::vector<uint8_t> request = ParamRecord(id, &room, sizeof room);
    alignas(4) uint8_t reply[sizeof(effect_param_t) + 8] = {};
    const int32_t unwritten = kNoStatus;
    memcpy(reply, &unwritten, sizeof unwritten);
    uint32_t replySize = sizeof reply;
    const int32_t rc = Command(EFFECT_CMD_GET_PARAM, static_cast<uint32_t>(request.size()), request.data(), &replySize,
                               reply);
    if (rc != 0) return rc;
    int32_t status = 0;
    memcpy(&status, reply, sizeof status);
    // The value is copied only when the reply reports its full size; with a shorter one *value
    // stays untouched although the status is 0.
    if (status == 0 && value != nullptr && replySize >= sizeof reply)
        memcpy(value, reply + sizeof(effect_param_t) + sizeof(int32_t), sizeof(int32_t));
    return status;
}

// Frame counts are per channel, so each buffer must hold frames times the configured channel count
// in samples.
int32_t Instance::Process(int16_t *in, int16_t *out, size_t frames) {
    audio_buffer_t a{}, b{};
    a.frameCount = frames;
    a.s16 = in;
    b.frameCount = frames;
    b.s16 = out;
    return (*handle_)->process(handle_, &a, &b);
}

// Passes one record as both arguments, so the library sees equal record pointers and not just
// equal sample pointers.
int32_t Instance::Process(int16_t *samples, size_t frames) {
    audio_buffer_t buffer{};
    buffer.frameCount = frames;
    buffer.s16 = samples;
    return (*handle_)->process(handle_, &buffer, &buffer);
}

}  // namespace dqxclient
