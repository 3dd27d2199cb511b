// Whole files through the library, kernels, status and plots, through the program.
#include <algorithm>
#include <array>
#include <map>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "FxhostRun.h"

namespace fxhosttest {
namespace {

// The WAV inputs are written at this rate and Output expects results at it; the seconds-to-frames
// sums in the tail and clip tests use it too.
constexpr int kRate = 44100;

// The position counts stereo frames, not samples, and must be at least 0 and below the length
// given to Impulses, which indexes with it directly.
struct Spike {
    int frame;
    short left, right;
};

// Silence with a few impulses, stereo.
std::vector<short> Impulses(int frames, const std::vector<Spike> &spikes) {
    // Samples are interleaved: frame 5000 has its left value at index 10000 and its right at
    // 10001.
    std::vector<short> s(static_cast<size_t>(frames) * 2, 0);
    for (const Spike &k : spikes) {
        s[2 * k.frame] = k.left;
        s[2 * k.frame + 1] = k.right;
    }
    return s;
}

// Frame of the largest magnitude in a channel, within [from, to).
int PeakFrame(const std::vector<short> &s, int channels, int channel, int from, int to) {
    // Starting below zero lets the first frame examined win even when it is silent. The strict
    // comparison keeps the earliest of equal peaks, and an empty range returns its start.
    int best = from, value = -1;
    // The second condition ends the search at the end of the buffer, so a window may reach past a
    // short output.
    for (int f = from; f < to && f * channels + channel < static_cast<int>(s.size()); ++f) {
        // The short is promoted to int before the sign is dropped, so -32768 becomes 32768 without
        // overflow.
        const int v = std::abs(s[f * channels + channel]);
        if (v > value) value = v, best = f;
    }
    return best;
}

class RenderTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // A skip raised in the base SetUp returns from that function alone, so it has to be
        // checked here before any file is written.
        if (IsSkipped()) return;
        // A kernel that passes audio unchanged: 1.0 then silence, both channels.
        std::vector<float> identity(64 * 2, 0.0f);
        // Indices 0 and 1 are the left and right values of frame 0; convolving with a single 1.0
        // gives back the input.
        identity[0] = identity[1] = 1.0f;
        WriteFloatWav(Path("identity.wav"), kRate, 2, identity);
    }
    // Reads a result back from the test's directory. The checks are EXPECTs because an ASSERT
    // cannot be used in a function that returns a value, so callers that index fixed positions
    // assert the size first.
    std::vector<short> Output(const std::string &name, int *channels = nullptr) {
        int rate = 0, ch = 0;
        std::vector<short> s;
        EXPECT_TRUE(ReadWav(Path(name), &rate, &ch, &s)) << name << " is not a 16-bit WAV";
        EXPECT_EQ(rate, kRate);
        if (channels) *channels = ch;
        return s;
    }
};

