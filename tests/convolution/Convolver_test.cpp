/*
 * Drives a Convolver through its three kernel sources (a sound file, float arrays, a transfer in
 * chunks) and through Process, and checks the audio against a direct double-precision convolution
 * or a second convolver. Log lines are compared word for word, so changing a message in the module
 * breaks tests here. The usual order is to construct, start a LogCapture, load a kernel, enable,
 * then feed; a capture started after the construction leaves out the constructor's lines. Several
 * tests also read the module's fields directly to see what a refused or failed load left behind.
 */
#include "convolution/Convolver.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ConvTestUtil.h"
#include "convolution/Crc32.h"
#include "convolution/DenormalGuard.h"
#include "platform/Alloc.h"


using convtest::Direct;
using convtest::LogCapture;
using convtest::MaxError;
using convtest::Noise;

namespace {

// Both channels must have the same length, because r is indexed up to l.size(). {1, 2} and {3, 4}
// give {1, 3, 2, 4}.
std::vector<float> Interleave(const std::vector<float> &l, const std::vector<float> &r) {
    std::vector<float> out(2 * l.size());
    for (size_t i = 0; i < l.size(); ++i) {
        out[2 * i] = l[i];
        out[2 * i + 1] = r[i];
    }
    return out;
}

// Picks channel c, counted from 0, out of interleaved frames. The division drops an incomplete
// last frame, and an empty input gives an empty lane.
std::vector<float> Lane(const std::vector<float> &frames, int channels, int c) {
    std::vector<float> out(frames.size() / channels);
    for (size_t i = 0; i < out.size(); ++i) out[i] = frames[i * channels + c];
    return out;
}

// Streams a kernel the way the controlling application does.
void StreamKernel(Convolver &conv, unsigned id, unsigned channels, const std::vector<float> &data, unsigned kernelID,
                  size_t chunk = 2046) {
    // Prepare comes first because it opens the transfer under this ID; chunks and a commit that
    // carry another ID are not accepted. The ID only ties the calls together, while kernelID is
    // what GetKernelID reports after a successful commit.
    conv.PrepareKernelBuffer(id, channels, 0);
    for (size_t at = 0; at < data.size(); at += chunk) {
        // The last chunk is cut to what remains: 96000 floats in chunks of 2046 make 46 full ones
        // and one of 1884. The part is gone after each pass, so the convolver has to copy the
        // floats and cannot keep the pointer.
        std::vector<float> part(data.begin() + at, data.begin() + std::min(data.size(), at + chunk));
        conv.SetKernelBuffer(id, part.data(), static_cast<unsigned>(part.size()));
    }
    // The CRC covers the whole kernel, not single chunks, so a lost, doubled or reordered chunk
    // shows up at the commit.
    conv.CommitKernelBuffer(id, crc32::OfFloats(data.data(), data.size()), kernelID);
}

// Runs frames through the convolver in host blocks; returns the frames delivered
// in order and the count of every call.
struct Delivery {
    // Interleaved samples, without gaps for the calls that returned 0.
    std::vector<float> delivered;
    // Frames, not floats, one entry for each Process call.
    std::vector<unsigned> counts;
};
// Input and output are the same buffer, as in-place processing is part of what is tested. The loop
// takes whole blocks, so frames left over at the end are not fed. After a call just the first n
// frames of the buffer count as output; with n = 0 nothing is added and the samples are still
// inside the convolver.
Delivery Feed(Convolver &conv, const std::vector<float> &frames, unsigned block) {
    Delivery run;
    const unsigned ch = conv.channels;
    for (size_t at = 0; at + static_cast<size_t>(block) * ch <= frames.size(); at += static_cast<size_t>(block) * ch) {
        std::vector<float> buf(frames.begin() + at, frames.begin() + at + static_cast<size_t>(block) * ch);
        const unsigned n = conv.Process(buf.data(), buf.data(), block);
        run.counts.push_back(n);
        run.delivered.insert(run.delivered.end(), buf.begin(), buf.begin() + static_cast<size_t>(n) * ch);
    }
    return run;
}

// A temporary folder that goes away with the test.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/dqx_conv_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() {
        // rmdir removes empty folders only, so the files listed by the writers go first.
        for (const std::string &f : files) unlink(f.c_str());
        rmdir(path.c_str());
    }
    // Float samples are stored without scaling or clipping, which lets the NaN and infinity
    // kernels reach the reader intact. The function returns a value, so ASSERT_NE cannot be used
    // in it; it records a failure with EXPECT_NE and leaves early instead.
    std::string WriteWav(const std::string &name, int channels, const std::vector<float> &interleaved) {
        std::string file = path + "/" + name;
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *f = sf_open(file.c_str(), SFM_WRITE, &info);
        EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
        if (f == nullptr) return file;
        // sf_writef_float counts frames, so the float count is divided by the channels.
        sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
        sf_close(f);
        files.push_back(file);
        return file;
    }
    // A 16-bit FLAC of the frames. With `lengthOpen` it is written through a
    // stream that cannot seek back, so its header leaves the length open and
    // libsndfile reports SF_COUNT_MAX frames when reading it.
    std::string WriteFlac(const std::string &name, int channels, const std::vector<float> &interleaved,
                          bool lengthOpen) {
        std::string file = path + "/" + name;
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = channels;
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / channels);
        if (!lengthOpen) {
            SNDFILE *f = sf_open(file.c_str(), SFM_WRITE, &info);
            EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
            if (f == nullptr) return file;
            sf_writef_float(f, interleaved.data(), frames);
            sf_close(f);
        } else {
            FILE *out = fopen(file.c_str(), "wb");
            EXPECT_NE(out, nullptr);
            if (out == nullptr) return file;
            SF_VIRTUAL_IO io{};
            // The lambdas capture nothing and therefore convert to the plain function pointers of
            // SF_VIRTUAL_IO; the FILE reaches them as the last argument. Length and seek answer
            // -1, while tell gives the real position.
            io.get_filelen = [](void *) -> sf_count_t { return -1; };
            io.seek = [](sf_count_t, int, void *) -> sf_count_t { return -1; };
            io.read = [](void *, sf_count_t, void *) -> sf_count_t { return 0; };
            // libsndfile expects the number of bytes written, and fwrite with an item size of 1
            // returns just that.
            io.write = [](const void *p, sf_count_t n, void *f) -> sf_count_t {
                return static_cast<sf_count_t>(fwrite(p, 1, static_cast<size_t>(n), static_cast<FILE *>(f)));
            };
            io.tell = [](void *f) -> sf_count_t { return ftell(static_cast<FILE *>(f)); };
            SNDFILE *f = sf_open_virtual(&io, SFM_WRITE, &info, out);
            EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
            if (f != nullptr) {
                sf_writef_float(f, interleaved.data(), frames);
                // sf_close makes the encoder write its remaining data through io.write, so it has
                // to run before fclose.
                sf_close(f);
            }
            fclose(out);
        }
        files.push_back(file);
        // The fixture is what it claims to be.
        SF_INFO check{};
        SNDFILE *f = sf_open(file.c_str(), SFM_READ, &check);
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            // Works in both directions: an open file must report SF_COUNT_MAX, and a file of known
            // length must not. Without this check a change in libsndfile could turn the
            // open-length tests into copies of the ordinary ones.
            EXPECT_EQ(check.frames == SF_COUNT_MAX, lengthOpen);
            sf_close(f);
        }
        return file;
    }
    // Has no trailing slash; the writers add it.
    std::string path;
    // Full paths of the files written, for the destructor.
    std::vector<std::string> files;
};

