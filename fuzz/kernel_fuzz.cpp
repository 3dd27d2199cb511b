// Feeds the fuzzer's bytes to the convolver as a kernel, twice: as a file named
// through the file-kernel parameter (read by libsndfile, so any header and any
// sample data), and as a streamed kernel of floats in chunks, committed with its
// correct CRC-32 so that the load itself is exercised. Audio runs through the
// convolver after each load; every process call must write exactly its frames,
// and a committed kernel must be reported by its ID exactly when it could load.
//
// Input format: byte 0 settings (bit 0 stereo stream, bit 1 speaker mode, bit 2
// two-channel streamed kernel, bit 3 the speaker set's IDs, bits 4-6 host block
// size, bit 7 headphone surround on), bytes 1-4 the kernel ID, byte 5 the
// cross-channel amount in percent; the rest is the kernel.
#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "convolution/Crc32.h"
#include "fuzz/FuzzSession.h"
#include "unit/ParamTable.h"

namespace {

using fuzz::Fail;

constexpr size_t kBlockSizes[] = {4096, 1024, 512, 441, 4097, 256, 8192, 100};

void RunAudio(fuzz::Instance &fx, size_t block, int ch, size_t totalFrames, uint32_t seed) {
    for (size_t done = 0; done < totalFrames; done += block) {
        fuzz::GuardedSamples buf(block * static_cast<size_t>(ch));
        for (size_t i = 0; i < buf.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            buf.data()[i] = static_cast<int16_t>(seed >> 16);
        }
        audio_buffer_t ab{block, {buf.data()}};
        int32_t rc = fx.Process(&ab, &ab);
        buf.CheckGuards("kernel process");
        if (rc != 0) Fail("process of %zu frames returned %d", block, rc);
    }
}

std::string InputPath() {
    static std::string path = fuzz::KernelFiles::Get().dir + "/input-" + std::to_string(getpid());
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::SilenceLog();
    fuzz::KernelFiles::Get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader in(data, size);
    const uint8_t flags = in.U8();
    const uint32_t kernelId = in.U32();
    const uint8_t cross = in.U8();
    std::vector<uint8_t> kernel(in.Remaining());
    in.Bytes(kernel.data(), kernel.size());

    const int ch = flags & 1 ? 2 : 1;
    const int32_t mode = flags & 2 ? 2 : 1;
    const uint32_t kernelChannels = flags & 4 ? 2 : 1;
    const bool speakerIds = flags & 8;
    const size_t block = kBlockSizes[(flags >> 4) & 7];

    fuzz::Instance fx;
    if (!fx.ok()) Fail("instance creation failed");
    if (fx.Configure(44100, ch == 2 ? AUDIO_CHANNEL_OUT_STEREO : AUDIO_CHANNEL_OUT_MONO) != 0) Fail("configuration refused");
    int32_t status = 0;
    uint32_t replySize = sizeof status;
    fx.Command(EFFECT_CMD_ENABLE, 0, nullptr, &replySize, &status);
    fx.SetWords(0x10001, {mode});
    fx.SetWords(speakerIds ? 0x1002E : 0x10002, {1});
    fx.SetWords(speakerIds ? 0x10033 : 0x10007, {cross % 101});
    if (flags & 0x80) fx.SetWords(0x10008, {1});

    // As a file.
    const std::string path = InputPath();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) Fail("cannot write %s", path.c_str());
    if (!kernel.empty() && write(fd, kernel.data(), kernel.size()) != static_cast<ssize_t>(kernel.size()))
        Fail("short write to %s", path.c_str());
    close(fd);
    std::vector<uint8_t> name = fuzz::NameRecord(speakerIds ? 0x1002F : 0x10003, path);
    if (fx.SetRecord(name) != 0) Fail("kernel file name refused");
    RunAudio(fx, block, ch, 2 * 4096 + block, kernelId);
    if (fx.Query(0x800A) != 0) Fail("a file kernel reports a streamed kernel ID");

    // As a streamed kernel of the same bytes, padded to whole floats.
    std::vector<float> floats((kernel.size() + 3) / 4, 0.0f);
    if (!kernel.empty()) memcpy(floats.data(), kernel.data(), kernel.size());
    fuzz::StreamKernel(fx, kernelId ^ 0x5A5A5A5A, kernelChannels, floats.data(), floats.size(), kernelId,
                       speakerIds ? 0x10030 : 0x10004);
    // Too short a kernel, or one with a NaN or an infinity, is refused.
    const bool finite = std::all_of(floats.begin(), floats.end(), [](float f) { return std::isfinite(f); });
    const bool loads = floats.size() / kernelChannels >= 2 && finite;
    const uint32_t crc = crc32::OfFloats(floats.data(), floats.size());
    const int32_t reported = fx.Query(0x800A);
    // A CRC of 0 equals the "nothing committed" value; if the file loaded, that is "no change".
    const bool noChange = crc == 0 && reported == 0;
    if (!noChange && reported != (loads ? static_cast<int32_t>(kernelId) : 0))
        Fail("streamed kernel of %zu floats in %u channels: ID %d reported, %d expected", floats.size(),
             kernelChannels, reported, loads ? static_cast<int32_t>(kernelId) : 0);
    RunAudio(fx, block, ch, 2 * 4096 + block, ~kernelId);
    return 0;
}
