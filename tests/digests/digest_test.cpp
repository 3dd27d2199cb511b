// The same outputs on every target. Each scenario drives the shared object
// through its AELI record as the framework does (configure, enable, the
// controlling application's SET_PARAM records, process in host blocks) on an
// input made with integer arithmetic only, so that the input is the same
// everywhere. Its output is summarised and compared with the summary recorded
// from the x86_64 build in digests.json:
//
//   fixed-point chain   the 64-bit FNV-1a hash of every output sample must be
//                       equal (bit-exact);
//   float stage runs    per segment and channel, the mean and the RMS of the
//                       16-bit output must lie within the scenario's tolerance
//                       (in LSB) of the recording. The FFT library's rounding
//                       differs between targets, so the float stage's output
//                       differs by up to 1 LSB in a few samples; any per-sample
//                       deviation of at most t LSB keeps both summaries within t.
//                       Fixed-point modules after the float stage see inputs that
//                       differ in the last Q24 bits; the equalizer's low bands
//                       turn that into a slow drift of a few LSB, hence the
//                       wider tolerance where it follows.
//
// Re-record (on x86_64 only) after a deliberate change of the output:
//   DQX_RECORD_DIGESTS=1 build/tests/test_digests --gtest_filter='DigestRecording.*'
// which rewrites tests/digests/digests.json in the source tree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "convolution/Crc32.h"
#include "support/EffectLibrary.h"
#include "unit/ParamTable.h"

