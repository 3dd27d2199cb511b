// Sound files: any format libsndfile reads in, 16-bit WAV out. Output goes to
// a temporary file beside the target and is renamed into place only once it
// is complete, so a failed or interrupted run leaves no partial file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sndfile.h>

namespace fxhost {

constexpr uint32_t kMinRate = 22050;

class SoundReader {
public:
    SoundReader() = default;
    ~SoundReader();
    SoundReader(const SoundReader &) = delete;
    SoundReader &operator=(const SoundReader &) = delete;

    // Opens and checks the file (mono or stereo, 22050 Hz or more).
    bool Open(const std::string &path, std::string *error);
    // Interleaved 16-bit frames; returns the frames read (0 at the end, -1 on error).
    int64_t Read(int16_t *samples, int64_t frames);
    // The same as floats at the library's default scale (full scale is +-1).
    int64_t ReadFloat(float *samples, int64_t frames);

    int channels() const { return info_.channels; }
    uint32_t rate() const { return static_cast<uint32_t>(info_.samplerate); }
    int64_t frames() const { return info_.frames; }
    const std::string &path() const { return path_; }

private:
    SNDFILE *file_ = nullptr;
    SF_INFO info_{};
    std::string path_;
    std::vector<float> scratch_;
};

// Opens an input for the effect: refuses channel counts and rates it does not
// take, with the reason.
bool OpenSound(SoundReader *reader, const std::string &path, std::string *error);

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // removes the temporary file unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Creates the temporary file in the target's folder.
    bool Create(const std::string &target, std::string *error);
    // The temporary file's descriptor and path, for writers that want it.
    int fd() const { return fd_; }
    const std::string &tempPath() const { return temp_; }
    // Renames the finished temporary file onto the target.
    bool Commit(std::string *error);
    void Discard();

private:
    std::string target_;
    std::string temp_;
    int fd_ = -1;
};

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter &) = delete;
    WavWriter &operator=(const WavWriter &) = delete;

    bool Open(const std::string &target, uint32_t rate, int channels, std::string *error);
    bool Write(const int16_t *samples, int64_t frames, std::string *error);
    bool Commit(std::string *error);

private:
    OutputFile out_;
    SNDFILE *file_ = nullptr;
    int channels_ = 0;
};

// True when both paths name the same existing file.
bool SameFile(const std::string &a, const std::string &b);

// Removes pending temporary files on SIGINT, SIGTERM and SIGHUP.
void InstallCleanupHandlers();

}  // namespace fxhost
