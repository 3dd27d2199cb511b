// The framework's side of the effect library, for our own programs (the tests,
// the offline host, the comparison driver): dlopen, the AELI record, one
// instance and its interface table, and the records the framework and the
// controlling application send. Nothing here links the library's code; every
// call goes through the shared object, as on a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/EffectApi.h"

namespace dqxclient {

// The reply status word as it stands when a command did not write it.
constexpr int32_t kNoStatus = INT32_MIN;

// ---- Records ----------------------------------------------------------------

// A parameter record: header, the 4-byte parameter ID, then vsize value bytes.
std::vector<uint8_t> ParamRecord(int32_t id, const void *value, uint32_t vsize);
std::vector<uint8_t> ParamRecord(int32_t id, const std::vector<int32_t> &words);
// vsize 256: length word, then the path bytes (zero-padded, cut to fit).
std::vector<uint8_t> NameRecord(int32_t id, const std::string &path);
// vsize 8192: transfer ID, length word, then the floats (zero-padded, cut to
// the block's 2046).
std::vector<uint8_t> ChunkRecord(int32_t id, uint32_t transferId, const float *data, uint32_t count);

constexpr uint16_t kRateChannelsFormat = EFFECT_CONFIG_SMP_RATE | EFFECT_CONFIG_CHANNELS | EFFECT_CONFIG_FORMAT;
uint32_t ChannelMask(int channels);  // 1 mono, otherwise stereo
// 16-bit PCM with the same rate and channel mask both ways, both access modes
// read; `fields` are the mask bits that say which fields count.
effect_config_t MakeConfig(uint32_t rate, uint32_t channelMask, uint16_t fields = kRateChannelsFormat);
// What a player sends an insert effect: rate, channels, format and access
// modes, the input read and the output written.
effect_config_t PlaybackConfig(uint32_t rate, int channels);

// ---- The library ------------------------------------------------------------

// Why Open or Load failed.
enum class OpenFailure { None, NotFound, NotLoadable, NoRecord, WrongTag, WrongVersion, NoEntryPoint, NoEffect };

class Library {
public:
    Library() = default;
    // The framework never unloads an effect library, and a library kept
    // loaded until exit lets leak reports name its functions.
    ~Library() = default;
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    // Opens the shared object and checks its record (tag, API version, entry
    // points) without calling into it; false with *error set.
    bool Load(const std::string &path, std::string *error);
    // Load, then reads the descriptor of our effect through the record.
    bool Open(const std::string &path, std::string *error);

    void *handle() const { return handle_; }
    audio_effect_library_t *record() const { return record_; }
    // All zero until Open has read it.
    const effect_descriptor_t &descriptor() const { return descriptor_; }
    bool hasDescriptor() const { return hasDescriptor_; }
    const std::string &path() const { return path_; }
    OpenFailure failure() const { return failure_; }
    // Another exported symbol of the library, or null.
    void *Symbol(const char *name) const;

private:
    bool Fail(OpenFailure why, const std::string &text, std::string *error);

    void *handle_ = nullptr;
    audio_effect_library_t *record_ = nullptr;
    effect_descriptor_t descriptor_{};
    bool hasDescriptor_ = false;
    std::string path_;
    OpenFailure failure_ = OpenFailure::None;
};

// The folder of the running program.
std::string ProgramDir();
// Where a program looks for the library: $DQX_LIBRARY, then the build tree
// (inTreeDir relative to the program), then beside the program; the in-tree
// path when none exists, so that the error names where it was expected.
std::string FindLibrary(const std::string &inTreeDir, const std::string &fileName);

// ---- One instance -----------------------------------------------------------

class Instance {
public:
    explicit Instance(const Library &library) : library_(library) {}
    ~Instance() { Release(); }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    // create_effect with the descriptor's UUID (our implementation UUID when
    // the descriptor was not read); false with *error set.
    bool Create(std::string *error);
    void Release();
    effect_handle_t handle() const { return handle_; }

    // The interface table's command entry, as it stands.
    int32_t Command(uint32_t code, uint32_t size, void *data, uint32_t *replySize, void *reply);
    // A command answered by one status word: the command's result when it is
    // not 0, otherwise the word (kNoStatus when the library left it unwritten).
    int32_t StatusCommand(uint32_t code, uint32_t size, void *data);
    int32_t Simple(uint32_t code) { return StatusCommand(code, 0, nullptr); }

    // SET_CONFIG; the status of the reply.
    int32_t Configure(const effect_config_t &config);
    // MakeConfig's form (no access modes), stereo mask unless channels is 1.
    int32_t Configure(uint32_t rate, uint32_t channels);
    // PlaybackConfig's form; remembers rate and channels; false with *error set.
    bool Configure(uint32_t rate, int channels, std::string *error);
    bool Enable(std::string *error);

    // SET_PARAM; the status of the reply.
    int32_t SetRecord(const std::vector<uint8_t> &record);
    int32_t SetParam(int32_t id, const std::vector<int32_t> &words);
    int32_t SetParamBytes(int32_t id, const void *value, uint32_t vsize);
    // GET_PARAM of a status query: the status of the reply, the answer in
    // *value (when not null) if the status is 0.
    int32_t GetParam(int32_t id, int32_t *value);

    // The process entry with two buffers of frames frames each.
    int32_t Process(int16_t *in, int16_t *out, size_t frames);
    // In place, as the framework runs an insert effect: one buffer record
    // named as input and output, frames * channels samples.
    int32_t Process(int16_t *samples, size_t frames);
    // Two buffer records naming the same samples.
    int32_t ProcessInPlace(int16_t *samples, size_t frames) { return Process(samples, samples, frames); }

    // What the last successful Configure(rate, channels, error) set.
    int channels() const { return channels_; }
    uint32_t rate() const { return rate_; }

private:
    const Library &library_;
    effect_handle_t handle_ = nullptr;
    int channels_ = 2;
    uint32_t rate_ = 44100;
};

}  // namespace dqxclient
