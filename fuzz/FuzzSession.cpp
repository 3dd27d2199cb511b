/*
 * Gives the fuzz targets bounded input reads, fenced sample buffers, kernel files on disk and an
 * effect handle to drive. The record builders lay out parameter bytes, SetRecord sends them, and
 * Command forwards them through the function table behind the handle. StreamKernel combines these
 * into a full prepare, chunk and commit sequence. An Instance must report ok() before any other
 * call, because the calls dereference the handle without a check. Broken expectations end in Fail,
 * which aborts the process.
 */
#include "fuzz/FuzzSession.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "convolution/Crc32.h"
#include "unit/ParamRecord.h"
#include "host/Descriptor.h"
#include "platform/Log.h"
#include "unit/ParamTable.h"
#include "unit/ProcessUnit_FX.h"

extern "C" audio_effect_library_t AELI;

namespace fuzz {

// pos_ stops at size_, so reading on after the end neither moves it nor touches data_.
uint8_t Reader::U8() { return pos_ < size_ ? data_[pos_++] : 0; }

uint16_t Reader::U16() {
    // Little-endian: bytes 34 12 give 0x1234. The low byte is read in its own statement because
    // C++ does not fix the order in which the two sides of | are evaluated.
    uint16_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
}

uint32_t Reader::U32() {
    uint32_t lo = U16();
    // The cast comes before the shift because a uint16_t promotes to int, where a high half of
    // 0x8000 or more would shift into the sign bit.
    return lo | (static_cast<uint32_t>(U16()) << 16);
}

size_t Reader::Bytes(void *dst, size_t n) {
    size_t have = std::min(n, Remaining());
    // Skipped when nothing is left, so memcpy never sees the null data pointer an empty input may
    // carry.
    if (have > 0) memcpy(dst, data_ + pos_, have);
    if (have < n) memset(static_cast<uint8_t *>(dst) + have, 0, n - have);
    pos_ += have;
    return have;
}

// The whole store starts as the guard value, the usable samples included. Ten samples take 138
// entries, with data() at index 64.
GuardedSamples::GuardedSamples(size_t samples) : size_(samples), store_(samples + 2 * kGuard, kGuardValue) {}

void GuardedSamples::CheckGuards(const char *what) const {
    for (size_t i = 0; i < kGuard; ++i) {
        // The index is relative to data(): i = 63 is reported as -1, the sample just before the
        // buffer.
        if (store_[i] != kGuardValue) Fail("%s: sample %zd before the buffer was written", what, i - static_cast<ptrdiff_t>(kGuard));
        if (store_[kGuard + size_ + i] != kGuardValue)
            Fail("%s: sample %zu after the end of a buffer of %zu samples was written", what, i, size_);
    }
}

void Fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "FUZZ CHECK FAILED: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    abort();
}

void SilenceLog() {
    // The variable only has to exist; its value is not looked at.
    if (getenv("DQX_FUZZ_LOG") != nullptr) return;  // keep the log when debugging a crash
    dqx::log::SetSink([](void *, int, const char *, const char *) {}, nullptr);
}

namespace {

std::string WriteSound(const std::string &path, int channels, int frames, int format) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = channels;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) Fail("cannot write %s", path.c_str());
    std::vector<float> samples(static_cast<size_t>(frames) * channels);
    // An interleaved decay in which every third sample is negative and halved: -0.45, then 0.891.
    // It stays below full scale, so the 16-bit files do not clip.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.9f * std::exp(-0.01f * static_cast<float>(i)) * ((i % 3) ? 1.0f : -0.5f);
    sf_writef_float(f, samples.data(), frames);
    sf_close(f);
    return path;
}

}  // namespace