namespace {

using nlohmann::json;

constexpr uint32_t kSegmentFrames = 1024;
// Tolerances in 16-bit LSB.
constexpr double kExact = 0.0;                 // fixed-point chain: bit-exact
constexpr double kFloatStage = 1.0;            // float stage, then only volume and limiter
constexpr double kFloatStageThenEq = 8.0;      // float stage feeding the equalizer
const char *const kDigestFile = DQX_SOURCE_DIR "/tests/digests/digests.json";

// ---- Input: integer-only, identical on every target ----------------------

struct Lcg {
    uint32_t state;
    uint32_t Next() {
        state = state * 1664525u + 1013904223u;
        return state;
    }
    int32_t Signed16() { return static_cast<int32_t>(Next() >> 16) - 32768; }
};

// A parabolic sine of a 32-bit phase, full scale 32767.
int32_t Parabola(uint32_t phase) {
    int32_t x = static_cast<int32_t>(phase >> 16) - 32768;  // -32768 .. 32767
    int32_t ax = x < 0 ? -x : x;
    // 4x(1 - |x|) in Q15, then the sign flip of the second half-period.
    int32_t y = static_cast<int32_t>((static_cast<int64_t>(x) * (32768 - ax)) >> 13);
    y = y > 32767 ? 32767 : (y < -32767 ? -32767 : y);
    return -y;
}

int16_t Clip16(int64_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

// Sweeps with a level envelope (quiet, loud, clipping, silence), noise, and
// an impulse at the start of every second; each channel its own sweep.
std::vector<int16_t> MakeInput(uint32_t rate, uint32_t channels, uint32_t frames) {
    std::vector<int16_t> out(static_cast<size_t>(frames) * channels);
    for (uint32_t c = 0; c < channels; ++c) {
        Lcg noise{0x1234567u + 7919u * c};
        uint32_t phase = 0;
        uint64_t inc = (uint64_t{40} << 32) / rate;  // 40 Hz rising
        const uint64_t incStep = ((uint64_t{(c + 1) * 6000} << 32) / rate) / frames;
        for (uint32_t i = 0; i < frames; ++i) {
            phase += static_cast<uint32_t>(inc);
            inc += incStep;
            // Envelope in eighths of the stream: 1/16, 1/4, 1, 2 (clips), 1/2, 0, 1/8, 1.
            static const int32_t kLevels[8] = {2, 8, 32, 64, 16, 0, 4, 32};
            int32_t level = kLevels[(static_cast<uint64_t>(i) * 8) / frames];
            int64_t v = (static_cast<int64_t>(Parabola(phase)) * level) / 32;
            v += noise.Signed16() / 16;
            if (level == 0) v = 0;
            if (i % rate == 0) v = 30000;
            out[static_cast<size_t>(i) * channels + c] = Clip16(v);
        }
    }
    return out;
}

// A decaying noise kernel made with IEEE single-precision products only.
std::vector<float> MakeKernel(uint32_t frames, uint32_t channels) {
    std::vector<float> k(static_cast<size_t>(frames) * channels);
    Lcg rng{0xBEEFu};
    for (uint32_t c = 0; c < channels; ++c) {
        float decay = 0.5f;
        for (uint32_t i = 0; i < frames; ++i) {
            k[static_cast<size_t>(i) * channels + c] = static_cast<float>(rng.Signed16()) * (1.0f / 32768.0f) * decay;
            decay *= 0.9985f;
        }
        k[c] += 0.6f;  // a direct path, so the output keeps the input's shape
    }
    return k;
}

// ---- Scenarios -----------------------------------------------------------

struct Setting {
    const char *name;  // as in the parameter table
    std::vector<int32_t> words;
};

struct Kernel {
    uint32_t frames = 0;  // 0: none streamed
    uint32_t channels = 0;
    bool speakerSet = false;  // stream through the speaker IDs
};

struct Scenario {
    const char *name;
    uint32_t rate;
    uint32_t channels;
    uint32_t block;   // host block in frames
    uint32_t frames;  // total frames
    double tolerance;  // 0: bit-exact; otherwise the LSB bound where the float stage runs
    std::vector<Setting> settings;
    Kernel kernel;
};

// Headphone chain modules at settings a user would pick.
const std::vector<Setting> kHeadphoneEq = {
    {"headphone.eq.enable", {1}},
    {"headphone.eq.band", {0, 600}}, {"headphone.eq.band", {1, 400}}, {"headphone.eq.band", {3, -300}},
    {"headphone.eq.band", {6, 200}}, {"headphone.eq.band", {9, 500}},
};

std::vector<Setting> Join(std::initializer_list<std::vector<Setting>> parts) {
    std::vector<Setting> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const std::vector<Scenario> &Scenarios() {
    static const std::vector<Scenario> scenarios = {
        {"passthrough_mode0", 44100, 2, 1024, 16384, kExact, {}, {}},
        {"headphone_plain", 48000, 2, 480, 24000, kExact, {{"mode", {1}}}, {}},
        {"headphone_eq", 44100, 2, 512, 22050, kExact, Join({{{"mode", {1}}}, kHeadphoneEq}), {}},
        {"headphone_stereo_field", 44100, 2, 1024, 22528, kExact,
         {{"mode", {1}},
          {"headphone.stereo.enable", {1}}, {"headphone.stereo.widen", {150}},
          {"headphone.stereo.mid_image", {100}}, {"headphone.stereo.depth", {300}},
          {"headphone.diff_surround.enable", {1}}, {"headphone.diff_surround.delay", {1500}},
          {"headphone.crossfeed.enable", {1}}, {"headphone.crossfeed.preset", {1}}},
         {}},
        {"headphone_reverb", 44100, 2, 256, 22016, kExact,
         {{"mode", {1}},
          {"headphone.reverb.enable", {1}}, {"headphone.reverb.room_size", {70}},
          {"headphone.reverb.width", {90}}, {"headphone.reverb.damp", {40}},
          {"headphone.reverb.wet", {35}}, {"headphone.reverb.dry", {80}}},
         {}},
        {"headphone_dynamics", 44100, 2, 1024, 22528, kExact,
         {{"mode", {1}},
          {"headphone.gain.enable", {1}}, {"headphone.gain.ratio", {50}},
          {"headphone.gain.volume", {90}}, {"headphone.gain.max_gain", {300}},
          {"headphone.dynamic.enable", {1}}, {"headphone.dynamic.x_split", {100, 5600}},
          {"headphone.dynamic.y_split", {40, 80}}, {"headphone.dynamic.side_gain", {50, 50}},
          {"headphone.dynamic.bass_gain", {150}},
          {"headphone.master.volume", {80}}, {"headphone.master.balance", {-25}},
          {"headphone.master.limiter", {90}}},
         {}},
        {"headphone_bass_clarity", 48000, 2, 960, 24000, kExact,
         {{"mode", {1}},
          {"headphone.bass.enable", {1}}, {"headphone.bass.mode", {1}},
          {"headphone.bass.speaker", {60}}, {"headphone.bass.factor", {120}},
          {"headphone.clarity.enable", {1}}, {"headphone.clarity.mode", {1}},
          {"headphone.clarity.amount", {150}}},
         {}},
        {"headphone_other_modes_96k", 96000, 2, 1920, 38400, kExact,
         {{"mode", {1}},
          {"headphone.bass.enable", {1}}, {"headphone.bass.mode", {2}}, {"headphone.bass.factor", {100}},
          {"headphone.clarity.enable", {1}}, {"headphone.clarity.mode", {2}}, {"headphone.clarity.amount", {80}},
          {"headphone.dynamic.enable", {1}}, {"headphone.dynamic.tube", {1}},
          {"headphone.crossfeed.enable", {1}}, {"headphone.crossfeed.preset", {2}},
          {"headphone.stereo.enable", {1}}, {"headphone.stereo.widen", {60}},
          {"headphone.master.balance", {40}}},
         {}},
        {"headphone_everything_mono", 22050, 1, 441, 13230, kExact,
         Join({{{"mode", {1}}}, kHeadphoneEq,
               {{"headphone.reverb.enable", {1}}, {"headphone.reverb.room_size", {50}},
                {"headphone.reverb.wet", {30}}, {"headphone.reverb.dry", {90}},
                {"headphone.gain.enable", {1}}, {"headphone.gain.ratio", {40}},
                {"headphone.bass.enable", {1}}, {"headphone.bass.mode", {0}},
                {"headphone.bass.factor", {80}}, {"headphone.clarity.enable", {1}},
                {"headphone.clarity.mode", {0}}, {"headphone.clarity.amount", {100}},
                {"headphone.master.volume", {120}}}}),
         {}},
        {"speaker_chain", 44100, 2, 441, 22050, kExact,
         {{"mode", {2}},
          {"speaker.eq.enable", {1}}, {"speaker.eq.band", {2, 300}}, {"speaker.eq.band", {8, -400}},
          {"speaker.reverb.enable", {1}}, {"speaker.reverb.room_size", {40}}, {"speaker.reverb.wet", {20}},
          {"speaker.reverb.dry", {100}},
          {"speaker.correction.enable", {1}},
          {"speaker.gain.enable", {1}}, {"speaker.gain.ratio", {60}}, {"speaker.gain.volume", {100}},
          {"speaker.master.volume", {150}}, {"speaker.master.limiter", {70}}},
         {}},
        {"convolver_stereo_kernel", 44100, 2, 1024, 32768, kFloatStage,
         {{"mode", {1}}, {"headphone.convolver.enable", {1}}}, {3000, 2, false}},
        // Host blocks that do not divide the 4096-frame blocks of the float stage.
        {"convolver_odd_host_blocks", 44100, 2, 441, 33075, kFloatStage,
         {{"mode", {2}}, {"speaker.convolver.enable", {1}}}, {4097, 2, true}},
        {"convolver_cross_channel_mono_kernel", 48000, 2, 512, 32768, kFloatStage,
         {{"mode", {2}}, {"speaker.convolver.enable", {1}}, {"speaker.convolver.cross_channel", {30}}},
         {5000, 1, true}},
        {"surround_level2", 44100, 2, 2048, 32768, kFloatStage,
         {{"mode", {1}}, {"headphone.surround.enable", {1}}, {"headphone.surround.level", {2}}}, {}},
        // Headphone surround needs two channels; the mono convolver runs alone.
        {"mono_convolver_surround_inert", 48000, 1, 1024, 32768, kFloatStage,
         {{"mode", {1}}, {"headphone.surround.enable", {1}}, {"headphone.surround.level", {4}},
          {"headphone.convolver.enable", {1}}},
         {2000, 1, false}},
        {"convolver_into_whole_headphone_chain", 44100, 2, 1024, 32768, kFloatStageThenEq,
         Join({{{"mode", {1}}, {"headphone.convolver.enable", {1}}}, kHeadphoneEq,
               {{"headphone.reverb.enable", {1}}, {"headphone.reverb.wet", {25}},
                {"headphone.gain.enable", {1}}, {"headphone.bass.enable", {1}},
                {"headphone.clarity.enable", {1}}, {"headphone.crossfeed.enable", {1}}}}),
         {1500, 2, false}},
        {"surround_level2_with_eq", 44100, 2, 2048, 32768, kFloatStageThenEq,
         Join({{{"mode", {1}}, {"headphone.surround.enable", {1}}, {"headphone.surround.level", {2}}},
               kHeadphoneEq}),
         {}},
        // The highest rate the documentation promises: every module of each
        // chain at once, so each delay line and design meets it.
        {"headphone_everything_192k", 192000, 2, 4096, 49152, kExact,
         Join({{{"mode", {1}}}, kHeadphoneEq,
               {{"headphone.stereo.enable", {1}}, {"headphone.stereo.widen", {150}},
                {"headphone.stereo.depth", {300}},
                {"headphone.diff_surround.enable", {1}}, {"headphone.diff_surround.delay", {1500}},
                {"headphone.reverb.enable", {1}}, {"headphone.reverb.room_size", {70}},
                {"headphone.reverb.wet", {30}}, {"headphone.reverb.dry", {90}},
                {"headphone.gain.enable", {1}}, {"headphone.gain.ratio", {50}},
                {"headphone.dynamic.enable", {1}}, {"headphone.dynamic.bass_gain", {150}},
                {"headphone.bass.enable", {1}}, {"headphone.bass.mode", {1}}, {"headphone.bass.factor", {120}},
                {"headphone.clarity.enable", {1}}, {"headphone.clarity.mode", {1}},
                {"headphone.clarity.amount", {150}},
                {"headphone.crossfeed.enable", {1}}, {"headphone.crossfeed.preset", {1}}}}),
         {}},
        {"speaker_chain_192k", 192000, 2, 1920, 48000, kExact,
         {{"mode", {2}},
          {"speaker.eq.enable", {1}}, {"speaker.eq.band", {2, 300}}, {"speaker.eq.band", {8, -400}},
          {"speaker.reverb.enable", {1}}, {"speaker.reverb.room_size", {40}}, {"speaker.reverb.wet", {20}},
          {"speaker.correction.enable", {1}},
          {"speaker.gain.enable", {1}}, {"speaker.gain.ratio", {60}}},
         {}},
        {"convolver_192k", 192000, 2, 1024, 32768, kFloatStage,
         {{"mode", {1}}, {"headphone.convolver.enable", {1}}}, {3000, 2, false}},
    };
    return scenarios;
}

int32_t ParamId(const char *name) {
    for (const params::SetParamInfo &p : params::kSetParams)
        if (std::string(p.name) == name) return p.id;
    ADD_FAILURE() << "no parameter named " << name;
    return 0;
}

// What the scenario is, so that a changed table without a new recording is
// reported as such rather than as a wrong output.
std::string Describe(const Scenario &s) {
    std::ostringstream o;
    o << s.rate << "/" << s.channels << "/" << s.block << "/" << s.frames << "/" << (s.tolerance > 0 ? "float" : "fixed");
    for (const Setting &set : s.settings) {
        o << ";" << set.name;
        for (int32_t w : set.words) o << "," << w;
    }
    o << ";kernel " << s.kernel.frames << "x" << s.kernel.channels << (s.kernel.speakerSet ? "s" : "h");
    return o.str();
}

void StreamKernel(fxtest::Instance &fx, const Kernel &k) {
    const int32_t base = k.speakerSet ? 0x10030 : 0x10004;
    const std::vector<float> kernel = MakeKernel(k.frames, k.channels);
    const uint32_t transfer = 77, kernelId = 4242;
    ASSERT_EQ(fx.SetParam(base, {static_cast<int32_t>(transfer), static_cast<int32_t>(k.channels), 0}), 0);
    for (size_t at = 0; at < kernel.size(); at += 2046) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(2046, kernel.size() - at));
        ASSERT_EQ(fx.SetRecord(fxtest::ChunkRecord(base + 1, transfer, kernel.data() + at, n)), 0);
    }
    const uint32_t crc = crc32::OfFloats(kernel.data(), kernel.size());
    ASSERT_EQ(fx.SetParam(base + 2, {static_cast<int32_t>(transfer), static_cast<int32_t>(crc),
                                     static_cast<int32_t>(kernelId)}),
              0);
    int32_t reported = 0;
    ASSERT_EQ(fx.GetParam(0x800A, &reported), 0);
    ASSERT_EQ(static_cast<uint32_t>(reported), kernelId) << "the streamed kernel was not taken";
}

std::vector<int16_t> RunScenario(const Scenario &s) {
    fxtest::Instance fx;
    EXPECT_EQ(fx.Configure(s.rate, s.channels), 0);
    EXPECT_EQ(fx.Simple(EFFECT_CMD_ENABLE), 0);
    if (s.kernel.frames != 0) StreamKernel(fx, s.kernel);
    for (const Setting &set : s.settings) EXPECT_EQ(fx.SetParam(ParamId(set.name), set.words), 0) << set.name;

    std::vector<int16_t> audio = MakeInput(s.rate, s.channels, s.frames);
    for (uint32_t at = 0; at < s.frames; at += s.block) {
        const uint32_t n = std::min(s.block, s.frames - at);
        int32_t rc = fx.ProcessInPlace(audio.data() + static_cast<size_t>(at) * s.channels, n);
        EXPECT_EQ(rc, 0) << "block at frame " << at;
    }
    return audio;
}

// ---- Digests -------------------------------------------------------------

std::string Fnv1a64(const std::vector<int16_t> &samples) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (int16_t s : samples) {
        const uint16_t u = static_cast<uint16_t>(s);
        for (uint8_t byte : {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)}) {
            h ^= byte;
            h *= 0x100000001b3ull;
        }
    }
    char text[19];
    snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(h));
    return text;
}

