/*
 * Reads audio through libsndfile and writes 16-bit WAV by way of a temporary file renamed onto the
 * target. A WavWriter encodes into the descriptor of its OutputFile, and its Commit closes the
 * encoder before the OutputFile syncs, closes and renames. The paths of unfinished temporaries sit
 * in a table shared with the signal handler, so Create, Commit and Discard must keep that table in
 * step with the disk.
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
#include <vector>

namespace fxhost {

namespace {

// Temporary files in flight, removed by the signal handler. Fixed arrays, as
// the handler may only call async-signal-safe functions.
constexpr int kSlots = 4;
char gPending[kSlots][4096];
volatile sig_atomic_t gPendingUsed[kSlots];

// The path is copied before the flag is set, so a handler that sees the flag finds a whole string.
// Returns -1 when all four slots are taken or the path with its terminator exceeds 4096 bytes; the
// handler then does not know the file.
int Register(const std::string &path) {
    for (int i = 0; i < kSlots; ++i) {
        if (!gPendingUsed[i] && path.size() < sizeof gPending[i]) {
            memcpy(gPending[i], path.c_str(), path.size() + 1);
            gPendingUsed[i] = 1;
            return i;
        }
    }
    return -1;
}

void Unregister(int slot) {
    if (slot >= 0) gPendingUsed[slot] = 0;
}

// Puts the default action back and raises the signal again, so that the process still ends by that
// signal. The signal is blocked while its handler runs, so the raised one is delivered once the
// handler returns.
void OnSignal(int sig) {
    for (int i = 0; i < kSlots; ++i)
        if (gPendingUsed[i]) unlink(gPending[i]);
    signal(sig, SIG_DFL);
    raise(sig);
}

std::string FolderOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void InstallCleanupHandlers() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// Compares device and inode, so two spellings of a path or a link to the same file match. A path
// that cannot be examined, such as an output that does not exist yet, gives false.
bool SameFile(const std::string &a, const std::string &b) {
    struct stat sa {}, sb {};
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// ---- reading ----

SoundReader::~SoundReader() {
    if (file_ != nullptr) sf_close(file_);
}

bool SoundReader::Open(const std::string &path, std::string *error) {
    path_ = path;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = path + ": is a folder, not a sound file";
        return false;
    }
    info_ = SF_INFO{};
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
    if (file_ == nullptr) {
        *error = path + ": not a sound file libsndfile can read (" + sf_strerror(nullptr) + ")";
        return false;
    }
    return true;
}

int64_t SoundReader::Read(int16_t *samples, int64_t frames) {
    // Through floats at full scale +-1.0: libsndfile would otherwise hand
    // float sources over unscaled (or scaled by the file's own peak).
    // 16-bit sources come back exactly; everything else is rounded and clipped.
    const size_t count = static_cast<size_t>(frames) * info_.channels;
    if (scratch_.size() < count) scratch_.resize(count);
    const int64_t got = ReadFloat(scratch_.data(), frames);
    if (got <= 0) return got;
    // At this scale 0.5 becomes 16384, while +1.0 becomes 32768, one above the int16_t range, and
    // is clipped to 32767.
    for (size_t i = 0; i < static_cast<size_t>(got) * info_.channels; ++i) {
        const float v = std::nearbyint(scratch_[i] * 32768.0f);
        samples[i] = static_cast<int16_t>(v >= 32767.0f ? 32767.0f : v <= -32768.0f ? -32768.0f : v);
    }
    return got;
}

int64_t SoundReader::ReadFloat(float *samples, int64_t frames) {
    sf_count_t n = sf_readf_float(file_, samples, frames);
    // A short read is normal at the end of the file; the error state tells that apart from a
    // decoding failure, which gives -1 even when some frames arrived.
    if (n < frames && sf_error(file_) != SF_ERR_NO_ERROR) return -1;
    return n;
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

OutputFile::~OutputFile() { Discard(); }

// The temporary file is hidden and lies in the target's own folder: out/a.wav gives
// out/.a.wav.XXXXXX, with the X's filled in by mkstemp. Sharing the folder keeps both names on one
// filesystem, which rename needs.
bool OutputFile::Create(const std::string &target, std::string *error) {
    target_ = target;
    struct stat st {};
    if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = target + ": is a folder";
        return false;
    }
    std::string pattern = FolderOf(target) + "/." + BaseOf(target) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // A signal between creating the file and registering it would leave the
    // file behind, so the cleanup signals wait until it is registered.
    sigset_t cleanup, before;
    sigemptyset(&cleanup);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&cleanup, sig);
    sigprocmask(SIG_BLOCK, &cleanup, &before);
    fd_ = mkstemp(name.data());
    // Saved at once, as the sigprocmask call below may change errno before the message is built.
    const int mkstempErrno = errno;
    if (fd_ >= 0) {
        temp_ = name.data();
        Register(temp_);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (fd_ < 0) {
        *error = "cannot write into " + FolderOf(target) + ": " + strerror(mkstempErrno);
        return false;
    }
    // mkstemp makes the file private; the output gets the usual permissions.
    const mode_t mask = umask(0);
    // The mask can be read only by setting it, so the old value goes straight back. With a mask of
    // 022 the file ends up as 0644.
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
    return true;
}

bool OutputFile::Commit(std::string *error) {
    if (fd_ >= 0) {
        // EINVAL means that the descriptor does not support syncing, and is let pass. Any other
        // failure returns with the temporary file still in place, for Discard or the destructor to
        // remove.
        if (fsync(fd_) != 0 && errno != EINVAL) {
            *error = "cannot write " + target_ + ": " + strerror(errno);
            return false;
        }
        close(fd_);
        fd_ = -1;
    }
    if (rename(temp_.c_str(), target_.c_str()) != 0) {
        *error = "cannot rename the finished output onto " + target_ + ": " + strerror(errno);
        Discard();
        return false;
    }
    // Unregistering follows the rename: a signal in between finds a name that is already gone,
    // whereas the reverse order could leave the temporary file behind. With temp_ cleared, a later
    // Discard does nothing.
    for (int i = 0; i < kSlots; ++i)
        if (gPendingUsed[i] && temp_ == gPending[i]) Unregister(i);
    temp_.clear();
    return true;
}

void OutputFile::Discard() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        for (int i = 0; i < kSlots; ++i)
            if (gPendingUsed[i] && temp_ == gPending[i]) Unregister(i);
        temp_.clear();
    }
}

// The body runs before out_ is destroyed, so the encoder is closed while its descriptor is still
// open; out_ then discards an uncommitted file.
WavWriter::~WavWriter() {
    if (file_ != nullptr) sf_close(file_);
}

bool WavWriter::Open(const std::string &target, uint32_t rate, int channels, std::string *error) {
    if (!out_.Create(target, error)) return false;
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // SF_FALSE leaves the descriptor open at sf_close, because out_ still has to sync and close
    // it.
    file_ = sf_open_fd(out_.fd(), SFM_WRITE, &info, SF_FALSE);
    if (file_ == nullptr) {
        *error = "cannot write " + target + ": " + sf_strerror(nullptr);
        return false;
    }
    channels_ = channels;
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

bool WavWriter::Commit(std::string *error) {
    // Closing finishes the WAV header; only then does the file take its name.
    int rc = sf_close(file_);
    file_ = nullptr;
    if (rc != 0) {
        *error = std::string("cannot finish the output: ") + sf_error_number(rc);
        return false;
    }
    return out_.Commit(error);
}

}  // namespace fxhost
