/*
 * Loads an effect library from its shared object and runs effect instances through the function
 * tables it exports. EffectLibrary::Open must succeed first: it checks the library record and
 * fetches the descriptor whose UUID EffectInstance::Create passes on. After Create, configuration,
 * enabling and parameters go through Command, while audio goes straight to the process entry. An
 * instance refers to its library without owning it, so the library object must outlive the
 * instance.
 */
#include "EffectHost.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

// Only the UUID constants are taken from here; the descriptor itself is read
// through the library record.
#include "host/Descriptor.h"
#include "unit/ParamRecord.h"

namespace fxhost {

namespace {

// readlink adds no terminator, so one byte of the buffer is held back for it. If the link cannot
// be read, the current folder stands in.
std::string ProgramDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string path(buf);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

// A non-empty DQX_LIBRARY wins without a check that the file exists, so a mistyped path is
// reported by Open and not silently passed over. When neither built-in place has the library, the
// build tree path is returned so that the error can name it.
std::string DefaultLibraryPath() {
    if (const char *env = getenv("DQX_LIBRARY"); env != nullptr && *env != '\0') return env;
    const std::string dir = ProgramDir();
    const std::string inTree = dir + "/" FXHOST_LIBRARY_RELDIR "/" FXHOST_LIBRARY_NAME;
    if (Exists(inTree)) return inTree;
    const std::string beside = dir + "/" FXHOST_LIBRARY_NAME;
    if (Exists(beside)) return beside;
    return inTree;
}

// The framework never unloads an effect library, and a library kept loaded
// until exit lets leak reports name its functions.
EffectLibrary::~EffectLibrary() = default;

bool EffectLibrary::Open(const std::string &path, std::string *error) {
    path_ = path;
    if (!Exists(path)) {
        *error = "effect library not found: " + path + " (build it, or name it with --library or $DQX_LIBRARY)";
        return false;
    }
    // RTLD_NOW resolves undefined functions here, so a missing one shows up as a load error and
    // not in the middle of processing.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char *why = dlerror();
        *error = "cannot load effect library " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    record_ = static_cast<const audio_effect_library_t *>(dlsym(handle_, AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR));
    if (record_ == nullptr) {
        *error = path + " is not an effect library: it has no " AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR " record";
        return false;
    }
    // Tag and version are checked before the entry points, since they tell whether the record has
    // the layout this program expects.
    if (record_->tag != AUDIO_EFFECT_LIBRARY_TAG) {
        *error = path + ": the " AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR " record has the wrong tag";
        return false;
    }
    // The major version sits in the upper 16 bits; a different minor version is accepted.
    if ((record_->version >> 16) != (EFFECT_LIBRARY_API_VERSION >> 16)) {
        *error = path + ": unsupported effect library API version " + std::to_string(record_->version >> 16);
        return false;
    }
    if (record_->get_descriptor == nullptr || record_->create_effect == nullptr || record_->release_effect == nullptr) {
        *error = path + ": the library record lacks an entry point";
        return false;
    }
    int32_t rc = record_->get_descriptor(&dqx::kEffectImplUuid, &descriptor_);
    if (rc != 0) {
        *error = path + ": the library does not offer the effect (get_descriptor returned " + std::to_string(rc) + ")";
        return false;
    }
    return true;
}

EffectInstance::~EffectInstance() { Release(); }

// handle_ points at a pointer to the interface table, hence the double dereference, and the handle
// itself goes along as the first argument. Create must have succeeded.
int32_t EffectInstance::Command(uint32_t code, uint32_t size, void *data, uint32_t *replySize, void *reply) {
    return (*handle_)->command(handle_, code, size, data, replySize, reply);
}

bool EffectInstance::Create(std::string *error) {
    int32_t rc = library_.record()->create_effect(&library_.descriptor().uuid, 0, 0, &handle_);
    if (rc != 0 || handle_ == nullptr || *handle_ == nullptr) {
        // Cleared so that Release, which the destructor also calls, does not hand back a handle
        // that never became usable.
        handle_ = nullptr;
        *error = "cannot create the effect (create_effect returned " + std::to_string(rc) + ")";
        return false;
    }
    return true;
}

bool EffectInstance::Configure(uint32_t rate, int channels, std::string *error) {
    effect_config_t config{};
    const uint32_t mask = channels == 1 ? AUDIO_CHANNEL_OUT_MONO : AUDIO_CHANNEL_OUT_STEREO;
    for (buffer_config_t *b : {&config.inputCfg, &config.outputCfg}) {
        b->samplingRate = rate;
        b->channels = mask;
        b->format = AUDIO_FORMAT_PCM_16_BIT;
        b->mask = EFFECT_CONFIG_SMP_RATE | EFFECT_CONFIG_CHANNELS | EFFECT_CONFIG_FORMAT | EFFECT_CONFIG_ACC_MODE;
    }
    config.inputCfg.accessMode = EFFECT_BUFFER_ACCESS_READ;
    config.outputCfg.accessMode = EFFECT_BUFFER_ACCESS_WRITE;
    // Starts at -1 so that a reply the effect never fills in counts as a refusal. The return code
    // and the reply status must both be 0.
    int32_t status = -1;
    uint32_t replySize = sizeof status;
    int32_t rc = Command(EFFECT_CMD_SET_CONFIG, sizeof config, &config, &replySize, &status);
    if (rc != 0 || status != 0) {
        *error = "the effect refused the configuration " + std::to_string(rate) + " Hz, " + std::to_string(channels) +
                 " channel(s) (status " + std::to_string(rc != 0 ? rc : status) + ")";
        return false;
    }
    // Recorded after acceptance, so a refused configuration leaves the accessors at their earlier
    // values, at first 44100 Hz and two channels.
    rate_ = rate;
    channels_ = channels;
    return true;
}

bool EffectInstance::Enable(std::string *error) {
    int32_t status = -1;
    uint32_t replySize = sizeof status;
    int32_t rc = Command(EFFECT_CMD_ENABLE, 0, nullptr, &replySize, &status);
    if (rc != 0 || status != 0) {
        *error = "the effect refused to be enabled (status " + std::to_string(rc != 0 ? rc : status) + ")";
        return false;
    }
    return true;
}

// A failure of the command call outranks the status in the reply, which means something only when
// the call went through.
int32_t EffectInstance::SetParamBytes(int32_t id, const void *value, uint32_t vsize) {
    std::vector<uint8_t> record = params::Record(id, value, vsize);
    int32_t status = -1;
    uint32_t replySize = sizeof status;
    int32_t rc = Command(EFFECT_CMD_SET_PARAM, static_cast<uint32_t>(record.size()), record.data(), &replySize, &status);
    return rc != 0 ? rc : status;
}

int32_t EffectInstance::SetParam(int32_t id, const std::vector<int32_t> &words) {
    return SetParamBytes(id, words.data(), static_cast<uint32_t>(words.size() * sizeof(int32_t)));
}

// In the reply the value follows the header and the 4-byte ID. *value is written on status 0 with
// a full-size reply and is otherwise left as the caller had it.
int32_t EffectInstance::GetParam(int32_t id, int32_t *value) {
    // Request: header, ID and room for one value word; the reply has the same shape.
    alignas(4) uint8_t request[sizeof(effect_param_t) + 8] = {};
    const effect_param_t header{0, 4, 4};
    memcpy(request, &header, sizeof header);
    memcpy(request + sizeof header, &id, 4);
    alignas(4) uint8_t reply[sizeof(effect_param_t) + 8] = {};
    uint32_t replySize = sizeof reply;
    int32_t rc = Command(EFFECT_CMD_GET_PARAM, sizeof request, request, &replySize, reply);
    if (rc != 0) return rc;
    int32_t status = 0;
    memcpy(&status, reply, 4);
    if (status == 0 && replySize >= sizeof reply) memcpy(value, reply + sizeof(effect_param_t) + 4, 4);
    return status;
}

int32_t EffectInstance::Process(int16_t *samples, size_t frames) {
    // In place, as the framework runs an insert effect.
    audio_buffer_t buffer{};
    buffer.frameCount = frames;
    buffer.s16 = samples;
    return (*handle_)->process(handle_, &buffer, &buffer);
}

// Clearing the handle lets an explicit Release be followed by the destructor's without releasing
// twice.
void EffectInstance::Release() {
    if (handle_ != nullptr) library_.record()->release_effect(handle_);
    handle_ = nullptr;
}

}  // namespace fxhost
