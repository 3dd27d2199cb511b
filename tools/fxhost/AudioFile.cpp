/*
 * Decodes sound files through libsndfile into interleaved 16-bit or float samples, and encodes
 * 16-bit samples into an output file. On the reading side Open must succeed first; the reads then
 * update shared counters (frames delivered, samples beyond full scale, NaNs) that Warnings turns
 * into text, so its answer is complete only once reading is over. On the writing side the order is
 * Open, Write, Finish, and the file takes its name when its OutputFile is committed.
 */
#include "AudioFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace fxhost {

namespace {

std::string Lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// "data : 40000 (should be 19956)": libsndfile's note that a chunk runs past
// the end of the file. The promised length, in the same unit as the real one.
bool ShortChunk(const std::string &log, double *promised, double *actual) {
    // An AIFF sound chunk starts with 8 bytes of offset and block size.
    for (auto [chunk, head] : {std::pair{"\ndata : ", 0LL}, std::pair{"\n SSND : ", 8LL}}) {
        // The leading newline in each pattern ties the match to the start of a log line.
        const size_t at = log.find(chunk);
        if (at == std::string::npos) continue;
        long long said = 0, real = 0;
        // A log line without the "should be" note yields one number and is passed over. "SSND :
        // 40008 (should be 20008)" gives 40000 promised and 20000 actual bytes once the 8 head
        // bytes are off.
        if (sscanf(log.c_str() + at + strlen(chunk), "%lld (should be %lld)", &said, &real) == 2 && real < said &&
            real >= head) {
            *promised = static_cast<double>(said - head);
            *actual = static_cast<double>(real - head);
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- reading ----

SoundReader::~SoundReader() {
    if (file_ != nullptr) sf_close(file_);
}

bool SoundReader::Open(const std::string &path, std::string *error) {
    path_ = path;
    struct stat st {};
    // Asked before libsndfile, so that a missing file gets the system's own reason and a folder is
    // named as one.
    if (stat(path.c_str(), &st) != 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = path + ": is a folder, not a sound file";
        return false;
    }
    // libsndfile wants the format field zero when it opens a file for reading.
    info_ = SF_INFO{};
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
    if (file_ == nullptr) {
        *error = path + ": not a sound file libsndfile can read (" + sf_strerror(nullptr) + ")";
        return false;
    }
    // libsndfile shortens a chunk that runs past the end of the file without
    // an error, and says so only in its log.
    promised_ = info_.frames == SF_COUNT_MAX ? -1 : info_.frames;
    char log[8192] = {};
    sf_command(file_, SFC_GET_LOG_INFO, log, sizeof log);
    double said = 0, real = 0;
    // The real length divides below, so it must not be 0.
    if (promised_ > 0 && ShortChunk(log, &said, &real) && real > 0) {
        int bytes = 0;
        // With a fixed sample size the frames follow from the bytes: 40000 bytes of 16-bit stereo
        // are 40000 / (2 * 2) = 10000 frames. Other encodings are scaled instead: 5000 frames
        // found in 20000 of 40000 bytes also promise 10000.
        switch (info_.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: bytes = 1; break;
        case SF_FORMAT_PCM_16: bytes = 2; break;
        case SF_FORMAT_PCM_24: bytes = 3; break;
        case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: bytes = 4; break;
        case SF_FORMAT_DOUBLE: bytes = 8; break;
        default: break;
        }
        promised_ = bytes > 0 ? static_cast<int64_t>(said) / (bytes * info_.channels)
                              : static_cast<int64_t>(std::llround(static_cast<double>(info_.frames) * said / real));
    }
    return true;
}

int64_t SoundReader::Read(int16_t *samples, int64_t frames) {
    // Through floats at full scale +-1.0: libsndfile would otherwise hand
    // float sources over unscaled (or scaled by the file's own peak).
    // 16-bit sources come back exactly; everything else is rounded and clipped.
    const size_t count = static_cast<size_t>(frames) * info_.channels;
    // The buffer only grows, so equal-sized reads allocate once.
    if (scratch_.size() < count) scratch_.resize(count);
    const int64_t got = ReadFloat(scratch_.data(), frames);
    if (got <= 0) return got;
    const size_t n = static_cast<size_t>(got) * info_.channels;
    // Must come before the conversion: a NaN fails both range tests below and would reach the
    // integer cast, which is undefined for it.
    Screen(scratch_.data(), n);
    for (size_t i = 0; i < n; ++i) {
        // 0.5 becomes 16384; 1.0 becomes 32768, one past the largest int16_t, and is held at
        // 32767.
        const float v = std::nearbyint(scratch_[i] * 32768.0f);
        samples[i] = v >= 32767.0f ? int16_t{32767} : v <= -32768.0f ? int16_t{-32768} : static_cast<int16_t>(v);
    }
    return got;
}

int64_t SoundReader::ReadFloat(float *samples, int64_t frames) {
    // After a failure midway, further reads report the end of the sound rather than asking the
    // decoder again.
    if (broken_) return 0;
    sf_count_t n = sf_readf_float(file_, samples, frames);
    // A short count alone is the normal end of the file; with an error set it is a failure. It
    // returns -1 only if no frame was ever delivered.
    if (n < frames && sf_error(file_) != SF_ERR_NO_ERROR) {
        // A decoder that fails after some audio (a FLAC file cut short): the
        // audio up to there, and a warning.
        if (n <= 0 && framesRead_ == 0) return -1;
        broken_ = true;
    }
    if (n > 0) framesRead_ += n;
    // Only a short read marks the end. A caller that stops exactly at the last frame leaves this
    // false and gets no truncation warning.
    if (n < frames) ended_ = true;
    return n;
}

// Counts samples, not frames, so one stereo frame can add two. Infinities count as beyond full
// scale and are left in place; exactly +-1.0 is not counted.
void SoundReader::Screen(float *samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const float v = samples[i];
        if (std::isnan(v)) {
            samples[i] = 0.0f;
            ++notNumbers_;
        } else if (v > 1.0f || v < -1.0f) {
            ++beyondFullScale_;
        }
    }
}

std::vector<std::string> SoundReader::Warnings(bool clipped) const {
    // Truncation takes precedence over a decoder failure, so a cut file gets one message about its
    // length, not two.
    std::vector<std::string> w;
    if (ended_ && promised_ >= 0 && framesRead_ < promised_)
        w.push_back(path_ + ": truncated: its header promises " + std::to_string(promised_) + " frames, " +
                    std::to_string(framesRead_) + " were read");
    else if (broken_)
        w.push_back(path_ + ": cannot be read past frame " + std::to_string(framesRead_) + " (" +
                    sf_strerror(file_) + "); the rest is left out");
    if (beyondFullScale_ > 0)
        w.push_back(path_ + ": " + std::to_string(beyondFullScale_) + " samples beyond full scale" +
                    (clipped ? ", clipped" : ""));
    if (notNumbers_ > 0)
        w.push_back(path_ + ": " + std::to_string(notNumbers_) + " samples not a number, taken as 0");
    return w;
}

bool OpenSound(SoundReader *reader, const std::string &path, std::string *error) {
    if (!reader->Open(path, error)) return false;
    if (reader->channels() < 1 || reader->channels() > 2) {
        *error = path + ": " + std::to_string(reader->channels()) + " channels; the effect takes mono or stereo";
        return false;
    }
    if (reader->rate() < kMinRate) {
        *error = path + ": sampling rate " + std::to_string(reader->rate()) + " Hz; the effect needs " +
                 std::to_string(kMinRate) + " Hz or more";
        return false;
    }
    return true;
}

// ---- writing ----

WavWriter::~WavWriter() {
    if (file_ != nullptr) sf_close(file_);
}

bool WavWriter::Open(const std::string &target, uint32_t rate, int channels, std::string *error) {
    if (!out_.Create(target, error)) return false;
    // A dot before the last slash belongs to a folder: "a.b/take" has no extension,
    // "a.b/take.FLAC" has "flac".
    const size_t slash = target.rfind('/'), dot = target.rfind('.');
    const std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                                ? std::string()
                                : Lower(target.substr(dot + 1));
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = channels;
    if (ext == "flac") info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    else if (ext == "ogg" || ext == "oga") info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    else if (ext == "aiff" || ext == "aif") info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    else info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // Fails when this build of libsndfile lacks the encoder, FLAC or Vorbis for example; WAV takes
    // its place.
    if (!sf_format_check(&info)) {
        note_ = target + ": this libsndfile cannot write ." + ext + "; writing a 16-bit WAV file";
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    } else if (ext != "wav" && (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV && !out_.stream()) {
        note_ = target + ": " + (ext.empty() ? std::string("no extension") : "." + ext + " is not a format fxhost writes") +
                "; writing a 16-bit WAV file";
    }
    // SF_FALSE leaves the descriptor open when the sound file is closed, since out_ still needs it
    // for the commit.
    file_ = sf_open_fd(out_.fd(), SFM_WRITE, &info, SF_FALSE);
    if (file_ == nullptr) {
        *error = "cannot write " + target + ": " + sf_strerror(nullptr);
        return false;
    }
    return true;
}

bool WavWriter::Write(const int16_t *samples, int64_t frames, std::string *error) {
    if (frames <= 0) return true;
    if (sf_writef_short(file_, samples, frames) != frames) {
        *error = std::string("cannot write the output: ") + sf_strerror(file_);
        return false;
    }
    return true;
}

bool WavWriter::Finish(std::string *error) {
    // Closing finishes the header; only then may the file take its name.
    if (file_ == nullptr) return true;
    int rc = sf_close(file_);
    // Cleared even if closing failed, so that the destructor does not close the handle again.
    file_ = nullptr;
    if (rc != 0) {
        *error = std::string("cannot finish the output: ") + sf_error_number(rc);
        return false;
    }
    return true;
}

// A file whose header could not be finished is never committed. After an earlier successful Finish
// this just commits.
bool WavWriter::Commit(std::string *error) { return Finish(error) && out_.Commit(error); }

}  // namespace fxhost