// A new Convolver is disabled and passes audio through, so a test that wants convolved output must
// call this. Switching on also resets the instance. The result is the address of the argument, so
// there is nothing to free.
Convolver *Enabled(Convolver &conv) {
    conv.SetEnable(true);
    return &conv;
}

}  // namespace

TEST(Convolver, ConstructionAndDestructionLog) {
    // The capture lives outside the inner block, so it is still listening when the convolver's
    // destructor writes its line.
    LogCapture log;
    {
        Convolver conv;
        EXPECT_FALSE(conv.GetEnabled());
        EXPECT_EQ(conv.samplingRate, 44100u);
        EXPECT_EQ(conv.channels, 2u);
        EXPECT_EQ(conv.GetKernelID(), 0u);
        EXPECT_EQ(conv.kernelPath[0], '\0');
        EXPECT_FALSE(conv.crossChannelActive);
        ASSERT_NE(conv.inputFifo, nullptr);
        EXPECT_EQ(conv.inputFifo->GetBufferSize(), 4096u);
    }
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Convolver: Constructing new convolver instance, NEON enabled.",
                                                     "Convolver: Partitioned segment size = 4096.",
                                                     "Convolver: Destructing convolver instance."}));
}

TEST(Convolver, SettersLogAndEnableResets) {
    Convolver conv;
    LogCapture log;
    conv.SetSamplingRate(44100);  // unchanged: silent
    conv.SetSamplingRate(48000);
    // Two channels are the default, so this call is silent like the unchanged rate above. Going to
    // one channel does log, and it builds both buffers anew for that count.
    conv.SetChannels(2);
    conv.SetChannels(1);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Convolver: New sampling rate = 48000", "Convolver: New channels = 1",
                                                     "Convolver: New input buffer is OK.",
                                                     "Convolver: New output buffer is OK."}));
    EXPECT_EQ(conv.inputFifo->channelCount, 1u);
    log.Clear();
    EXPECT_TRUE(conv.SetEnable(true));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Convolver: Resetting instance."});
    // The return value tells whether the state changed, not whether the convolver is now on.
    EXPECT_FALSE(conv.SetEnable(true));  // already on: no reset either
    EXPECT_TRUE(conv.SetEnable(false));
    EXPECT_FALSE(conv.SetEnable(false));
    EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(Convolver, WithoutKernelAudioPassesUnchanged) {
    Convolver conv;
    conv.SetEnable(true);
    // The declarators are initialised from left to right, so before copies the noise already in
    // buf.
    std::vector<float> buf = Noise(2 * 1000, 3), before = buf;
    EXPECT_EQ(conv.Process(buf.data(), buf.data(), 1000), 1000u);
    EXPECT_EQ(buf, before);
    EXPECT_EQ(conv.inputFifo->GetBufferOffset(), 0u);  // FIFOs untouched
}

// The counterpart of the test above: here a kernel is loaded but the convolver was not switched
// on. Both conditions are needed before Process starts to buffer and delay audio.
TEST(Convolver, DisabledPassesUnchangedWithKernel) {
    Convolver conv;
    const std::vector<float> h = Noise(100, 4);
    conv.SetKernel(const_cast<float *>(h.data()), 100);
    std::vector<float> buf = Noise(2 * 512, 5), before = buf;
    EXPECT_EQ(conv.Process(buf.data(), buf.data(), 512), 512u);
    EXPECT_EQ(buf, before);
}

// Delivered frames per host block size: either all of a call's frames or none,
// always the convolved stream in order, delayed by 4096 - n when n divides 4096.
TEST(Convolver, BlockDelaysPerHostBlockSize) {
    // silentCalls is the number of calls that return 0. Blocks of 256 need 16 calls to fill a
    // segment of 4096, so 15 are silent and the 16th delivers. With 3000, call 1 has too little
    // input; call 2 completes a segment and delivers 3000, leaving 1096; call 3 completes another.
    // After call 4 12000 frames are in, 8192 are convolved and 6000 are delivered, so the 2192
    // left cannot fill a block and it is silent too. From then on the surplus lasts, which makes 2
    // in 12 calls.
    const struct {
        unsigned channels, block, blocks, silentCalls;
    } cases[] = {
        {2, 256, 64, 15}, {2, 1024, 16, 3}, {2, 2048, 8, 1}, {2, 4096, 4, 0},
        {2, 8192, 2, 0},  {2, 3000, 12, 2}, {1, 1024, 16, 3}, {1, 4096, 3, 0},
    };
    // The two kernels differ, so swapped channels would fail the comparison.
    const std::vector<float> hl = Noise(300, 6), hr = Noise(300, 7);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, blocks of " << c.block);
        Convolver conv;
        conv.SetChannels(c.channels);
        if (c.channels == 2)
            conv.SetKernelStereo(const_cast<float *>(hl.data()), const_cast<float *>(hr.data()), 300);
        else
            conv.SetKernel(const_cast<float *>(hl.data()), 300);
        Enabled(conv);
        const std::vector<float> frames = Noise(static_cast<size_t>(c.block) * c.blocks * c.channels, 8);
        const Delivery run = Feed(conv, frames, c.block);
        for (unsigned i = 0; i < run.counts.size(); ++i) {
            ASSERT_TRUE(run.counts[i] == 0 || run.counts[i] == c.block) << i;
            // When the block divides 4096 or is a multiple of it, the silent calls all come at the
            // start, and their positions can be checked. For 3000 they are calls 1 and 4, so just
            // their count is checked below.
            if (4096 % c.block == 0 || c.block % 4096 == 0) {
                ASSERT_EQ(run.counts[i], i < c.silentCalls ? 0u : c.block) << i;
            }
        }
        EXPECT_EQ(std::count(run.counts.begin(), run.counts.end(), 0u), c.silentCalls);
        // MaxError compares over the common length and returns 0 for an empty vector, so without
        // this line a convolver that delivers nothing would pass.
        ASSERT_FALSE(run.delivered.empty());
        for (unsigned ch = 0; ch < c.channels; ++ch) {
            // The reference is computed for the full input, while the last frames may still be
            // waiting in the convolver. The delivered stream therefore has to match the start of
            // the reference, and a dropped or repeated block would shift everything after it.
            const std::vector<double> want = Direct(Lane(frames, c.channels, ch), ch == 0 ? hl : hr);
            EXPECT_LT(MaxError(Lane(run.delivered, c.channels, ch), want), 1e-4) << ch;
        }
    }
}