// Per channel, per segment of kSegmentFrames: [mean, rms] in 16-bit LSB.
json Segments(const std::vector<int16_t> &samples, uint32_t channels) {
    json perChannel = json::array();
    const size_t frames = samples.size() / channels;
    for (uint32_t c = 0; c < channels; ++c) {
        json segs = json::array();
        for (size_t start = 0; start < frames; start += kSegmentFrames) {
            const size_t end = std::min(frames, start + kSegmentFrames);
            double sum = 0, squares = 0;
            for (size_t i = start; i < end; ++i) {
                const double v = samples[i * channels + c];
                sum += v;
                squares += v * v;
            }
            const double n = static_cast<double>(end - start);
            // Rounded to 1/1000 LSB so that the file reads the same everywhere.
            segs.push_back({std::round(sum / n * 1000) / 1000, std::round(std::sqrt(squares / n) * 1000) / 1000});
        }
        perChannel.push_back(segs);
    }
    return perChannel;
}

json Digest(const Scenario &s, const std::vector<int16_t> &out) {
    return json{{"scenario", Describe(s)},
                {"exact", s.tolerance == 0},
                {"fnv1a64", Fnv1a64(out)},
                {"segments", Segments(out, s.channels)}};
}

bool Recording() {
    const char *v = std::getenv("DQX_RECORD_DIGESTS");
    return v != nullptr && std::string(v) == "1";
}

