// Kernels and headphone surround driven through the built shared object, the
// way the controlling application streams and names kernels.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "ConvTestUtil.h"
#include "convolution/Crc32.h"
#include "support/EffectLibrary.h"

namespace {

// The parameter IDs of one kernel slot. Both sets offer the same five steps under different
// numbers, so a test can run unchanged over either one; set only labels the trace.
struct KernelIds {
    const char *set;
    int32_t enable, name, prepare, chunk, commit;
};
const KernelIds kSets[] = {
    {"headphone set", 0x10002, 0x10003, 0x10004, 0x10005, 0x10006},
    {"speaker set", 0x1002E, 0x1002F, 0x10030, 0x10031, 0x10032},
};

// An effect instance that is configured, enabled, put in a mode and has the convolver of one set
// switched on, in that order. The constructor uses EXPECT because gtest's ASSERT macros return
// from the function, which does not work in a constructor.
struct Rig {
    fxtest::Instance fx;
    explicit Rig(int mode, const KernelIds &ids) {
        EXPECT_EQ(fx.Configure(44100, 2), 0);
        EXPECT_EQ(fx.Simple(EFFECT_CMD_ENABLE), 0);
        EXPECT_EQ(fx.SetParam(0x10001, {mode}), 0);
        EXPECT_EQ(fx.SetParam(ids.enable, {1}), 0);
    }
    int32_t KernelId() {
        // Starts at -1 so that a call that writes nothing cannot pass for 0, the answer when no
        // kernel ID is set.
        int32_t id = -1;
        EXPECT_EQ(fx.GetParam(0x800A, &id), 0);
        return id;
    }
    // Prepare, chunks of up to 2046 floats, commit: as the application sends them.
    void Stream(const KernelIds &ids, uint32_t transfer, int channels, const std::vector<float> &data, uint32_t crc,
                int32_t kernelId) {
        // The transfer number ties the three kinds of message together. The 10000 floats of
        // StereoKernel go out as four chunks of 2046 and one of 1816, and since 2046 is even, no
        // stereo frame is split. The last value of prepare is the empty flag, 0 here.
        EXPECT_EQ(fx.SetParam(ids.prepare, {static_cast<int32_t>(transfer), channels, 0}), 0);
        for (size_t at = 0; at < data.size(); at += 2046) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(2046, data.size() - at));
            EXPECT_EQ(fx.SetRecord(fxtest::ChunkRecord(ids.chunk, transfer, data.data() + at, n)), 0);
        }
        EXPECT_EQ(fx.SetParam(ids.commit, {static_cast<int32_t>(transfer), static_cast<int32_t>(crc), kernelId}), 0);
    }
    // An impulse of 10000 on both channels at frame 0, then silence, in host blocks of 4096.
    std::vector<int16_t> Impulse(int blocks) {
        std::vector<int16_t> out;
        for (int b = 0; b < blocks; ++b) {
            std::vector<int16_t> s(2 * 4096, 0);
            if (b == 0) s[0] = s[1] = 10000;
            EXPECT_EQ(fx.ProcessInPlace(s.data(), 4096), 0);
            out.insert(out.end(), s.begin(), s.end());
        }
        return out;
    }
};

// Compares magnitudes, so a negative peak counts as well. The comparison is strict: the earliest
// of equal peaks wins, and silence gives 0.
size_t PeakFrame(const std::vector<int16_t> &s, int channel) {
    size_t best = 0;
    for (size_t f = 0; f < s.size() / 2; ++f)
        if (std::abs(s[2 * f + channel]) > std::abs(s[2 * best + channel])) best = f;
    return best;
}

bool Has(const std::vector<std::string> &lines, const std::string &text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Left: 0.5 at frame 100; right: -0.25 at frame 300; 5000 frames, interleaved.
std::vector<float> StereoKernel() {
    // The two taps differ in place, size and sign, so swapped or mixed channels cannot go
    // unnoticed.
    std::vector<float> k(2 * 5000, 0.0f);
    k[2 * 100] = 0.5f;
    k[2 * 300 + 1] = -0.25f;
    return k;
}

}  // namespace