TEST(Convolver, CrossChannelMix) {
    // The amount is clamped to the range 0 to 1 before it is stored: 2.0 becomes 1.0 and -1.0
    // becomes 0.0. Mixing is a separate decision: 0.0001 is stored as given but does not switch it
    // on, so the threshold itself still counts as off.
    const struct {
        float amount;
        float stored;
        bool active;
    } cases[] = {{0.5f, 0.5f, true}, {0.00005f, 0.00005f, false}, {2.0f, 1.0f, true}, {-1.0f, 0.0f, false}, {0.0001f, 0.0001f, false}};
    // A unit impulse leaves the audio as it is, so whatever appears on the right comes from the
    // mix. Sixteen samples is the shortest kernel the convolver accepts.
    std::vector<float> identity(16, 0.0f);
    identity[0] = 1.0f;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.amount);
        Convolver conv;
        conv.SetKernel(identity.data(), 16);
        Enabled(conv);
        conv.SetCrossChannel(c.amount);
        EXPECT_EQ(conv.crossChannelAmount, c.stored);
        EXPECT_EQ(conv.crossChannelActive, c.active);
        std::vector<float> buf(2 * 4096);
        for (size_t i = 0; i < 4096; ++i) buf[2 * i] = 1.0f;  // L = 1, R = 0
        ASSERT_EQ(conv.Process(buf.data(), buf.data(), 4096), 4096u);
        // With L = 1 and R = 0 the right output equals the stored amount, for example 0.5 for 0.5
        // and 1.0 for 2.0. The left one stays at 1 because the silent right channel adds nothing
        // to it.
        const float wantRight = c.active ? c.stored : 0.0f;
        for (size_t i = 0; i < 4096; i += 511) {
            EXPECT_NEAR(buf[2 * i], 1.0f, 1e-6f) << i;
            EXPECT_NEAR(buf[2 * i + 1], wantRight, 1e-6f) << i;
        }
    }
}

TEST(Convolver, FileKernels) {
    TempDir dir;
    // 16 and 15 frames lie on the two sides of the minimum length.
    const std::vector<float> mono16 = Noise(16, 9), mono15 = Noise(15, 10);
    const std::vector<float> left = Noise(5000, 11), right = Noise(5000, 12);
    const std::string fMono16 = dir.WriteWav("mono16.wav", 1, mono16);
    const std::string fMono15 = dir.WriteWav("mono15.wav", 1, mono15);
    const std::string fStereo = dir.WriteWav("stereo.wav", 2, Interleave(left, right));
    const std::string fThree = dir.WriteWav("three.wav", 3, Noise(3 * 100, 13));
    const std::string fMissing = dir.path + "/missing.wav";
    std::vector<float> withNaN = Noise(2 * 300, 40), withInf = withNaN;
    // Index 247 is the right sample of frame 123, so a check that looks at the first channel alone
    // would miss it. withInf was copied before this line and holds no NaN; it is written as one
    // channel, which puts its infinity at frame 17.
    withNaN[2 * 123 + 1] = std::nanf("");
    withInf[17] = -INFINITY;
    const std::string fNaN = dir.WriteWav("nan.wav", 2, withNaN);
    const std::string fInf = dir.WriteWav("inf.wav", 1, withInf);
    const std::string fOpen15 = dir.WriteFlac("open15.flac", 2, Noise(2 * 15, 41), true);
    // Silence compresses to almost nothing: files one frame past the bound
    // stay small.
    std::vector<float> overBound(static_cast<size_t>(Convolver::kMaxKernelFrames) + 1, 0.0f);
    overBound[0] = 0.5f;
    const std::string fOpenLong = dir.WriteFlac("open_long.flac", 1, overBound, true);
    const std::string fKnownLong = dir.WriteFlac("known_long.flac", 1, overBound, false);
    overBound = {};
    const std::vector<float> frames = Noise(2 * 4096 * 2, 14);

    {
        SCOPED_TRACE("16 frames, one channel, on a stereo stream");
        Convolver conv;
        LogCapture log;
        conv.SetKernel(fMono16.c_str());
        EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Convolver: [SetKernel(File)] Setting new kernel, path = " + fMono16,
                                                         "Convolver: New kernel with fft length = [8192], segments = [1]",
                                                         "Convolver: Resetting instance."}));
        EXPECT_STREQ(conv.kernelPath, fMono16.c_str());
        Enabled(conv);
        const Delivery run = Feed(conv, frames, 4096);
        // A file with one channel is applied to both channels of the stream.
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_LT(MaxError(Lane(run.delivered, 2, ch), Direct(Lane(frames, 2, ch), mono16)), 1e-5);

        // SetKernel compares the new path with kernelPath and returns early when it is the same
        // and a kernel is loaded.
        log.Clear();
        conv.SetKernel(fMono16.c_str());  // same path: no change, nothing written
        EXPECT_TRUE(log.Lines().empty());
        EXPECT_TRUE(conv.leftEngine.InstanceUsable());
    }
    {
        SCOPED_TRACE("two channels: left from the first, right from the second");
        Convolver conv;
        conv.SetKernel(fStereo.c_str());
        ASSERT_TRUE(conv.leftEngine.InstanceUsable());
        // 5000 frames need two segments of 4096. The 8192 frames fed below are longer than the
        // kernel, so its second segment takes part in the output as well.
        EXPECT_EQ(conv.leftEngine.GetSegmentCount(), 2);
        Enabled(conv);
        const Delivery run = Feed(conv, frames, 4096);
        EXPECT_LT(MaxError(Lane(run.delivered, 2, 0), Direct(Lane(frames, 2, 0), left)), 1e-4);
        EXPECT_LT(MaxError(Lane(run.delivered, 2, 1), Direct(Lane(frames, 2, 1), right)), 1e-4);
    }
    const struct {
        const char *name;
        std::string path;
        std::string message;
    } refused[] = {
        {"15 frames", fMono15, "Convolver: Kernel too short."},
        {"three channels", fThree, "Convolver: [SetKernel(File)] Kernel channels = 3, unsupported."},
        {"missing file", fMissing, "Convolver: [SetKernel(File)] Open kernel file failed."},
        {"not a sound file", dir.path, "Convolver: [SetKernel(File)] Open kernel file failed."},
        {"a NaN sample", fNaN, "Convolver: [SetKernel(File)] Kernel has non-finite samples, refused."},
        {"an infinite sample", fInf, "Convolver: [SetKernel(File)] Kernel has non-finite samples, refused."},
        {"length left open, 15 frames", fOpen15, "Convolver: Kernel too short."},
        {"length left open, past the bound", fOpenLong, "Convolver: Kernel too long, more than 16777216 frames."},
        {"known length past the bound", fKnownLong, "Convolver: Kernel too long, more than 16777216 frames."},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        Convolver conv;
        // A working kernel is loaded first, so that the refusal has something to unload. Files
        // differ from arrays here: a refused file leaves the convolver without a kernel, while a
        // refused non-finite array leaves the old one playing.
        conv.SetKernel(fMono16.c_str());
        LogCapture log;
        conv.SetKernel(r.path.c_str());
        // The engines are already unloaded when the file is refused; no reset follows.
        EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Convolver: [SetKernel(File)] Setting new kernel, path = " + r.path,
                                                         r.message}));
        EXPECT_FALSE(conv.leftEngine.InstanceUsable());
        EXPECT_FALSE(conv.rightEngine.InstanceUsable());
        EXPECT_STREQ(conv.kernelPath, fMono16.c_str());  // the old path stays
        Enabled(conv);
        // One hundred frames are far less than a segment, yet they come back at once, because
        // without a kernel nothing is buffered.
        std::vector<float> buf = Noise(2 * 100, 15), before = buf;
        EXPECT_EQ(conv.Process(buf.data(), buf.data(), 100), 100u);
        EXPECT_EQ(buf, before);
        // Naming the old file again loads it again: nothing of it is playing.
        conv.SetKernel(fMono16.c_str());
        // kernelPath still equals this path, so comparing paths alone would skip the load; whether
        // the engines are loaded has to count too.
        EXPECT_TRUE(conv.leftEngine.InstanceUsable());
    }
}