json LoadRecorded() {
    std::ifstream in(kDigestFile);
    if (!in) return json::object();
    return json::parse(in, nullptr, /*allow_exceptions=*/false);
}

// Where two summaries part, for the failure message.
std::string FirstDifference(const json &want, const json &got, double tolerance) {
    for (size_t c = 0; c < want.size() && c < got.size(); ++c)
        for (size_t k = 0; k < want[c].size() && k < got[c].size(); ++k)
            for (size_t m = 0; m < 2; ++m) {
                const double a = want[c][k][m].get<double>(), b = got[c][k][m].get<double>();
                if (std::fabs(a - b) > tolerance) {
                    std::ostringstream o;
                    o << "channel " << c << ", frames " << k * kSegmentFrames << "+" << kSegmentFrames << ": "
                      << (m == 0 ? "mean " : "rms ") << b << ", recorded " << a;
                    return o.str();
                }
            }
    return "no segment summary differs";
}

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class Digests : public ::testing::TestWithParam<Scenario> {};

TEST_P(Digests, MatchTheX86Recording) {
    const Scenario &s = GetParam();
    const std::vector<int16_t> out = RunScenario(s);
    ASSERT_FALSE(::testing::Test::HasFailure());
    // A scenario whose settings changed nothing would match everywhere and
    // prove nothing; only mode 0 passes the input through.
    const bool passThrough = s.settings.empty() && s.kernel.frames == 0;
    EXPECT_EQ(passThrough, out == MakeInput(s.rate, s.channels, s.frames)) << s.name;
    const json got = Digest(s, out);
    // For a closer look at a mismatch: raw 16-bit output per scenario.
    if (const char *dir = std::getenv("DQX_DIGEST_DUMP"))
        std::ofstream(std::string(dir) + "/" + s.name + ".s16", std::ios::binary)
            .write(reinterpret_cast<const char *>(out.data()), static_cast<std::streamsize>(out.size() * 2));

    if (Recording()) GTEST_SKIP() << "recording";

    const json all = LoadRecorded();
    ASSERT_FALSE(all.is_discarded()) << kDigestFile << " is not valid JSON";
    ASSERT_TRUE(all.contains("scenarios") && all["scenarios"].contains(s.name))
        << "no recording for " << s.name << " in " << kDigestFile << "; record with DQX_RECORD_DIGESTS=1";
    const json &want = all["scenarios"][s.name];
    ASSERT_EQ(want["scenario"], got["scenario"]) << "the scenario changed since it was recorded; re-record";

    if (s.tolerance == 0) {
        EXPECT_EQ(want["fnv1a64"], got["fnv1a64"])
            << s.name << ": fixed-point output differs from x86_64; first summary difference: "
            << FirstDifference(want["segments"], got["segments"], 0.0);
        return;
    }
    const std::string diff = FirstDifference(want["segments"], got["segments"], s.tolerance);
    EXPECT_EQ(diff, "no segment summary differs") << s.name << ": beyond " << s.tolerance << " LSB";
    EXPECT_EQ(want["segments"].size(), got["segments"].size());
}

