// Sound files: any format libsndfile reads in, 16-bit files out. Outputs go
// through OutputFile, so a failed or interrupted run leaves no partial file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sndfile.h>

#include "OutputFile.h"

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
    // Counts samples beyond full scale and replaces those that are not numbers
    // by 0 (Read does this itself).
    void Screen(float *samples, size_t count);
    // Warnings about what was read so far: a file shorter than its header
    // says (once read to its end), samples beyond full scale, samples that
    // are not numbers. clipped: the samples beyond full scale were clipped.
    std::vector<std::string> Warnings(bool clipped) const;

    int channels() const { return info_.channels; }
    uint32_t rate() const { return static_cast<uint32_t>(info_.samplerate); }
    int64_t frames() const { return info_.frames; }
    const std::string &path() const { return path_; }

private:
    SNDFILE *file_ = nullptr;
    SF_INFO info_{};
    std::string path_;
    std::vector<float> scratch_;
    int64_t promised_ = -1;  // frames the header promises, -1 when unknown
    int64_t framesRead_ = 0;
    bool ended_ = false;
    bool broken_ = false;  // the decoder failed after some audio
    int64_t beyondFullScale_ = 0;
    int64_t notNumbers_ = 0;
};

// Opens an input for the effect: refuses channel counts and rates it does not
// take, with the reason.
bool OpenSound(SoundReader *reader, const std::string &path, std::string *error);

// Writes OUT in the format its extension names where libsndfile writes it
// (.wav, .flac, .ogg/.oga as Vorbis, .aiff/.aif), 16-bit PCM but for Vorbis;
// any other name gets a WAV file and a note saying so. (The effect's output
// is 16-bit, so more bits would carry nothing.) The name keeps the class's
// first use.
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter &) = delete;
    WavWriter &operator=(const WavWriter &) = delete;

    bool Open(const std::string &target, uint32_t rate, int channels, std::string *error);
    bool Write(const int16_t *samples, int64_t frames, std::string *error);
    // Finishes the file; the caller commits output() with the other outputs.
    bool Finish(std::string *error);
    // Finish and commit in one.
    bool Commit(std::string *error);
    OutputFile &output() { return out_; }
    // Why the format is not the one the name asks for; empty when it is.
    const std::string &note() const { return note_; }

private:
    OutputFile out_;
    SNDFILE *file_ = nullptr;
    std::string note_;
};

}  // namespace fxhost