// A file whose header leaves the length open is read to its end and gives the
// same kernel as the same frames with the length stated, across the sizes
// where the read buffer grows.
TEST(Convolver, FileOfOpenLengthIsReadToItsEnd) {
    TempDir dir;
    const std::vector<float> frames = Noise(2 * 4096 * 2, 42);
    for (size_t length : {16, 5000, 65536, 65537, 200000}) {
        SCOPED_TRACE(length);
        const std::vector<float> kernel = Noise(2 * length, 43);
        const std::string name = std::to_string(length);
        const std::string open = dir.WriteFlac(name + "_open.flac", 2, kernel, true);
        const std::string known = dir.WriteFlac(name + "_known.flac", 2, kernel, false);
        Convolver fromOpen, fromKnown;
        LogCapture log;
        fromOpen.SetKernel(open.c_str());
        // The segment count is the length divided by 4096, rounded up: 65536 frames give 16, 65537
        // give 17 and 200000 give 49. The check comes before the second convolver loads, since the
        // capture collects the lines of both and that one would log the same text.
        EXPECT_TRUE(log.Contains("Convolver: New kernel with fft length = [8192], segments = [" +
                                 std::to_string((length + 4095) / 4096) + "]"));
        EXPECT_STREQ(fromOpen.kernelPath, open.c_str());
        fromKnown.SetKernel(known.c_str());
        ASSERT_TRUE(fromKnown.leftEngine.InstanceUsable());
        Enabled(fromOpen);
        Enabled(fromKnown);
        const Delivery a = Feed(fromOpen, frames, 4096), b = Feed(fromKnown, frames, 4096);
        // Exact equality is possible because both files hold the same samples rounded to 16 bits.
        // A comparison with the original noise would need a tolerance for that rounding.
        EXPECT_EQ(a.delivered, b.delivered);
        // Blocks of 4096 have no silent calls, so the full input comes back. This also rules out
        // that two empty streams compared equal above.
        EXPECT_EQ(a.delivered.size(), frames.size());
    }
}

TEST(Convolver, EmptyAndOverlongPaths) {
    TempDir dir;
    const std::string file = dir.WriteWav("k.wav", 1, Noise(64, 16));
    Convolver conv;
    conv.SetKernel(file.c_str());
    ASSERT_TRUE(conv.leftEngine.InstanceUsable());

    LogCapture log;
    const std::string longPath = "/" + std::string(255, 'a');  // 256 characters
    // The length is checked before anything is unloaded, so the current kernel and its path
    // survive, unlike with a file that cannot be opened.
    conv.SetKernel(longPath.c_str());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Convolver: [SetKernel(File)] Kernel path longer than 255 characters, refused."});
    EXPECT_TRUE(conv.leftEngine.InstanceUsable());
    EXPECT_STREQ(conv.kernelPath, file.c_str());

    log.Clear();
    // A null path is ignored, whereas the empty path below is a request to unload the kernel.
    conv.SetKernel(static_cast<const char *>(nullptr));
    EXPECT_TRUE(log.Lines().empty());

    conv.SetKernel("");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Convolver: [SetKernel(File)] Setting new kernel, path = "});
    EXPECT_FALSE(conv.leftEngine.InstanceUsable());
    // Counts zeros over the whole array, so the old path must be wiped completely and not just cut
    // off at its first character.
    EXPECT_EQ(std::count(conv.kernelPath, conv.kernelPath + Convolver::kPathSize, '\0'), 256);
    log.Clear();
    conv.SetKernel("");  // already empty: nothing to do
    EXPECT_TRUE(log.Lines().empty());

    // 255 characters fit; the file does not exist, so only the open fails.
    const std::string fits = "/" + std::string(254, 'b');
    conv.SetKernel(fits.c_str());
    EXPECT_TRUE(log.Contains("Convolver: [SetKernel(File)] Open kernel file failed."));
}

TEST(Convolver, ArraySources) {
    Convolver conv;
    LogCapture log;
    std::vector<float> h = Noise(15, 17);
    // Arrays that are too short are ignored without a message, while a file that is too short is
    // logged and unloads the kernel.
    conv.SetKernel(h.data(), 15);  // below 16: nothing happens
    conv.SetKernelStereo(h.data(), h.data(), 15);
    EXPECT_TRUE(log.Lines().empty());

    h = Noise(4097, 18);
    conv.SetKernel(h.data(), 4097);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Convolver: [SetKernel()] Setting new kernel, length = 4097",
                                                     "Convolver: New kernel with fft length = [8192], segments = [2]",
                                                     "Convolver: Resetting instance."}));
    log.Clear();
    // The left array is valid, but the missing right one makes the load fail as a whole and leaves
    // the left engine unusable too. The instance is reset even after such a failure.
    conv.SetKernelStereo(h.data(), nullptr, 4097);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Convolver: [SetKernelStereo()] Setting new kernel, length = 4097",
                                                     "Convolver: [SetKernelStereo()] Kernel load failed.",
                                                     "Convolver: Resetting instance."}));
    EXPECT_FALSE(conv.leftEngine.InstanceUsable());
    log.Clear();
    conv.SetKernel(static_cast<float *>(nullptr), 100);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Convolver: [SetKernel()] Setting new kernel, length = 100",
                                                     "Convolver: [SetKernel()] Kernel load failed.",
                                                     "Convolver: Resetting instance."}));
}

TEST(Convolver, ArraySourcesRefuseNonFiniteKernels) {
    // The good kernel has two segments and the refused ones, at 100 samples, would have one, so
    // the segment count at the end shows which kernel is loaded.
    std::vector<float> good = Noise(5000, 44), bad = Noise(100, 45);
    // The bad value is the last sample, so the check has to read the array to its end. The calls
    // below put it in a mono kernel, then in the right channel, then in the left.
    bad[99] = INFINITY;
    Convolver conv;
    conv.SetKernel(good.data(), 5000);
    ASSERT_EQ(conv.leftEngine.GetSegmentCount(), 2);
    LogCapture log;
    conv.SetKernel(bad.data(), 100);
    conv.SetKernelStereo(good.data(), bad.data(), 100);
    bad[99] = std::nanf("");
    conv.SetKernelStereo(bad.data(), good.data(), 100);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "Convolver: [SetKernel()] Setting new kernel, length = 100",
                               "Convolver: [SetKernel()] Kernel has non-finite samples, refused.",
                               "Convolver: [SetKernelStereo()] Setting new kernel, length = 100",
                               "Convolver: [SetKernelStereo()] Kernel has non-finite samples, refused.",
                               "Convolver: [SetKernelStereo()] Setting new kernel, length = 100",
                               "Convolver: [SetKernelStereo()] Kernel has non-finite samples, refused."}));
    EXPECT_TRUE(conv.leftEngine.InstanceUsable());
    EXPECT_EQ(conv.leftEngine.GetSegmentCount(), 2);  // the old kernel plays on
}