const KernelFiles &KernelFiles::Get() {
    // Initialised on the first call only, so later calls return the same paths without touching
    // the disk.
    static KernelFiles files = [] {
        KernelFiles k;
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a string
        // literal.
        char dir[] = "/tmp/dqx-fuzz-XXXXXX";
        if (mkdtemp(dir) == nullptr) Fail("cannot make a temporary directory");
        k.dir = dir;
        k.mono = WriteSound(k.dir + "/mono.wav", 1, 64, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        k.stereo = WriteSound(k.dir + "/stereo.wav", 2, 5000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        k.shortish = WriteSound(k.dir + "/short.wav", 1, 15, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        k.three = WriteSound(k.dir + "/three.wav", 3, 100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        k.garbage = k.dir + "/garbage.wav";
        FILE *g = fopen(k.garbage.c_str(), "wb");
        if (g == nullptr) Fail("cannot write %s", k.garbage.c_str());
        // Starts with the tag of a real WAV file but has no valid header after it.
        fputs("RIFF this is not a sound file at all", g);
        fclose(g);
        k.missing = k.dir + "/no-such-directory/kernel.wav";
        // Removed when the process ends normally.
        static std::string cleanup = k.dir;
        // The handler can capture nothing, hence the static string. That string is constructed
        // before atexit is called, so it is destroyed only after the handler has run. abort()
        // skips the handler, so a run ended by Fail leaves the directory behind.
        atexit([] {
            std::string cmd = "rm -rf '" + cleanup + "'";
            if (system(cmd.c_str()) != 0) {}
        });
        return k;
    }();
    return files;
}

Instance::Instance() {
    // A failed creation leaves a null handle, which ok() reports and the destructor skips.
    if (AELI.create_effect(&dqx::kEffectImplUuid, 0, 0, &handle_) != 0) handle_ = nullptr;
}

Instance::~Instance() {
    if (handle_ != nullptr) AELI.release_effect(handle_);
}

const ProcessUnit_FX &Instance::Unit() const {
    // The record behind the handle: the interface table, then the instance.
    return *static_cast<const ProcessUnit_FX *>(reinterpret_cast<Effect *const *>(handle_)[1]);
}

int32_t Instance::Command(uint32_t code, uint32_t size, void *data, uint32_t *replySize, void *reply) {
    return (*handle_)->command(handle_, code, size, data, replySize, reply);
}

int32_t Instance::Process(audio_buffer_t *in, audio_buffer_t *out) { return (*handle_)->process(handle_, in, out); }

int32_t Instance::SetRecord(std::vector<uint8_t> &record) {
    // A value the effect does not use as a status, so a caller can tell an unwritten reply from
    // success.
    int32_t status = 12345;
    uint32_t size = sizeof status;
    Command(EFFECT_CMD_SET_PARAM, static_cast<uint32_t>(record.size()), record.data(), &size, &status);
    return status;
}

int32_t Instance::SetWords(int32_t id, const std::vector<int32_t> &words) {
    std::vector<uint8_t> r = ParamRecord(id, words.data(), static_cast<uint32_t>(words.size() * 4));
    return SetRecord(r);
}

int32_t Instance::Query(int32_t id, int32_t fallback) {
    std::vector<uint8_t> cmd = ParamRecord(id, nullptr, 0);
    int32_t reply[8] = {12345, 0, 0, 0, 0, 0, 0, 0};
    uint32_t size = sizeof reply;
    Command(EFFECT_CMD_GET_PARAM, static_cast<uint32_t>(cmd.size()), cmd.data(), &size, reply);
    // Word 0 is the status, words 1 and 2 the sizes, word 3 the ID, so the value sits in word 4. A
    // reply left unwritten keeps 12345 in word 0 and yields the fallback.
    return reply[0] == 0 ? reply[4] : fallback;
}

int32_t Instance::Configure(uint32_t rate, uint32_t channelMask) {
    effect_config_t c{};
    for (buffer_config_t *b : {&c.inputCfg, &c.outputCfg}) {
        b->samplingRate = rate;
        b->channels = channelMask;
        b->format = AUDIO_FORMAT_PCM_16_BIT;
        // Only these three fields are marked valid, so the zeroed buffers and providers in c are
        // not offered to the effect.
        b->mask = EFFECT_CONFIG_SMP_RATE | EFFECT_CONFIG_CHANNELS | EFFECT_CONFIG_FORMAT;
    }
    int32_t status = 12345;
    uint32_t size = sizeof status;
    Command(EFFECT_CMD_SET_CONFIG, sizeof c, &c, &size, &status);
    return status;
}

std::vector<uint8_t> ParamRecord(int32_t id, const void *value, uint32_t vsize) {
    return params::Record(id, value, vsize);
}

std::vector<uint8_t> NameRecord(int32_t id, const std::string &path) {
    std::vector<uint8_t> value(params::kNameBlockSize, 0);
    // Longer paths are cut to kMaxNameLength. The block has a fixed size: length first, then the
    // bytes, then zeros.
    int32_t len = static_cast<int32_t>(std::min<size_t>(path.size(), params::kMaxNameLength));
    memcpy(value.data(), &len, 4);
    memcpy(value.data() + 4, path.data(), static_cast<size_t>(len));
    return ParamRecord(id, value.data(), params::kNameBlockSize);
}

std::vector<uint8_t> ChunkRecord(int32_t id, uint32_t transferId, const float *data, uint32_t count) {
    std::vector<uint8_t> value(params::kFloatBlockSize, 0);
    memcpy(value.data(), &transferId, 4);
    memcpy(value.data() + 4, &count, 4);
    // The copy is capped but the count field above is stored as given, so a count over the limit
    // describes more floats than the record holds.
    memcpy(value.data() + 8, data, std::min<size_t>(count, params::kMaxChunkFloats) * 4);
    return ParamRecord(id, value.data(), params::kFloatBlockSize);
}

void StreamKernel(Instance &fx, uint32_t transferId, uint32_t channels, const float *samples, size_t count,
                  uint32_t kernelId, int32_t prepareId) {
    // The speaker set's IDs sit 0x2C above the headphone set's for the transfer.
    const int32_t chunkId = prepareId + 1, commitId = prepareId + 2;
    fx.SetWords(prepareId, {static_cast<int32_t>(transferId), static_cast<int32_t>(channels), 0});
    // Chunks carry no offset, so they must be sent in order. A kernel one float over the chunk
    // size takes two records, the second with count 1.
    for (size_t at = 0; at < count; at += params::kMaxChunkFloats) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(params::kMaxChunkFloats, count - at));
        std::vector<uint8_t> r = ChunkRecord(chunkId, transferId, samples + at, n);
        fx.SetRecord(r);
    }
    // Covers the whole kernel in sending order, without the zero padding of the last chunk.
    const uint32_t crc = crc32::OfFloats(samples, count);
    fx.SetWords(commitId, {static_cast<int32_t>(transferId), static_cast<int32_t>(crc), static_cast<int32_t>(kernelId)});
}

}  // namespace fuzz
