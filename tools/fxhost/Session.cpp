#include "Session.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "AudioFile.h"
#include "convolution/Crc32.h"

namespace fxhost {

namespace {

FILE *gErr = nullptr;

// Kernel transfers use one fixed transfer ID; the kernel ID is the user's.
constexpr uint32_t kTransferId = 0x46584801;
constexpr int64_t kMinKernelFrames = 16;

bool CheckKernelFile(const std::string &path, double *seconds, uint32_t *rate, std::string *error) {
    SoundReader reader;
    if (!reader.Open(path, error)) {
        *error = "kernel " + *error;
        return false;
    }
    if (reader.channels() < 1 || reader.channels() > 2) {
        *error = "kernel " + path + ": " + std::to_string(reader.channels()) + " channels; a kernel is mono or stereo";
        return false;
    }
    if (reader.frames() < kMinKernelFrames) {
        *error = "kernel " + path + ": " + std::to_string(reader.frames()) + " frames; a kernel needs at least " +
                 std::to_string(kMinKernelFrames);
        return false;
    }
    *seconds = static_cast<double>(reader.frames()) / reader.rate();
    *rate = reader.rate();
    return true;
}

}  // namespace

FILE *Err() { return gErr != nullptr ? gErr : stderr; }

bool LibraryLog::Start(bool show, const std::string &file, std::string *error) {
    gErr = stderr;
    if (show && file.empty()) return true;
    capture_ = file.empty() ? tmpfile() : fopen(file.c_str(), "w+");
    if (capture_ == nullptr) {
        *error = "cannot open the log file " + (file.empty() ? std::string("(temporary)") : file) + ": " +
                 strerror(errno);
        return false;
    }
    // glibc lets a program point stderr elsewhere; the library writes through it.
    stderr = capture_;
    return true;
}

void LibraryLog::StartInto(FILE *file) {
    gErr = stderr;
    capture_ = file;
    stderr = capture_;
}

std::vector<std::string> LibraryLog::NewLines() {
    std::vector<std::string> lines;
    if (capture_ == nullptr) return lines;
    fflush(capture_);
    long end = ftell(capture_);
    if (end <= readPos_) return lines;
    std::string text(static_cast<size_t>(end - readPos_), '\0');
    fseek(capture_, readPos_, SEEK_SET);
    size_t got = fread(text.data(), 1, text.size(), capture_);
    text.resize(got);
    fseek(capture_, 0, SEEK_END);
    readPos_ = end;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        size_t colon = line.find(": ");
        if (line.size() > 2 && line[1] == '/' && colon != std::string::npos) line = line.substr(colon + 2);
        lines.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

const params::SetParamInfo *RowFor(params::Target target, int32_t mode) {
    const char *prefix = mode == 2 ? "speaker." : "headphone.";
    const params::SetParamInfo *any = nullptr;
    for (const params::SetParamInfo &p : params::kSetParams) {
        if (p.target != target) continue;
        if (strncmp(p.name, prefix, strlen(prefix)) == 0) return &p;
        if (any == nullptr) any = &p;
    }
    return any;
}

void Session::Note(const std::string &text) {
    if (!options_.quiet) fprintf(Err(), "fxhost: %s\n", text.c_str());
}

std::string Session::Title() const {
    std::string title;
    for (const Preset &p : presets_) {
        if (!title.empty()) title += " + ";
        title += p.name.empty() ? p.file : p.name;
    }
    bool extra = false;
    for (const EffectOptions::Source &s : options_.sources) extra = extra || !s.isPreset;
    if (extra || !options_.kernelFile.empty() || !options_.streamKernel.empty())
        title += title.empty() ? "custom settings" : " (adjusted)";
    return title.empty() ? "default settings (mode 0)" : title;
}

bool Session::Prepare(const EffectOptions &options, std::string *error) {
    options_ = options;
    for (const EffectOptions::Source &source : options.sources) {
        if (source.isPreset) {
            Preset preset;
            if (!LoadPreset(source.text, &preset, error)) return false;
            settings_.insert(settings_.end(), preset.settings.begin(), preset.settings.end());
            presets_.push_back(std::move(preset));
        } else {
            Setting s;
            if (!ParseAssignment(source.text, &s, error)) return false;
            settings_.push_back(std::move(s));
        }
    }
    if (!options.kernelFile.empty() && !options.streamKernel.empty()) {
        *error = "--kernel and --stream-kernel both name a kernel; give one";
        return false;
    }
    if (!options.kernelFile.empty() && !CheckKernelFile(options.kernelFile, &kernelSeconds_, &kernelRate_, error))
        return false;
    if (!options.streamKernel.empty() && !CheckKernelFile(options.streamKernel, &kernelSeconds_, &kernelRate_, error))
        return false;
    if (options.kernelId <= 0 || options.kernelId > UINT32_MAX) {
        *error = "--kernel-id must be a positive 32-bit number (0 means no kernel)";
        return false;
    }
    // The delay the host trims depends on these; know it before any audio.
    for (const Setting &s : settings_) state_.Apply(s);
    if (!options.kernelFile.empty() || !options.streamKernel.empty()) state_.convolver = true;
    return true;
}

bool Session::Send(const Setting &s, std::string *error) {
    int32_t status;
    if (s.info->form0 == params::Form::Name) {
        uint8_t block[params::kNameBlockSize] = {};
        const int32_t length = static_cast<int32_t>(s.path.size());
        memcpy(block, &length, 4);
        memcpy(block + 4, s.path.data(), s.path.size());
        status = instance_.SetParamBytes(s.info->id, block, sizeof block);
    } else {
        status = instance_.SetParam(s.info->id, s.words);
    }
    if (status != 0) {
        char id[16];
        snprintf(id, sizeof id, "0x%X", static_cast<unsigned>(s.info->id));
        *error = "the effect refused " + s.name + " (" + id + "): status " + std::to_string(status);
        return false;
    }
    return true;
}

bool Session::Start(uint32_t rate, int channels, std::string *error) {
    const std::string path = options_.library.empty() ? DefaultLibraryPath() : options_.library;
    if (!library_.Open(path, error)) return false;
    if (!instance_.Create(error)) return false;
    if (!instance_.Configure(rate, channels, error)) return false;
    if (!instance_.Enable(error)) return false;
    for (const Preset &p : presets_)
        Note("preset " + (p.name.empty() ? p.file : p.name + " (" + p.file + ")") + ": " +
             std::to_string(p.settings.size()) + " settings");
    for (const Setting &s : settings_)
        if (!Send(s, error)) return false;
    if (!options_.kernelFile.empty() && !LoadKernelFile(error)) return false;
    if (!options_.streamKernel.empty() && !StreamKernel(error)) return false;
    if ((!options_.kernelFile.empty() || !options_.streamKernel.empty()) && !EnableConvolver(error)) return false;
    if (kernelRate_ != 0 && kernelRate_ != rate)
        Note("note: the kernel's " + std::to_string(kernelRate_) + " Hz differ from the audio's " +
             std::to_string(rate) + " Hz; the convolver uses it without resampling");
    if ((state_.convolver || state_.surround) && state_.mode == 0)
        Note("note: mode 0 passes audio through untouched; set mode=1 (headphone) or mode=2 (speaker)");
    log_.NewLines();
    return true;
}

bool Session::EnableConvolver(std::string *error) {
    Setting s;
    s.info = RowFor(params::Target::ConvolverEnable, state_.mode);
    s.name = s.info->name;
    s.words = {1};
    return Send(s, error);
}

bool Session::LoadKernelFile(std::string *error) {
    // The library opens the path itself; give it one that works from anywhere.
    std::string path = options_.kernelFile;
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr && strlen(resolved) <= params::kMaxNameLength) path = resolved;
    if (path.size() > params::kMaxNameLength) {
        *error = "kernel path longer than " + std::to_string(params::kMaxNameLength) + " bytes: " + path;
        return false;
    }
    Setting s;
    s.info = RowFor(params::Target::ConvolverKernelFile, state_.mode);
    s.name = s.info->name;
    s.path = path;
    log_.NewLines();
    if (!Send(s, error)) return false;
    // The convolver reports how the file went only in its log.
    std::string last;
    for (const std::string &line : log_.NewLines()) {
        if (line.rfind("Convolver: ", 0) != 0) continue;
        if (line.find("ernel") != std::string::npos) last = line;
        if (line.find("failed") != std::string::npos || line.find("unsupported") != std::string::npos ||
            line.find("refused") != std::string::npos || line.find("too short") != std::string::npos) {
            *error = "kernel " + options_.kernelFile + " was not loaded: " + line;
            return false;
        }
    }
    Note("kernel " + options_.kernelFile + " sent by name" + (last.empty() ? "" : " (" + last + ")"));
    return true;
}

bool Session::StreamKernel(std::string *error) {
    SoundReader reader;
    if (!reader.Open(options_.streamKernel, error)) return false;
    const int channels = reader.channels();
    std::vector<float> samples(static_cast<size_t>(reader.frames()) * channels);
    int64_t got = reader.ReadFloat(samples.data(), reader.frames());
    if (got != reader.frames()) {
        *error = "kernel " + options_.streamKernel + ": read error";
        return false;
    }
    const params::SetParamInfo *prepare = RowFor(params::Target::ConvolverPrepare, state_.mode);
    const params::SetParamInfo *chunk = RowFor(params::Target::ConvolverChunk, state_.mode);
    const params::SetParamInfo *commit = RowFor(params::Target::ConvolverCommit, state_.mode);
    const uint32_t crc = crc32::OfFloats(samples.data(), samples.size());
    const int32_t kernelId = static_cast<int32_t>(static_cast<uint32_t>(options_.kernelId));
    auto refused = [&](const char *step, int32_t status) {
        *error = std::string("the effect refused the kernel ") + step + ": status " + std::to_string(status);
        return false;
    };
    int32_t status = instance_.SetParam(prepare->id, {static_cast<int32_t>(kTransferId), channels, 0});
    if (status != 0) return refused("prepare", status);
    size_t chunks = 0;
    for (size_t at = 0; at < samples.size(); at += params::kMaxChunkFloats, ++chunks) {
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(params::kMaxChunkFloats, samples.size() - at));
        uint8_t value[params::kFloatBlockSize] = {};
        memcpy(value, &kTransferId, 4);
        memcpy(value + 4, &count, 4);
        memcpy(value + 8, samples.data() + at, count * sizeof(float));
        status = instance_.SetParamBytes(chunk->id, value, sizeof value);
        if (status != 0) return refused("chunk", status);
    }
    status = instance_.SetParam(commit->id, {static_cast<int32_t>(kTransferId), static_cast<int32_t>(crc), kernelId});
    if (status != 0) return refused("commit", status);

    int32_t inUse = 0;
    status = instance_.GetParam(0x800A, &inUse);
    if (status != 0) return refused("status query", status);
    char crcText[16];
    snprintf(crcText, sizeof crcText, "%08x", crc);
    if (inUse != kernelId) {
        std::string why;
        for (const std::string &line : log_.NewLines())
            if (line.rfind("Convolver: ", 0) == 0) why = line;
        *error = "streamed kernel " + options_.streamKernel + " is not in use (kernel_id reports " +
                 std::to_string(inUse) + ", expected " + std::to_string(kernelId) + ")" +
                 (why.empty() ? "" : ": " + why);
        return false;
    }
    Note("streamed kernel " + options_.streamKernel + ": " + std::to_string(reader.frames()) + " frames, " +
         std::to_string(channels) + " channel(s), " + std::to_string(chunks) + " chunks, CRC-32 " + crcText +
         "; in use as kernel ID " + std::to_string(inUse));
    return true;
}

}  // namespace fxhost