TEST(Convolver, ArrayKernelReplacesFileName) {
    TempDir dir;
    const std::string file = dir.WriteWav("k.wav", 1, Noise(64, 19));
    Convolver conv;
    conv.SetKernel(file.c_str());
    std::vector<float> h = Noise(64, 20);
    conv.SetKernel(h.data(), 64);
    // The array plays now, so naming the file again must load the file.
    EXPECT_EQ(conv.kernelPath[0], '\0');
    LogCapture log;
    conv.SetKernel(file.c_str());
    EXPECT_TRUE(log.Contains("Convolver: New kernel with fft length = [8192], segments = [1]"));
}

TEST(Convolver, StreamedStereoKernel) {
    const std::vector<float> left = Noise(48000, 21), right = Noise(48000, 22);
    const std::vector<float> kernel = Interleave(left, right);
    const uint32_t crc = crc32::OfFloats(kernel.data(), kernel.size());
    Convolver conv, reference;
    reference.SetKernelStereo(const_cast<float *>(left.data()), const_cast<float *>(right.data()), 48000);
    {
        LogCapture log;
        StreamKernel(conv, 77, 2, kernel, 0xC0FFEE);
        const std::vector<std::string> lines = log.Lines();
        // The five lines of the commit come last, after two lines for each chunk.
        const std::vector<std::string> tail(lines.end() - 5, lines.end());
        EXPECT_EQ(tail, (std::vector<std::string>{
                            "Convolver: [CommitKernelBuffer] ID = 77, CRC = " + std::to_string(crc),
                            "Convolver: [CommitKernelBuffer] Committing kernel buffer to convolver.",
                            "Convolver: New kernel with fft length = [8192], segments = [12]",
                            "Convolver: [CommitKernelBuffer] Release kernel buffer.", "Convolver: Resetting instance."}));
        EXPECT_EQ(lines.front(), "Convolver: [PrepareKernelBuffer] ID = 77, Channels = 2");
        EXPECT_EQ(lines[1], "Convolver: [SetKernelBuffer] ID = 77, Length = 2046");
        EXPECT_EQ(lines[2], "Convolver: [SetKernelBuffer] Current kernel buffer size = 2046");
        // One line for the prepare, 2 * 47 for the chunks and the five of the commit: 1 + 94 + 5 =
        // 100.
        EXPECT_EQ(lines.size(), 2 + 2 * 47 + 4u);  // 96000 floats in 47 chunks
    }
    EXPECT_EQ(conv.GetKernelID(), 0xC0FFEEu);
    EXPECT_EQ(conv.committedCrc, crc);
    EXPECT_EQ(conv.stagingBuffer, nullptr);
    EXPECT_EQ(conv.stagingID, 0u);
    EXPECT_EQ(conv.stagingChannels, 0);
    Enabled(conv);
    Enabled(reference);
    const std::vector<float> frames = Noise(2 * 4096 * 3, 23);
    // Both convolvers got the same floats by different routes, so the output has to be identical
    // and not merely close.
    EXPECT_EQ(Feed(conv, frames, 4096).delivered, Feed(reference, frames, 4096).delivered);

    {
        SCOPED_TRACE("the same kernel again");
        LogCapture log;
        // Transfer ID and kernel ID are new, but the content is not. The commit recognises it,
        // skips the load and the reset, and ignores the new kernel ID 5.
        StreamKernel(conv, 78, 2, kernel, 5);
        EXPECT_TRUE(log.Contains("Convolver: [CommitKernelBuffer] Kernel no change"));
        EXPECT_FALSE(log.Contains("Convolver: Resetting instance."));
        EXPECT_EQ(conv.GetKernelID(), 0xC0FFEEu);
        EXPECT_EQ(conv.stagingBuffer, nullptr);
    }
}

TEST(Convolver, StreamedMonoKernelOnBothChannels) {
    const std::vector<float> h = Noise(3000, 24);
    Convolver conv;
    // Three chunks of 1000 floats; with one channel each float is a frame, and the kernel serves
    // both sides.
    StreamKernel(conv, 1, 1, h, 9, 1000);
    EXPECT_EQ(conv.GetKernelID(), 9u);
    EXPECT_EQ(conv.leftEngine.GetSegmentCount(), 1);
    Enabled(conv);
    const std::vector<float> frames = Noise(2 * 4096, 25);
    const Delivery run = Feed(conv, frames, 4096);
    for (int ch = 0; ch < 2; ++ch) EXPECT_LT(MaxError(Lane(run.delivered, 2, ch), Direct(Lane(frames, 2, ch), h)), 1e-4);
}

