/*
 * Drives the built effect library through its C interface, so a test meets the same entry points
 * as the framework. The record builders lay out parameter bytes, and an instance sends them
 * through its command entry and hands back the status found in the reply. All instances share one
 * loaded library, opened on first use. A separate capture object diverts stderr to a file, and its
 * text can then be split into log lines.
 */
#include "support/EffectLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "host/Descriptor.h"
#include "unit/ParamRecord.h"

namespace fxtest {

// The local static is initialised once, even if threads race to the first call. A failed load or a
// missing record ends the whole program with abort, so callers never see a null record.
Library &Library::Get() {
    static Library lib = [] {
        Library l;
        // RTLD_NOW resolves every symbol here, so an unresolved function fails at load and not in
        // the middle of a test.
        l.handle = dlopen(DQX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (l.handle == nullptr) {
            fprintf(stderr, "cannot load %s: %s\n", DQX_LIBRARY_PATH, dlerror());
            abort();
        }
        l.record = static_cast<audio_effect_library_t *>(dlsym(l.handle, AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR));
        if (l.record == nullptr) {
            fprintf(stderr, "no AELI in %s\n", DQX_LIBRARY_PATH);
            abort();
        }
        return l;
    }();
    return lib;
}

std::vector<uint8_t> ParamRecord(int32_t id, const void *value, uint32_t vsize) {
    return params::Record(id, value, vsize);
}

std::vector<uint8_t> ParamRecord(int32_t id, const std::vector<int32_t> &words) {
    return ParamRecord(id, words.data(), static_cast<uint32_t>(words.size() * 4));
}

// The length word holds the full path size even when the bytes are cut: a 300-byte path gives
// length 300 with 252 bytes copied, as 4 + 252 fills the 256-byte value.
std::vector<uint8_t> NameRecord(int32_t id, const std::string &path) {
    std::vector<uint8_t> value(256, 0);
    int32_t len = static_cast<int32_t>(path.size());
    memcpy(value.data(), &len, 4);
    memcpy(value.data() + 4, path.data(), std::min<size_t>(path.size(), 252));
    return ParamRecord(id, value.data(), 256);
}

// At most 2046 floats are copied, since 8 + 2046 * 4 = 8192. The count word is stored as given, so
// a test can announce more floats than the block carries.
std::vector<uint8_t> ChunkRecord(int32_t id, uint32_t transferId, const float *data, uint32_t count) {
    std::vector<uint8_t> value(8192, 0);
    memcpy(value.data(), &transferId, 4);
    memcpy(value.data() + 4, &count, 4);
    memcpy(value.data() + 8, data, std::min<size_t>(count, 2046) * 4);
    return ParamRecord(id, value.data(), 8192);
}

effect_config_t MakeConfig(uint32_t rate, uint32_t channelMask, uint16_t mask) {
    effect_config_t c{};
    for (buffer_config_t *b : {&c.inputCfg, &c.outputCfg}) {
        b->samplingRate = rate;
        b->channels = channelMask;
        b->format = AUDIO_FORMAT_PCM_16_BIT;
        b->accessMode = EFFECT_BUFFER_ACCESS_READ;
        b->mask = mask;
    }
    return c;
}

// ADD_FAILURE marks the test as failed but lets it run on, with the handle left null so that the
// destructor releases nothing.
Instance::Instance() {
    Library &lib = Library::Get();
    int32_t rc = lib.record->create_effect(&dqx::kEffectImplUuid, 0, 0, &handle_);
    if (rc != 0 || handle_ == nullptr) {
        ADD_FAILURE() << "create_effect failed: " << rc;
        handle_ = nullptr;
    }
}

Instance::~Instance() {
    if (handle_ != nullptr) Library::Get().record->release_effect(handle_);
}

int32_t Instance::Command(uint32_t code, uint32_t size, void *data, uint32_t *replySize, void *reply) {
    return (*handle_)->command(handle_, code, size, data, replySize, reply);
}

// The status starts at 12345, so a command that writes no reply shows up as that number instead of
// passing for success. The return value of the command itself is not looked at.
int32_t Instance::Simple(uint32_t code) {
    int32_t status = 12345;
    uint32_t size = sizeof status;
    Command(code, 0, nullptr, &size, &status);
    return status;
}

int32_t Instance::Configure(const effect_config_t &config) {
    effect_config_t copy = config;
    int32_t status = 12345;
    uint32_t size = sizeof status;
    Command(EFFECT_CMD_SET_CONFIG, sizeof copy, &copy, &size, &status);
    return status;
}

int32_t Instance::Configure(uint32_t rate, uint32_t channels) {
    return Configure(MakeConfig(rate, channels == 1 ? AUDIO_CHANNEL_OUT_MONO : AUDIO_CHANNEL_OUT_STEREO));
}

int32_t Instance::SetRecord(const std::vector<uint8_t> &record) {
    std::vector<uint8_t> copy = record;
    int32_t status = 12345;
    uint32_t size = sizeof status;
    Command(EFFECT_CMD_SET_PARAM, static_cast<uint32_t>(copy.size()), copy.data(), &size, &status);
    return status;
}

int32_t Instance::SetParam(int32_t id, const std::vector<int32_t> &words) { return SetRecord(ParamRecord(id, words)); }

// The request carries only the ID, with no value. In the reply, words 0 to 2 are status, parameter
// size and value size, word 3 is the ID, and word 4 is the first word of the answer. With a null
// pointer only the status is fetched.
int32_t Instance::GetParam(int32_t id, int32_t *value) {
    std::vector<uint8_t> cmd = ParamRecord(id, nullptr, 0);
    int32_t reply[8] = {12345, 0, 0, 0, 0, 0, 0, 0};
    uint32_t size = sizeof reply;
    Command(EFFECT_CMD_GET_PARAM, static_cast<uint32_t>(cmd.size()), cmd.data(), &size, reply);
    if (reply[0] == 0 && value != nullptr) *value = reply[4];
    return reply[0];
}

int32_t Instance::Process(int16_t *in, int16_t *out, size_t frames) {
    audio_buffer_t a{}, b{};
    a.frameCount = frames;
    a.s16 = in;
    b.frameCount = frames;
    b.s16 = out;
    return (*handle_)->process(handle_, &a, &b);
}

// Flushing first sends text already buffered to the old stderr, not into the capture. The file is
// unlinked at once but lives on through its descriptor, so nothing stays behind in /tmp.
StderrCapture::StderrCapture() {
    fflush(stderr);
    char name[] = "/tmp/dqx-log-XXXXXX";
    file_ = mkstemp(name);
    unlink(name);
    saved_ = dup(2);
    dup2(file_, 2);
}

StderrCapture::~StderrCapture() { Finish(); }

// Works once: saved_ turns to -1, so a later call, such as the one from the destructor, returns an
// empty string. The flush must come before stderr is restored, or buffered text would miss the
// file.
std::string StderrCapture::Finish() {
    if (saved_ < 0) return {};
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    std::string text;
    // Descriptor 2 was a duplicate of file_ and shares its offset, which now stands at the end of
    // the written text.
    lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(file_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(file_);
    file_ = -1;
    return text;
}

// Keeps a line only if the prefix stands at its very start; other output on stderr is dropped.
std::vector<std::string> LogLines(const std::string &captured) {
    std::vector<std::string> lines;
    std::istringstream in(captured);
    std::string line;
    const std::string prefix = "I/Quonix_v2: ";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    return lines;
}

}  // namespace fxtest