TEST(SharedObjectKernels, StreamedKernelWithRightAndWrongCrc) {
    const std::vector<float> kernel = StereoKernel();
    const uint32_t crc = crc32::OfFloats(kernel.data(), kernel.size());
    for (const KernelIds &ids : kSets) {
        SCOPED_TRACE(ids.set);
        Rig rig(ids.enable == 0x10002 ? 1 : 2, ids);
        EXPECT_EQ(rig.KernelId(), 0);
        {
            fxtest::StderrCapture capture;
            rig.Stream(ids, 7, 2, kernel, crc, 4242);
            const std::vector<std::string> lines = fxtest::LogLines(capture.Finish());
            EXPECT_TRUE(Has(lines, "Convolver: [CommitKernelBuffer] Committing kernel buffer to convolver."));
            // 5000 frames need two segments of 4096, each transformed at twice that length.
            EXPECT_TRUE(Has(lines, "Convolver: New kernel with fft length = [8192], segments = [2]"));
            EXPECT_TRUE(Has(lines, "Convolver: [CommitKernelBuffer] Release kernel buffer."));
        }
        EXPECT_EQ(rig.KernelId(), 4242);
        // The kernel plays: each channel delayed by its tap and the limiter's 255 frames.
        std::vector<int16_t> out = rig.Impulse(2);
        EXPECT_EQ(PeakFrame(out, 0), 100u + 255u);
        // 10000 * 0.5 = 5000 at frame 355, and 10000 * -0.25 = -2500 at frame 555 on the other
        // channel. The margin of 20 takes up rounding on the way through.
        EXPECT_NEAR(out[2 * (100 + 255)], 5000, 20);
        EXPECT_EQ(PeakFrame(out, 1), 300u + 255u);
        EXPECT_NEAR(out[2 * (300 + 255) + 1], -2500, 20);

        {
            SCOPED_TRACE("the same kernel again");
            fxtest::StderrCapture capture;
            // Only the transfer number and the kernel ID differ. The data is recognised as the
            // kernel in use, so the new ID 99 is dropped along with it and 4242 stays.
            rig.Stream(ids, 8, 2, kernel, crc, 99);
            const std::vector<std::string> lines = fxtest::LogLines(capture.Finish());
            EXPECT_TRUE(Has(lines, "Convolver: [CommitKernelBuffer] Kernel no change"));
            EXPECT_EQ(rig.KernelId(), 4242);
        }
        {
            SCOPED_TRACE("another kernel with a wrong CRC");
            std::vector<float> other = kernel;
            // If this kernel were taken in spite of its checksum, frame 355 would no longer read
            // about 5000.
            other[2 * 100] = 0.9f;
            const uint32_t otherCrc = crc32::OfFloats(other.data(), other.size());
            fxtest::StderrCapture capture;
            rig.Stream(ids, 9, 2, other, otherCrc + 1, 55);
            const std::vector<std::string> lines = fxtest::LogLines(capture.Finish());
            EXPECT_TRUE(Has(lines, "Convolver: [CommitKernelBuffer] Kernel buffer CRC32 not match [" +
                                       std::to_string(otherCrc) + ", " + std::to_string(otherCrc + 1) + "]"));
            EXPECT_EQ(rig.KernelId(), 4242);
            out = rig.Impulse(2);  // the old kernel keeps playing
            EXPECT_NEAR(out[2 * (100 + 255)], 5000, 20);
        }
        {
            SCOPED_TRACE("dropped with prepare's empty flag");
            // No chunks and no commit follow: prepare alone removes the kernel and its ID.
            EXPECT_EQ(rig.fx.SetParam(ids.prepare, {0, 0, 1}), 0);
            EXPECT_EQ(rig.KernelId(), 0);
        }
    }
}

TEST(SharedObjectKernels, KernelFileByName) {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char dir[] = "/tmp/dqx_so_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/mono.wav";
    std::vector<float> k(64, 0.0f);
    k[20] = 0.5f;
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_writef_float(f, k.data(), 64);
    // Closing completes the file, which must happen before the library reads it.
    sf_close(f);

    for (const KernelIds &ids : kSets) {
        SCOPED_TRACE(ids.set);
        Rig rig(1, ids);
        fxtest::StderrCapture capture;
        EXPECT_EQ(rig.fx.SetRecord(fxtest::NameRecord(ids.name, path)), 0);
        EXPECT_EQ(rig.fx.SetRecord(fxtest::NameRecord(ids.name, path)), 0);  // no change, no line
        const std::vector<std::string> lines = fxtest::LogLines(capture.Finish());
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Convolver: [SetKernel(File)] Setting new kernel, path = " + path), 1);
        EXPECT_TRUE(Has(lines, "Convolver: New kernel with fft length = [8192], segments = [1]"));
        // A kernel loaded by name carries no ID, so the answer stays 0.
        EXPECT_EQ(rig.KernelId(), 0);
        const std::vector<int16_t> out = rig.Impulse(2);
        // The mono file serves both channels: its tap at 20 shows up in each at 20 + 255 = 275.
        EXPECT_EQ(PeakFrame(out, 0), 20u + 255u);
        EXPECT_EQ(PeakFrame(out, 1), 20u + 255u);
        EXPECT_NEAR(out[2 * (20 + 255)], 5000, 20);
    }
    // rmdir removes only empty directories, so the file goes first.
    unlink(path.c_str());
    rmdir(dir);
}

// Headphone surround at every level through the library: audible after its
// block, and switched by its own IDs.
TEST(SharedObjectSurround, EveryLevelPlays) {
    fxtest::Instance fx;
    ASSERT_EQ(fx.Configure(48000, 2), 0);
    ASSERT_EQ(fx.Simple(EFFECT_CMD_ENABLE), 0);
    ASSERT_EQ(fx.SetParam(0x10001, {1}), 0);
    ASSERT_EQ(fx.SetParam(0x10008, {1}), 0);
    const std::vector<float> noise = convtest::Noise(2 * 4096, 3);
    for (int level : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(level);
        ASSERT_EQ(fx.SetParam(0x10009, {level}), 0);
        std::vector<int16_t> in(2 * 4096), out;
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(noise[i] * 8000.0f);
        // The same block is sent twice and only the second result is measured; the first begins
        // with the limiter's delay of 255 frames and would come out partly silent.
        for (int b = 0; b < 2; ++b) {
            std::vector<int16_t> s = in;
            ASSERT_EQ(fx.ProcessInPlace(s.data(), 4096), 0);
            out.insert(out.end(), s.begin(), s.end());
        }
        double inEnergy = 0, outEnergy = 0;
        bool changed = false;
        for (size_t i = 0; i < in.size(); ++i) {
            inEnergy += static_cast<double>(in[i]) * in[i];
            outEnergy += static_cast<double>(out[in.size() + i]) * out[in.size() + i];
            changed = changed || out[in.size() + i] != (i >= 510 ? in[i - 510] : 0);
        }
        EXPECT_TRUE(changed);
        // White noise, not pink: only a loose check that the level is kept.
        EXPECT_NEAR(10.0 * std::log10(outEnergy / inEnergy), 0.0, 4.0);
    }
}