// Commits that a check refuses: the message, the staging area discarded, the
// loaded kernel, its ID and CRC kept.
TEST(Convolver, RefusedCommitsKeepTheLoadedKernel) {
    const std::vector<float> loaded = Noise(2 * 100, 26), other = Noise(2 * 100, 27);
    const uint32_t otherCrc = crc32::OfFloats(other.data(), other.size());
    struct Case {
        const char *name;
        // The lambdas in the table capture nothing, so they convert to this pointer. Each gets the
        // floats of other and their correct CRC, and decides itself what to spoil.
        void (*transfer)(Convolver &, const std::vector<float> &, uint32_t);
        std::string message;
    };
    const Case cases[] = {
        {"wrong CRC",
         [](Convolver &c, const std::vector<float> &d, uint32_t crc) {
             c.PrepareKernelBuffer(5, 2, 0);
             c.SetKernelBuffer(5, const_cast<float *>(d.data()), static_cast<unsigned>(d.size()));
             // Flipping the lowest bit gives a CRC that is certain to differ. The message names
             // the computed value first and the one passed to the commit second.
             c.CommitKernelBuffer(5, crc ^ 1u, 44);
         },
         "Convolver: [CommitKernelBuffer] Kernel buffer CRC32 not match [" + std::to_string(otherCrc) + ", " +
             std::to_string(otherCrc ^ 1u) + "]"},
        {"only chunks with a foreign ID",
         [](Convolver &c, const std::vector<float> &d, uint32_t crc) {
             c.PrepareKernelBuffer(5, 2, 0);
             // The chunk is dropped because its ID is not the prepared one, so the staging area is
             // still empty at the commit.
             c.SetKernelBuffer(6, const_cast<float *>(d.data()), static_cast<unsigned>(d.size()));
             c.CommitKernelBuffer(5, crc, 44);
         },
         "Convolver: [CommitKernelBuffer] Kernel buffer = null"},
        {"a chunk with a foreign ID among them",
         [](Convolver &c, const std::vector<float> &d, uint32_t crc) {
             c.PrepareKernelBuffer(5, 2, 0);
             c.SetKernelBuffer(5, const_cast<float *>(d.data()), 100);
             c.SetKernelBuffer(6, const_cast<float *>(d.data()) + 100, 100);
             c.CommitKernelBuffer(5, crc, 44);
         },
         "Convolver: [CommitKernelBuffer] Kernel buffer CRC32 not match [" +
             std::to_string(crc32::OfFloats(other.data(), 100)) + ", " + std::to_string(otherCrc) + "]"},
        {"commit with another ID",
         [](Convolver &c, const std::vector<float> &d, uint32_t crc) {
             c.PrepareKernelBuffer(5, 2, 0);
             c.SetKernelBuffer(5, const_cast<float *>(d.data()), static_cast<unsigned>(d.size()));
             // This ID is larger than a signed 32-bit integer can hold, so the message is right
             // only if IDs are printed as unsigned.
             c.CommitKernelBuffer(4000000000u, crc, 44);
         },
         "Convolver: [CommitKernelBuffer] Kernel buffer ID not match [5, 4000000000]"},
        {"commit without prepare",
         [](Convolver &c, const std::vector<float> &, uint32_t crc) { c.CommitKernelBuffer(0, crc, 44); },
         "Convolver: [CommitKernelBuffer] Kernel buffer = null"},
        {"a NaN sample, the CRC right",
         [](Convolver &c, const std::vector<float> &d, uint32_t) {
             std::vector<float> k = d;
             k[57] = std::nanf("");
             // StreamKernel computes the CRC from the changed copy, so the CRC check passes and
             // the refusal must come from the check for finite samples.
             StreamKernel(c, 5, 2, k, 44, 64);
         },
         "Convolver: [CommitKernelBuffer] Kernel has non-finite samples, refused."},
        {"an infinite sample, the CRC right",
         [](Convolver &c, const std::vector<float> &d, uint32_t) {
             std::vector<float> k = d;
             k.back() = INFINITY;
             StreamKernel(c, 5, 1, k, 44);
         },
         "Convolver: [CommitKernelBuffer] Kernel has non-finite samples, refused."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Convolver conv;
        // The loaded kernel has ID 33 and the transfers commit with 44, so the ID shows whether a
        // refused kernel got through.
        StreamKernel(conv, 1, 2, loaded, 33);
        ASSERT_EQ(conv.GetKernelID(), 33u);
        const uint32_t crc = conv.committedCrc;
        LogCapture log;
        c.transfer(conv, other, otherCrc);
        EXPECT_EQ(log.Lines().back(), c.message);
        EXPECT_EQ(conv.GetKernelID(), 33u);
        EXPECT_EQ(conv.committedCrc, crc);
        EXPECT_TRUE(conv.leftEngine.InstanceUsable());
        EXPECT_EQ(conv.stagingBuffer, nullptr);
        // An idle staging area has ID 0. That is why the commit of ID 0 without a prepare is
        // refused for its null buffer and not for its ID.
        EXPECT_EQ(conv.stagingID, 0u);
        EXPECT_EQ(conv.stagingLength, 0);
        EXPECT_EQ(conv.stagingChannels, 0);
        EXPECT_FALSE(log.Contains("Convolver: Resetting instance."));
    }
}

TEST(Convolver, PrepareWithUnsupportedChannelsLeavesTransferRunning) {
    const std::vector<float> h = Noise(100, 28);
    Convolver conv;
    conv.PrepareKernelBuffer(8, 1, 0);
    conv.SetKernelBuffer(8, const_cast<float *>(h.data()), 50);
    LogCapture log;
    // The channel count is checked before the staging area is touched. If it were not, transfer 8
    // would lose its first 50 floats here and the commit below would fail.
    conv.PrepareKernelBuffer(9, 3, 0);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Convolver: [PrepareKernelBuffer] ID = 9, Channels = 3"});
    conv.SetKernelBuffer(8, const_cast<float *>(h.data()) + 50, 50);
    conv.CommitKernelBuffer(8, crc32::OfFloats(h.data(), 100), 12);
    EXPECT_EQ(conv.GetKernelID(), 12u);
    EXPECT_TRUE(conv.leftEngine.InstanceUsable());
}

TEST(Convolver, NewPrepareDropsUnfinishedTransfer) {
    const std::vector<float> h = Noise(100, 29);
    Convolver conv;
    conv.PrepareKernelBuffer(8, 1, 0);
    conv.SetKernelBuffer(8, const_cast<float *>(h.data()), 100);
    // The ID is the same on purpose: the commit then passes the ID check and can fail only because
    // the earlier chunk is gone.
    conv.PrepareKernelBuffer(8, 1, 0);
    EXPECT_EQ(conv.stagingBuffer, nullptr);
    EXPECT_EQ(conv.stagingLength, 0);
    LogCapture log;
    conv.CommitKernelBuffer(8, crc32::OfFloats(h.data(), 100), 12);
    EXPECT_EQ(log.Lines().back(), "Convolver: [CommitKernelBuffer] Kernel buffer = null");
}

TEST(Convolver, PrepareEmptyDropsEverything) {
    TempDir dir;
    const std::string file = dir.WriteWav("k.wav", 1, Noise(64, 30));
    const std::vector<float> h = Noise(100, 31);
    Convolver conv;
    // The stream, the file and the unfinished transfer each set a different part of the state, so
    // the empty prepare has something to clear everywhere.
    StreamKernel(conv, 1, 1, h, 3);
    conv.SetKernel(file.c_str());
    conv.PrepareKernelBuffer(2, 1, 0);
    conv.SetKernelBuffer(2, const_cast<float *>(h.data()), 100);
    LogCapture log;
    // The third argument set to 1 asks for the kernel to be dropped. Unlike most loads, it logs no
    // reset.
    conv.PrepareKernelBuffer(0, 0, 1);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Convolver: [PrepareKernelBuffer] ID = 0, Channels = 0",
                                                     "Convolver: [PrepareKernelBuffer] Empty kernel."}));
    EXPECT_FALSE(conv.leftEngine.InstanceUsable());
    EXPECT_FALSE(conv.rightEngine.InstanceUsable());
    EXPECT_EQ(conv.kernelPath[0], '\0');
    EXPECT_EQ(conv.GetKernelID(), 0u);
    EXPECT_EQ(conv.committedCrc, 0u);
    EXPECT_EQ(conv.stagingBuffer, nullptr);
    EXPECT_EQ(conv.stagingID, 0u);
    // The same streamed kernel as before loads again: nothing is loaded to be unchanged.
    StreamKernel(conv, 1, 1, h, 3);
    EXPECT_EQ(conv.GetKernelID(), 3u);
}

TEST(Convolver, CommitThatFailsToLoadLeavesNoKernel) {
    const std::vector<float> loaded = Noise(100, 32);
    const std::vector<float> oneFrame = {0.5f, -0.5f};  // stereo, one frame: too short for the engines
    Convolver conv;
    StreamKernel(conv, 1, 1, loaded, 3);
    LogCapture log;
    // Two floats as stereo are one frame. CRC and finite check pass, so the failure happens inside
    // the load, when the old kernel is already gone. The commits refused by a check, in contrast,
    // keep the old kernel.
    StreamKernel(conv, 2, 2, oneFrame, 4);
    const std::vector<std::string> lines = log.Lines();
    const std::vector<std::string> tail(lines.end() - 4, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Convolver: [CommitKernelBuffer] Committing kernel buffer to convolver.",
                                              "Convolver: [CommitKernelBuffer] Kernel load failed.",
                                              "Convolver: [CommitKernelBuffer] Release kernel buffer.",
                                              "Convolver: Resetting instance."}));
    EXPECT_FALSE(conv.leftEngine.InstanceUsable());
    EXPECT_EQ(conv.GetKernelID(), 0u);
    EXPECT_EQ(conv.committedCrc, 0u);
}