// The file laid out for reading and diffing: one scenario's fields per line,
// one line of segment summaries per channel.
std::string Layout(const json &all) {
    std::ostringstream o;
    o << "{\n \"about\": " << all["about"].dump() << ",\n \"segment_frames\": " << all["segment_frames"].dump()
      << ",\n \"scenarios\": {";
    const char *separator = "\n";
    for (const auto &[name, d] : all["scenarios"].items()) {
        o << separator << "  " << json(name).dump() << ": {\n   \"scenario\": " << d["scenario"].dump()
          << ",\n   \"exact\": " << d["exact"].dump() << ",\n   \"fnv1a64\": " << d["fnv1a64"].dump()
          << ",\n   \"segments\": [";
        const char *channelSeparator = "\n    ";
        for (const json &channel : d["segments"]) {
            o << channelSeparator << channel.dump();
            channelSeparator = ",\n    ";
        }
        o << "\n   ]\n  }";
        separator = ",\n";
    }
    o << "\n }\n}\n";
    return o.str();
}

// Writes the whole file in one process, so that a parallel test run cannot
// interleave its writes.
TEST(DigestRecording, RecordAllScenarios) {
    if (!Recording()) GTEST_SKIP() << "set DQX_RECORD_DIGESTS=1 to record";
#if !defined(__x86_64__)
    GTEST_FAIL() << "digests are recorded from the x86_64 build only";
#endif
    json all = {{"about", "Output digests recorded from the x86_64 build; see digest_test.cpp."},
                {"segment_frames", kSegmentFrames},
                {"scenarios", json::object()}};
    for (const Scenario &s : Scenarios()) {
        const std::vector<int16_t> out = RunScenario(s);
        ASSERT_FALSE(::testing::Test::HasFailure()) << s.name;
        all["scenarios"][s.name] = Digest(s, out);
    }
    std::ofstream file(kDigestFile);
    file << Layout(all);
    ASSERT_TRUE(file.good()) << "cannot write " << kDigestFile;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Digests, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario> &info) { return std::string(info.param.name); });

}  // namespace
