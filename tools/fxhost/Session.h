// One effect instance set up as the framework and the controlling application
// would: load, create, configure, enable, send the settings, load a kernel.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "EffectHost.h"
#include "Params.h"
#include "Preset.h"

namespace fxhost {

// Where the host's own messages go. The library logs through stderr; unless
// asked to show it, the host points stderr at a capture file and keeps the
// terminal for itself. Sanitizer reports write to the descriptor, not the
// stream, so they are never hidden.
FILE *Err();
class LibraryLog {
public:
    // show: leave the library's lines on stderr; file: write them there instead.
    bool Start(bool show, const std::string &file, std::string *error);
    // The same into a stream the caller owns and finishes (an output file).
    void StartInto(FILE *file);
    // Lines the library wrote since the last call, without the "I/tag: " prefix.
    std::vector<std::string> NewLines();
    // The library's "vector level: NAME" line, once a read has seen it (the
    // first instance of the process writes it).
    const std::string &VectorLevelLine() const { return vectorLevel_; }

private:
    FILE *capture_ = nullptr;
    std::string vectorLevel_;
    long readPos_ = 0;
};

// Everything a command takes that configures the effect, in command-line order.
struct EffectOptions {
    std::string library;
    struct Source {
        bool isPreset;
        std::string text;
    };
    std::vector<Source> sources;
    std::string kernelFile;
    std::string streamKernel;
    int64_t kernelId = 1;
    bool quiet = false;
    bool allowOutOfRange = false;  // send values outside the ranges `fxhost params` prints
};

// The highest sampling rate the test suite runs the modules at; above it
// their delay lines and designs are untried, so the host refuses it.
constexpr uint32_t kMaxTestedRate = 192000;
// The longest kernel --stream-kernel reads (frames): about six minutes at
// 44100 Hz, far beyond any room, and a bound on what a file header can ask.
constexpr int64_t kMaxStreamKernelFrames = int64_t{1} << 24;

class Session {
public:
    explicit Session(LibraryLog &log) : log_(log), instance_(library_) {}

    // Reads presets, parses settings and checks kernel files; touches no audio.
    bool Prepare(const EffectOptions &options, std::string *error);
    // Loads the library and brings one instance up to processing.
    bool Start(uint32_t rate, int channels, std::string *error);

    EffectInstance &instance() { return instance_; }
    const EffectLibrary &library() const { return library_; }
    const EffectState &state() const { return state_; }
    const std::vector<Preset> &presets() const { return presets_; }
    // Length of the kernel in seconds, 0 without one.
    double kernelSeconds() const { return kernelSeconds_; }
    // "preset names" or "custom settings", for titles.
    std::string Title() const;

private:
    bool Send(EffectInstance &to, const Setting &s, std::string *error);
    bool Send(const Setting &s, std::string *error) { return Send(instance_, s, error); }
    bool LoadKernelFile(EffectInstance &to, std::string *error);
    bool ReadStreamKernel(std::string *error);
    bool StreamKernel(EffectInstance &to, std::string *error);
    bool EnableConvolver(EffectInstance &to, std::string *error);
    // Whether a stage holds audio back, told by a second instance that gets
    // only the settings deciding it: the library's own state, not its log.
    bool ProbeHoldsBack(uint32_t rate, int channels, bool convolver, bool *holds, std::string *error);
    bool CheckKernelLoaded(uint32_t rate, int channels, std::string *error);
    void NoteIneffective(uint32_t rate);
    void Note(const std::string &text);

    LibraryLog &log_;
    EffectLibrary library_;
    EffectInstance instance_;
    EffectOptions options_;
    std::vector<Preset> presets_;
    std::vector<Setting> settings_;  // presets and --set values in order
    EffectState state_;
    double kernelSeconds_ = 0;
    uint32_t kernelRate_ = 0;
    std::vector<float> streamSamples_;
    int streamChannels_ = 0;
    uint32_t streamCrc_ = 0;
};

// Finds the row of a target in the set the current mode uses (the speaker set
// in mode 2, the headphone set otherwise).
const params::SetParamInfo *RowFor(params::Target target, int32_t mode);

}  // namespace fxhost