TEST_F(RenderTest, WholeFileLinesUpAndKeepsItsLength) {
    // Input length deliberately not a multiple of any block; the last impulse
    // sits in the final partial block, where a lost tail would drop it.
    const int frames = 20011;
    // The two channels differ in sign and size, so swapped channels or inverted polarity would
    // fail the level check below.
    const std::vector<Spike> spikes = {{5000, 12000, -9000}, {frames - 7, -8000, 11000}};
    WriteWav(Path("in.wav"), kRate, 2, Impulses(frames, spikes));
    // The label appears in failure messages; the arguments are appended to the common process
    // command.
    struct Case {
        const char *what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"mode 0", {}},
        {"headphone chain, limiter delay", {"--set", "mode=1"}},
        {"speaker chain, odd block", {"--set", "mode=2", "--block", "333"}},
        {"tiny blocks", {"--set", "mode=1", "--block", "64"}},
        {"streamed identity kernel, headphone", {"--set", "mode=1", "--stream-kernel", Path("identity.wav")}},
        {"streamed identity kernel, speaker, block 256",
         {"--set", "mode=2", "--stream-kernel", Path("identity.wav"), "--block", "256"}},
        {"kernel file, block 4096", {"--set", "mode=1", "--kernel", Path("identity.wav"), "--block", "4096"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"process", Path("in.wav"), Path("out.wav"), "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = Run(args);
        ASSERT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
        std::vector<short> out = Output("out.wav");
        // This has to stop the test on a mismatch, because the level check below indexes the
        // output directly.
        ASSERT_EQ(out.size(), static_cast<size_t>(frames) * 2) << c.what;
        for (const Spike &k : spikes) {
            for (int ch = 0; ch < 2; ++ch) {
                // The search covers 3000 frames either side, clipped to the file: 2000 to 8000 for
                // the first impulse and 17004 to 20011 for the last. The windows do not overlap,
                // so each impulse is found by itself, and a delay left uncompensated moves the
                // peak off its frame.
                EXPECT_EQ(PeakFrame(out, 2, ch, k.frame - 3000 < 0 ? 0 : k.frame - 3000, std::min(frames, k.frame + 3000)),
                          k.frame)
                    << c.what << ", impulse at " << k.frame << ", channel " << ch;
            }
            // The tolerance is five percent of the impulse: 600 either way for 12000, 400 for
            // -8000.
            const short expected[2] = {k.left, k.right};
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_NEAR(out[2 * k.frame + ch], expected[ch], std::abs(expected[ch]) / 20) << c.what;
        }
    }
    // Mode 0 passes everything: the file comes back bit for bit.
    RunResult r = Run({"process", Path("in.wav"), Path("same.wav"), "--quiet"});
    ASSERT_EQ(r.exitCode, 0);
    // Comparing the whole vectors checks the length as well as the samples.
    EXPECT_EQ(Output("same.wav"), Impulses(frames, spikes));
}

// Without the trimming that the previous test relies on, the impulse must appear late by exactly
// the chain's delay, and the output must run on until the delayed input has come out.
TEST_F(RenderTest, RawKeepsEveryBlockWithTheDelay) {
    const int frames = 10000;
    WriteWav(Path("in.wav"), kRate, 2, Impulses(frames, {{3000, 10000, 10000}}));
    // Block and delay are both in frames. The first two cases pass no block option, so their 1024
    // is the default size the program is expected to use.
    struct Case {
        std::vector<std::string> args;
        int block;
        int delay;
    };
    // A streamed kernel adds 4096 less the block size to the 255 of the chain: 3327 frames for
    // blocks of 1024, and 3839 for blocks of 512.
    const Case cases[] = {
        {{"--set", "mode=1"}, 1024, 255},
        {{"--set", "mode=1", "--stream-kernel", Path("identity.wav")}, 1024, 255 + 4096 - 1024},
        {{"--set", "mode=2", "--stream-kernel", Path("identity.wav"), "--block", "512"}, 512, 255 + 4096 - 512},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"process", Path("in.wav"), Path("raw.wav"), "--raw", "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = Run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::vector<short> out = Output("raw.wav");
        const int got = static_cast<int>(out.size() / 2);
        EXPECT_EQ(got % c.block, 0) << "raw output is whole blocks";
        // In the first case at least 10255 frames are needed, which in whole blocks of 1024 means
        // 11 blocks, or 11264 frames.
        EXPECT_GE(got, frames + c.delay) << "the delayed end of the input is in the raw output";
        // There is a single impulse, so the whole output can be searched; the first case expects
        // it at 3255.
        EXPECT_EQ(PeakFrame(out, 2, 0, 0, got), 3000 + c.delay);
    }
}

TEST_F(RenderTest, TailOfTheReverbIsKept) {
    const int frames = 8000;
    // The impulse sits 100 frames before the end, so nearly all of its decay lies beyond the
    // input's length and survives only if the program extends the output.
    WriteWav(Path("in.wav"), kRate, 2, Impulses(frames, {{frames - 100, 16000, 16000}}));
    const std::vector<std::string> reverb = {"--set", "mode=1", "--set", "headphone.reverb.enable=1",
                                             "--set", "headphone.reverb.wet=0.5", "--set",
                                             "headphone.reverb.room_size=0.8"};
    std::vector<std::string> args = {"process", Path("in.wav"), Path("out.wav"), "--quiet"};
    args.insert(args.end(), reverb.begin(), reverb.end());
    RunResult r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<short> out = Output("out.wav");
    const int got = static_cast<int>(out.size() / 2);
    // At least a tenth of a second, 4410 frames, must follow the input; the next check bounds the
    // tail at 30 seconds, so a tail that never ends would fail.
    EXPECT_GT(got, frames + kRate / 10) << "the reverb's tail was cut";
    EXPECT_LT(got, frames + 30 * kRate);
    // The kept tail ends on sound, not on a stretch of silence.
    int lastLoud = 0;
    // The loop runs over samples of both channels, so halving the index gives the frame.
    // Magnitudes up to 4 count as silence, and the very last frame must exceed that in at least
    // one channel.
    for (int i = 0; i < got * 2; ++i)
        if (std::abs(out[i]) > 4) lastLoud = i / 2;
    EXPECT_EQ(lastLoud, got - 1);

    // The second run keeps the reverb arguments and overwrites the same output, with the tail now
    // limited in seconds.
    args.push_back("--tail-max");
    args.push_back("0.05");
    r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // 0.05 seconds is 2205 frames at this rate; one more is allowed for rounding, so the limit is
    // 10206 frames.
    EXPECT_LE(Output("out.wav").size() / 2, static_cast<size_t>(frames + kRate / 20 + 1));
}

TEST_F(RenderTest, MonoAndOtherFormatsComeOutAsSixteenBitWav) {
    // A float WAV in, mono, with a value beyond full scale.
    std::vector<float> mono(5000, 0.0f);
    mono[100] = 0.5f;
    mono[200] = 1.7f;  // clips instead of wrapping around
    WriteFloatWav(Path("in.wav"), kRate, 1, mono);
    RunResult r = Run({"process", Path("in.wav"), Path("out.wav"), "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    int channels = 0;
    std::vector<short> out = Output("out.wav", &channels);
    // One channel in must give one channel out, so the sample indices below are also frame
    // indices.
    EXPECT_EQ(channels, 1);
    ASSERT_EQ(out.size(), 5000u);
    // Half of full scale is 16384 or just under, depending on whether the scale is 32768 or 32767;
    // the margin of 2 accepts either and the rounding.
    EXPECT_NEAR(out[100], 16384, 2);
    EXPECT_EQ(out[200], 32767);
}

TEST_F(RenderTest, ProgressOnlyOnATerminalAndQuietIsQuiet) {
    WriteWav(Path("in.wav"), kRate, 2, Impulses(30000, {}));
    RunResult r = Run({"process", Path("in.wav"), Path("out.wav"), "--set", "mode=1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // A carriage return is how a progress bar redraws its line, so finding none in the captured
    // error output shows that no bar was drawn.
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "progress bar drawn on a pipe";
    EXPECT_NE(r.err.find("fxhost: wrote"), std::string::npos);
    EXPECT_EQ(r.err.find("Quonix"), std::string::npos) << "library log shown without --verbose";
    r = Run({"process", Path("in.wav"), Path("out.wav"), "--set", "mode=1", "--quiet"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    // Quiet silences the terminal but must not stop the log file. If the file were missing, the
    // line read would stay empty and the search below would fail.
    r = Run({"process", Path("in.wav"), Path("out.wav"), "--quiet", "--log", Path("lib.log")});
    ASSERT_EQ(r.exitCode, 0);
    std::ifstream log(Path("lib.log"));
    std::string first;
    std::getline(log, first);
    EXPECT_NE(first.find("Quonix_v2"), std::string::npos) << first;
}

TEST_F(RenderTest, ExampleClipThroughEveryShippedPreset) {
#ifdef FXHOST_EXAMPLE_PROGRAM
    // The bundled clip is generated, the same on every run.
    for (const char *name : {"example.wav", "again.wav"}) {
        // The quotes keep a path with spaces as one shell argument; the last argument is the
        // clip's length in seconds, checked below as 3 * 44100 frames.
        const std::string cmd = std::string(FXHOST_EXAMPLE_PROGRAM) + " '" + Path(name) + "' 3";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    EXPECT_EQ(FileDigest(Path("example.wav")), FileDigest(Path("again.wav")));
    int channels = 0;
    std::vector<short> clip = Output("example.wav", &channels);
    EXPECT_EQ(channels, 2);
    ASSERT_EQ(clip.size(), static_cast<size_t>(3 * kRate) * 2);
    int peak = 0;
    for (short v : clip) peak = std::max(peak, std::abs(static_cast<int>(v)));
    // 16384 is half of 32768, and 20 * log10(0.5) is about -6.02 dB.
    EXPECT_NEAR(peak, 16384, 2) << "peaks at -6 dBFS";
    for (const char *preset : {"headphone-balanced", "headphone-bass", "headphone-spacious", "speaker-small"}) {
        RunResult r = Run({"process", Path("example.wav"), Path("out.wav"), "--quiet", "--preset",
                           SourceDir() + "/presets/" + preset + ".json"});
        ASSERT_EQ(r.exitCode, 0) << preset << ": " << r.err;
        std::vector<short> out = Output("out.wav");
        // Sizes here count samples of both channels, so the upper bound of 5 * kRate * 2 allows
        // five seconds of tail.
        EXPECT_GE(out.size(), clip.size()) << preset;
        // A floor the filters settle on ends the tail; only real decay is kept.
        EXPECT_LT(out.size(), clip.size() + 5 * kRate * 2) << preset;
        EXPECT_NE(out, clip) << preset << " changed nothing";
    }
#else
    GTEST_SKIP() << "the example generator is not part of this build";
#endif
}

// Each preset is measured once through the response command, and its table of levels then serves
// all the checks that name it.
TEST_F(RenderTest, ShippedPresetsMeasureAsTheirDescriptionsSay) {
    // Mean levels over bands of the measured response (both channels when
    // asked), each compared with a reference band or with 0 dB.
    struct Band {
        // Edges are in Hz, and a row lying exactly on one belongs to the band.
        double lo, hi;
    };
    struct Check {
        const char *preset;
        const char *claim;
        Band band;
        Band reference;  // {0, 0}: against 0 dB
        double minDb, maxDb;
        // The default lets most rows of the table leave this out and be judged on the left channel
        // alone.
        bool bothChannels = false;
    };
    // An upper edge of zero is what marks a missing reference when the level is computed.
    const Band kLows{31, 63}, kMids{250, 4000}, kHighs{6000, 10500}, kNone{0, 0};
    const Check checks[] = {
        {"headphone-balanced", "mids level", kMids, kNone, -1.0, 1.0},
        {"headphone-balanced", "a gentle lift in the bass", kLows, kMids, 1.0, 4.0},
        {"headphone-balanced", "a gentle lift in the treble", kHighs, kMids, 1.0, 4.0},
        {"headphone-bass", "the mids stay put", kMids, kNone, -1.5, 1.5},
        {"headphone-bass", "a strong low shelf", kLows, kMids, 7.0, 14.0},
        {"headphone-spacious", "the level stays about where it was", {100, 8000}, kNone, -2.0, 2.0, true},
        {"speaker-small", "no energy below what the speaker can move", {20, 40}, {600, 1300}, -60, -15},
        {"speaker-small", "more in the upper bass", {126, 400}, {600, 1300}, 2.0, 10.0},
        {"speaker-small", "a presence lift", {2000, 5000}, {600, 1300}, 0.8, 6.0},
    };
    std::map<std::string, std::vector<std::array<double, 3>>> measured;
    for (const Check &c : checks) {
        // Several checks share a preset, so the program runs four times for the nine checks.
        if (measured.count(c.preset)) continue;
        const std::string data = Path(std::string(c.preset) + ".tsv");
        // The plot is overwritten on each run because only the data file, named after the preset,
        // is read.
        RunResult r = Run({"response", "--preset", SourceDir() + "/presets/" + c.preset + ".json", "--output",
                           Path("r.png"), "--data", data, "--points", "6", "--quiet"});
        ASSERT_EQ(r.exitCode, 0) << c.preset << ": " << r.err;
        std::ifstream in(data);
        std::string header;
        // The header must be consumed first: reading it as a number would fail and leave the table
        // empty.
        std::getline(in, header);
        double hz, left, right;
        while (in >> hz >> left >> right) measured[c.preset].push_back({hz, left, right});
    }
    // Averages the dB values themselves, not power. The points are spaced evenly per octave, so
    // each octave in a band weighs about the same however many Hz it spans.
    auto mean = [&](const std::string &preset, Band b, bool both) {
        double sum = 0;
        int n = 0;
        for (const auto &row : measured[preset])
            if (row[0] >= b.lo && row[0] <= b.hi) sum += both ? (row[1] + row[2]) / 2 : row[1], ++n;
        // A band without points fails the test here, and the return below then avoids dividing by
        // zero.
        EXPECT_GT(n, 0);
        return n > 0 ? sum / n : 0.0;
    };
    for (const Check &c : checks) {
        // Subtracting the reference removes any overall gain: a bass at 2 dB over mids at -0.5 dB
        // gives 2.5, inside the 1 to 4 allowed for the gentle lift. Without a reference the level
        // itself is judged.
        const double level = mean(c.preset, c.band, c.bothChannels) -
                             (c.reference.hi > 0 ? mean(c.preset, c.reference, c.bothChannels) : 0.0);
        EXPECT_GE(level, c.minDb) << c.preset << ": " << c.claim;
        EXPECT_LE(level, c.maxDb) << c.preset << ": " << c.claim;
    }
    // Surround, widening and reverb make the two ears differ.
    double apart = 0;
    // The absolute difference keeps points where the left is louder from cancelling those where
    // the right is; the mean must pass 1 dB.
    for (const auto &row : measured["headphone-spacious"]) apart += std::abs(row[1] - row[2]);
    EXPECT_GT(apart / measured["headphone-spacious"].size(), 1.0) << "the spacious preset leaves both ears alike";
}

// ---- kernels and status ----

std::string StatusLine(const std::string &out, const std::string &name) {
    // The name must start the line and be followed by a space, so a longer name with the same
    // beginning does not match. An unknown name gives an empty string.
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(name + " ", 0) == 0) return line;
    return "";
}

// A status line reads name, id, value, and the third word is returned. For a missing line the
// extraction fails and the result is empty, so a comparison with an expected value fails too.
std::string StatusValue(const std::string &out, const std::string &name) {
    std::istringstream words(StatusLine(out, name));
    std::string n, id, value;
    words >> n >> id >> value;
    return value;
}

TEST_F(RenderTest, StreamedKernelIsReportedInUse) {
    // A long stereo kernel: many chunks of 2046 floats and a partial one.
    std::vector<float> kernel(5000 * 2);
    // Every seventh float is large, and since seven is odd these fall on the left and right
    // channels in turn; the divisor makes the kernel decay.
    for (size_t i = 0; i < kernel.size(); ++i) kernel[i] = (i % 7 == 0 ? 0.3f : -0.01f) / (1 + i / 100.0f);
    WriteFloatWav(Path("long.wav"), kRate, 2, kernel);
    std::vector<float> monoKernel(300, 0.0f);
    monoKernel[0] = 1.0f;
    // This kernel differs from the stereo one in channel count and rate as well, so both forms go
    // through streaming.
    WriteFloatWav(Path("mono.wav"), 48000, 1, monoKernel);
    struct Case {
        std::string file;
        std::string mode;
        std::string id;
    };
    const Case cases[] = {{Path("long.wav"), "1", "4242"}, {Path("mono.wav"), "2", "7"}};
    for (const Case &c : cases) {
        RunResult r = Run({"status", "--set", "mode=" + c.mode, "--stream-kernel", c.file, "--kernel-id", c.id});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The id is checked twice: as the status query reports it, and in the message on the error
        // output.
        EXPECT_EQ(StatusValue(r.out, "kernel_id"), c.id) << r.out;
        EXPECT_NE(r.err.find("in use as kernel ID " + c.id), std::string::npos) << r.err;
    }
    RunResult r = Run({"status", "--stream-kernel", Path("long.wav")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("5 chunks"), std::string::npos) << r.err;  // 10000 floats in chunks of 2046
    // With no id given, the kernel is expected under id 1.
    EXPECT_EQ(StatusValue(r.out, "kernel_id"), "1");
    // Too short for the convolver: refused before anything is sent.
    WriteFloatWav(Path("short.wav"), kRate, 1, std::vector<float>(8, 0.1f));
    r = Run({"status", "--stream-kernel", Path("short.wav")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("at least 16"), std::string::npos) << r.err;
    r = Run({"status", "--stream-kernel", Path("long.wav"), "--kernel-id", "0"});
    // Id 0 is what status reports when no kernel was streamed, so it is refused as an argument,
    // with exit code 2 where the short kernel gave 1.
    EXPECT_EQ(r.exitCode, 2);
}

TEST_F(RenderTest, StatusAnswersEveryQuery) {
    RunResult r = Run({"status", "--rate", "48000", "--channels", "1", "--set", "mode=2", "--set", "driver.stamp=1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The mode, sampling rate and channel count must match the arguments above; kernel_id is 0
    // because no kernel was given.
    const std::pair<const char *, const char *> expected[] = {
        {"version", "2.3.1.5"}, {"driver", "1"},       {"force_enable", "0"}, {"ready", "1"},
        {"processing", "1"},    {"mode", "2"},         {"sampling_rate", "48000"}, {"channels", "1"},
        {"capability", "1"},    {"kernel_id", "0"},
    };
    for (const auto &[name, value] : expected) EXPECT_EQ(StatusValue(r.out, name), value) << name << "\n" << r.out;
    // One line per query, after the vector level in use.
    EXPECT_EQ(r.out.rfind("vector level: ", 0), 0u) << r.out;
    // Ten queries and the vector level line make eleven newlines, so a query added to the program
    // needs a row above and a new count here.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 11);
}

// ---- plots ----

}  // namespace
}  // namespace fxhosttest

// libpng comes with the host's build; without the host there is nothing to decode.
#ifdef FXHOST_PROGRAM
#include <png.h>

namespace fxhosttest {
namespace {

// Decodes the whole PNG; returns false when it does not decode.
bool DecodePng(const std::string &path, int *width, int *height, int *distinctRows) {
    // libpng's simplified reader requires the structure to be zeroed and its version set before
    // the first call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    // The format is set after the header has been read, which fills in the file's own, and before
    // the size is computed, since the buffer size depends on it.
    image.format = PNG_FORMAT_RGB;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks for tightly packed rows, which matches the stride used to walk them
    // below.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return false;
    *width = static_cast<int>(image.width);
    *height = static_cast<int>(image.height);
    // Rows that are not one flat colour: a plot has axes, text and curves.
    *distinctRows = 0;
    const size_t stride = PNG_IMAGE_ROW_STRIDE(image);
    for (png_uint_32 y = 0; y < image.height; ++y) {
        const png_byte *row = pixels.data() + y * stride;
        if (std::any_of(row, row + stride, [&](png_byte b) { return b != row[0]; })) ++*distinctRows;
    }
    return true;
}

TEST_F(RenderTest, ResponseAndSpectrumWritePngsThatDecode) {
    RunResult r = Run({"response", "--preset", SourceDir() + "/presets/headphone-balanced.json", "--output",
                       Path("response.png"), "--data", Path("response.tsv"), "--points", "3", "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    int w = 0, h = 0, rows = 0;
    ASSERT_TRUE(DecodePng(Path("response.png"), &w, &h, &rows));
    EXPECT_GE(w, 400);
    EXPECT_GE(h, 300);
    // Curves, grid or axes crossing the plot should touch more than half of its rows; a blank or
    // nearly blank image would decode but fail here.
    EXPECT_GT(rows, h / 2);

    WriteWav(Path("a.wav"), kRate, 2, Impulses(20000, {{100, 20000, 20000}}));
    // The same file serves as both inputs, since only the drawing is under test.
    r = Run({"spectrum", Path("a.wav"), Path("a.wav"), "--label", "before", "--output", Path("spectrum.png")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(DecodePng(Path("spectrum.png"), &w, &h, &rows));
    EXPECT_GT(rows, h / 2);
    // Looks at the whole test directory after both plots are written; a name starting with a dot
    // is taken as a temporary file that was not renamed or removed.
    for (const std::string &f : Files()) EXPECT_NE(f[0], '.') << "temporary file left: " << f;
}

TEST_F(RenderTest, ResponseOfModeZeroIsFlatAndOfAnEqBandIsNot) {
    RunResult r = Run({"response", "--output", Path("flat.png"), "--data", Path("flat.tsv"), "--points", "2",
                       "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::ifstream flat(Path("flat.tsv"));
    std::string line;
    std::getline(flat, line);
    EXPECT_EQ(line, "# hz\tleft\tright");
    int rows = 0;
    double hz, left, right;
    while (flat >> hz >> left >> right) {
        EXPECT_NEAR(left, 0.0, 0.01) << hz;
        EXPECT_NEAR(right, 0.0, 0.01) << hz;
        ++rows;
    }
    // Row n is at 20 * 2^(n/2) Hz: row 19 is at about 14482 Hz, and the next would be 20480, past
    // the end.
    EXPECT_EQ(rows, 20);  // half octaves from 20 Hz up to 20 kHz
    // Band 4 (500 Hz) cut hard, the left channel attenuated by the balance.
    r = Run({"response", "--output", Path("eq.png"), "--data", Path("eq.tsv"), "--points", "2", "--quiet", "--set",
             "mode=1", "--set", "headphone.eq.enable=1", "--set", "headphone.eq.band.4=-12.0", "--set",
             "headphone.master.balance=0.5"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::ifstream eq(Path("eq.tsv"));
    std::getline(eq, line);
    double at500 = 0, at8k = 0, balance = 0;
    while (eq >> hz >> left >> right) {
        // The half-octave points nearest 500 Hz and 8 kHz are 20 * 2^4.5, about 452.5, and 20 *
        // 2^8.5, about 7241. The cut is read from the right channel, which the balance leaves
        // alone. If no row matched, the zeros would fail the checks below.
        if (std::abs(hz - 452.5) < 1) at500 = right;
        if (std::abs(hz - 7241) < 5) at8k = right, balance = left - right;
    }
    EXPECT_LT(at500, at8k - 3.0);
    // A balance of 0.5 halves the left channel, so left minus right should be about -6.02 dB; it
    // is taken far from the cut band.
    EXPECT_NEAR(balance, 20 * std::log10(0.5), 0.2);
}

}  // namespace
}  // namespace fxhosttest
#endif  // FXHOST_PROGRAM