// A kernel whose CRC-32 is 0 must still load on an empty module (0 is also
// the committed CRC of "nothing streamed").
TEST(Convolver, KernelWithZeroCrcLoads) {
    // Four bytes appended to a kernel fix its CRC; solve for a CRC of 0 over GF(2).
    std::vector<float> h = Noise(64, 33);
    h.push_back(0.0f);
    // Writes the bits of tail into the last float and returns the CRC of the whole kernel. The
    // change stays in h, so the last call decides which kernel is streamed below.
    auto crcWith = [&](uint32_t tail) {
        memcpy(&h.back(), &tail, 4);
        return crc32::OfFloats(h.data(), h.size());
    };
    const uint32_t base = crcWith(0);
    uint32_t rows[32];
    // For a fixed length the CRC is affine in the appended bits, so the effect of each bit can be
    // measured alone and XORed with the others: crcWith(x) equals base ^ the rows of the bits set
    // in x. It is 0 when those rows XOR to base.
    for (int i = 0; i < 32; ++i) rows[i] = crcWith(1u << i) ^ base;
    // Gaussian elimination: find x with XOR of rows[i] for set bits i == base.
    uint32_t basis[32] = {}, combo[32] = {};
    // Throughout the loop v is the XOR of the rows whose bits are set in c. Each basis[bit] that
    // is filled has bit as its highest set bit, and combo[bit] remembers which tail bits produce
    // it.
    for (int i = 0; i < 32; ++i) {
        uint32_t v = rows[i], c = 1u << i;
        for (int bit = 31; bit >= 0 && v; --bit) {
            if (!(v >> bit & 1u)) continue;
            if (!basis[bit]) {
                basis[bit] = v;
                combo[bit] = c;
                v = 0;
                break;
            }
            v ^= basis[bit];
            c ^= combo[bit];
        }
    }
    // Clears target from the top bit down and collects the tail bits used. A two-bit example: rows
    // 3 and 1 give basis[1] = 3 with combo 1, and basis[0] = 1 with combo 2. For target 2, bit 1
    // leaves 2 ^ 3 = 1 and x = 1, then bit 0 leaves 0 and x = 1 ^ 2 = 3, and rows 3 ^ 1 are indeed
    // 2.
    uint32_t target = base, x = 0;
    for (int bit = 31; bit >= 0; --bit)
        if (target >> bit & 1u) {
            ASSERT_NE(basis[bit], 0u);
            target ^= basis[bit];
            x ^= combo[bit];
        }
    // Also leaves the solved tail in h for the transfer below. Its bits are read as a float, and
    // the commit refuses non-finite samples, so another seed or length may need a new choice if
    // the tail comes out as NaN or infinity.
    ASSERT_EQ(crcWith(x), 0u);

    Convolver conv;
    LogCapture log;
    conv.PrepareKernelBuffer(1, 1, 0);
    conv.SetKernelBuffer(1, h.data(), static_cast<unsigned>(h.size()));
    conv.CommitKernelBuffer(1, 0, 7);
    EXPECT_FALSE(log.Contains("Convolver: [CommitKernelBuffer] Kernel no change"));
    EXPECT_TRUE(conv.leftEngine.InstanceUsable());
    EXPECT_EQ(conv.GetKernelID(), 7u);
}

TEST(Convolver, ChunkAllocationFailureIsCaughtAtCommit) {
    const std::vector<float> h = Noise(300, 34);
    Convolver conv;
    conv.PrepareKernelBuffer(3, 1, 0);
    conv.SetKernelBuffer(3, const_cast<float *>(h.data()), 100);
    LogCapture log;
    // The next allocation fails, which is the one that would make room for the second chunk.
    dqx::alloc::FailAfter(1);
    conv.SetKernelBuffer(3, const_cast<float *>(h.data()) + 100, 100);
    dqx::alloc::FailAfter(0);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Convolver: [SetKernelBuffer] ID = 3, Length = 100",
                                                     "Convolver: [SetKernelBuffer] Failed.",
                                                     "Convolver: [SetKernelBuffer] Current kernel buffer size = 100"}));
    EXPECT_EQ(conv.stagingLength, 100);
    // The transfer goes on after the failure, but the floats from 100 to 199 are missing, so no
    // later chunk can make the staged data match the CRC of all 300.
    conv.SetKernelBuffer(3, const_cast<float *>(h.data()) + 200, 100);
    log.Clear();
    conv.CommitKernelBuffer(3, crc32::OfFloats(h.data(), 300), 1);
    // rfind with position 0 tests whether the line starts with this text; the two CRC values after
    // it are left open.
    EXPECT_EQ(log.Lines().back().rfind("Convolver: [CommitKernelBuffer] Kernel buffer CRC32 not match [", 0), 0u);
    EXPECT_FALSE(conv.leftEngine.InstanceUsable());
}

// Every allocation of every kernel source may fail: the module ends without a
// kernel (or with its chunks as they were) and passes audio through; nothing
// leaks (the sanitizer build checks).
TEST(Convolver, KernelSourcesSurviveEveryAllocationFailure) {
    TempDir dir;
    const std::vector<float> l = Noise(5000, 35), r = Noise(5000, 36);
    const std::vector<float> stereo = Interleave(l, r);
    const std::string file = dir.WriteWav("k.wav", 2, stereo);
    const struct {
        const char *name;
        void (*load)(Convolver &, const std::string &, const std::vector<float> &);
    } sources[] = {
        {"file", [](Convolver &c, const std::string &f, const std::vector<float> &) { c.SetKernel(f.c_str()); }},
        {"stereo array",
         [](Convolver &c, const std::string &, const std::vector<float> &s) {
             std::vector<float> a(s.size() / 2), b(s.size() / 2);
             for (size_t i = 0; i < a.size(); ++i) a[i] = s[2 * i], b[i] = s[2 * i + 1];
             c.SetKernelStereo(a.data(), b.data(), static_cast<unsigned>(a.size()));
         }},
        {"stream",
         [](Convolver &c, const std::string &, const std::vector<float> &s) { StreamKernel(c, 4, 2, s, 8); }},
    };
    for (const auto &src : sources) {
        SCOPED_TRACE(src.name);
        int failures = 0;
        for (unsigned long n = 1; n < 300; ++n) {
            // Each round starts with a fresh convolver, built before the failure is armed, so n
            // counts the allocations of the load and not those of the constructor.
            Convolver conv;
            LogCapture log;
            dqx::alloc::FailAfter(n);
            src.load(conv, file, stereo);
            dqx::alloc::FailAfter(0);
            const bool loaded = conv.leftEngine.InstanceUsable() && conv.rightEngine.InstanceUsable();
            // Once n is larger than the number of allocations the load makes, nothing fails and
            // the source is finished. The log is searched as well, so that a load with a dropped
            // chunk is not taken for a complete one.
            if (loaded && !log.Contains("Convolver: [SetKernelBuffer] Failed.")) break;
            ++failures;
            // Either both engines hold a kernel or neither does; one alone would convolve a single
            // side.
            EXPECT_FALSE(conv.leftEngine.InstanceUsable() != conv.rightEngine.InstanceUsable()) << n;
            EXPECT_EQ(conv.stagingBuffer, nullptr) << n;
            if (!loaded) {
                EXPECT_EQ(conv.GetKernelID(), 0u) << n;
            }
            conv.SetEnable(true);
            if (!loaded) {
                std::vector<float> buf = Noise(2 * 64, 37), before = buf;
                EXPECT_EQ(conv.Process(buf.data(), buf.data(), 64), 64u);
                EXPECT_EQ(buf, before);
            }
        }
        // Shows that the injected failures reached the load. If the hook did nothing, the first
        // round would load and end the loop with no failure tested.
        EXPECT_GT(failures, 10);
    }
}

// Subnormal floats are flushed while the convolver runs, and the caller's
// floating-point mode comes back afterwards.
TEST(Convolver, ProcessFlushesSubnormalsAndRestoresMode) {
    if (!DenormalGuard::kFlushes) GTEST_SKIP() << "no flush-to-zero mode on this target";
    std::vector<float> identity(16, 0.0f);
    identity[0] = 1.0f;
    Convolver conv;
    conv.SetKernel(identity.data(), 16);
    conv.SetEnable(true);
    // Read before the call, so the comparison below sees a mode that Process changed and did not
    // put back.
    const uint64_t before = DenormalGuard::CurrentMode();
    // The smallest normal float is about 1.18e-38. The identity kernel would return these values
    // unchanged, so zeros in the output show that they were flushed.
    std::vector<float> buf(2 * 4096, 1e-39f);  // subnormal
    ASSERT_EQ(conv.Process(buf.data(), buf.data(), 4096), 4096u);
    EXPECT_EQ(DenormalGuard::CurrentMode(), before);
    for (float v : buf) ASSERT_EQ(v, 0.0f);
    // volatile keeps the compiler from working out the division in advance, so it runs in the mode
    // that is set now. The quotient, about 2.5e-39, is subnormal and would be 0 if flushing were
    // still on.
    volatile float tiny = 1e-38f;
    EXPECT_GT(tiny / 4.0f, 0.0f);  // our own arithmetic still keeps subnormals
}

// The same floats committed as a stereo kernel and then as a mono one have the
// same CRC but are different kernels.
TEST(Convolver, SameFloatsWithOtherChannelCountLoad) {
    const std::vector<float> data = Noise(2 * 200, 38);
    Convolver conv;
    StreamKernel(conv, 1, 2, data, 10);
    ASSERT_EQ(conv.leftEngine.GetSegmentCount(), 1);
    LogCapture log;
    // The CRC is taken over the floats alone and cannot tell 200 stereo frames from 400 mono ones,
    // so the check for an unchanged kernel has to compare the channel count as well.
    StreamKernel(conv, 2, 1, data, 11);
    EXPECT_FALSE(log.Contains("Convolver: [CommitKernelBuffer] Kernel no change"));
    EXPECT_EQ(conv.GetKernelID(), 11u);
    conv.SetEnable(true);
    std::vector<float> impulse(2 * 4096, 0.0f);
    impulse[1] = 1.0f;  // right channel: now convolved with all 400 floats
    ASSERT_EQ(conv.Process(impulse.data(), impulse.data(), 4096), 4096u);
    // As a stereo kernel the right side would return data[2 * i + 1] and fall silent after 200
    // frames. As a mono one it returns data[i] for 400.
    for (size_t i = 0; i < 400; i += 37) EXPECT_NEAR(impulse[2 * i + 1], data[i], 1e-6f) << i;
}

// A long kernel streamed in the controlling application's chunks arrives whole
// (the CRC at commit covers every float) and the staging buffer moves only
// as often as its room doubles, not once per chunk.
TEST(Convolver, LongStreamedKernel) {
    const size_t frames = 1 << 20;
    const std::vector<float> kernel = Noise(2 * frames, 46);
    Convolver conv;
    LogCapture log;  // two lines per chunk
    conv.PrepareKernelBuffer(9, 2, 0);
    std::vector<const float *> buffers;
    // 2097152 floats make 1025 full chunks and a last one of 2 floats.
    for (size_t at = 0; at < kernel.size(); at += 2046) {
        const unsigned n = static_cast<unsigned>(std::min<size_t>(2046, kernel.size() - at));
        conv.SetKernelBuffer(9, const_cast<float *>(kernel.data()) + at, n);
        // Records an address when it differs from the previous one, so the list counts moves and
        // not chunks.
        if (buffers.empty() || buffers.back() != conv.stagingBuffer) buffers.push_back(conv.stagingBuffer);
    }
    ASSERT_EQ(conv.stagingLength, static_cast<int>(kernel.size()));
    // 2046 * 1024 is 2095104, just short of 2097152, so eleven doublings are needed, which makes
    // twelve addresses at most. Growth in place would lower the number.
    EXPECT_LE(buffers.size(), 12u);  // 2046 floats doubled up to 2^21
    conv.CommitKernelBuffer(9, crc32::OfFloats(kernel.data(), kernel.size()), 31);
    EXPECT_EQ(conv.GetKernelID(), 31u);
    EXPECT_EQ(conv.leftEngine.GetSegmentCount(), static_cast<int>(frames / 4096));
    EXPECT_EQ(conv.stagingBuffer, nullptr);
    EXPECT_EQ(conv.stagingCapacity, 0);
    // An impulse on each channel brings back the start of its kernel.
    Enabled(conv);
    std::vector<float> impulse(2 * 4096, 0.0f);
    impulse[0] = impulse[1] = 1.0f;
    ASSERT_EQ(conv.Process(impulse.data(), impulse.data(), 4096), 4096u);
    // The odd step visits both channels in turn. The block is one segment long, so this compares
    // the first 4096 frames of the kernel; the rest is covered by the CRC.
    for (size_t i = 0; i < 2 * 4096; i += 101) EXPECT_NEAR(impulse[i], kernel[i], 1e-5f) << i;
}

// A stream may not pass the bound: the chunk that would is dropped with a
// message, and the commit finds the CRC wrong and keeps the old kernel.
TEST(Convolver, StreamPastTheBoundIsRefused) {
    const std::vector<float> old = Noise(100, 47);
    Convolver conv;
    StreamKernel(conv, 1, 1, old, 2);
    const size_t chunk = 1 << 20;
    std::vector<float> part(chunk, 0.0f);
    conv.PrepareKernelBuffer(3, 1, 0);
    uint32_t crc = 0;
    // Sixteen chunks of 1048576 floats make 16777216, exactly the bound, which is still accepted.
    for (size_t at = 0; at < static_cast<size_t>(Convolver::kMaxKernelFrames); at += chunk) {
        conv.SetKernelBuffer(3, part.data(), static_cast<unsigned>(chunk));
        // The CRC is carried from chunk to chunk, so the test needs no second copy of the whole
        // kernel. Update takes bytes, whereas OfFloats takes a count of floats.
        crc = crc32::Update(crc, part.data(), chunk * sizeof(float));
    }
    ASSERT_EQ(conv.stagingLength, Convolver::kMaxKernelFrames);
    LogCapture log;
    conv.SetKernelBuffer(3, part.data(), 1);
    // The sender's CRC includes the float that was dropped, as a sender unaware of the refusal
    // would compute it. The staged data is one float shorter, and that is how the commit notices.
    crc = crc32::Update(crc, part.data(), sizeof(float));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "Convolver: [SetKernelBuffer] ID = 3, Length = 1",
                               "Convolver: [SetKernelBuffer] Kernel too long, more than 16777216 frames.",
                               "Convolver: [SetKernelBuffer] Current kernel buffer size = 16777216"}));
    conv.CommitKernelBuffer(3, crc, 4);
    EXPECT_EQ(log.Lines().back().rfind("Convolver: [CommitKernelBuffer] Kernel buffer CRC32 not match [", 0), 0u);
    EXPECT_EQ(conv.GetKernelID(), 2u);
    EXPECT_TRUE(conv.leftEngine.InstanceUsable());
}
