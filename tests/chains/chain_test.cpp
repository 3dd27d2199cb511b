// Both chains end to end through the shared object, with every fixed-point
// module of the mode enabled, as the controlling application would set them.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/EffectApi.h"
#include "support/EffectLibrary.h"

namespace {

using Words = std::vector<int32_t>;

// One parameter write. Some ids take two words, and the same id may appear again with another
// first word, so the list is sent in order without merging entries.
struct Setting {
    int32_t id;
    Words words;
};

// Stereo music-like test signal: a bass line, a chord, a hi-hat of noise, and
// the two channels differing; mono takes the left channel. About -10 dBFS peak.
std::vector<int16_t> Music(size_t frames, unsigned channels, double rate, uint32_t seed = 7) {
    // Samples are interleaved, so frame n starts at n * channels.
    std::vector<int16_t> v(frames * channels);
    for (size_t n = 0; n < frames; ++n) {
        const double t = n / rate;
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits of the seed map to the range from -1 up to just below 1. The noise is at
        // full level for the first 30 ms of each quarter second and at a twentieth of it
        // otherwise.
        const double noise = (static_cast<double>(seed >> 8) / 8388608.0 - 1.0) * (fmod(t, 0.25) < 0.03 ? 1.0 : 0.05);
        const double bass = sin(2 * M_PI * (fmod(t, 1.0) < 0.5 ? 55.0 : 73.4) * t);
        const double chord = sin(2 * M_PI * 440.0 * t) + 0.7 * sin(2 * M_PI * 554.4 * t) + 0.5 * sin(2 * M_PI * 659.3 * t);
        // The amplitudes add up to at most 0.12 + 0.05 * 2.2 + 0.04 = 0.27, so the conversion to
        // 16 bits below cannot overflow.
        const double left = 0.12 * bass + 0.05 * chord + 0.04 * noise;
        const double right = 0.12 * bass + 0.05 * sin(2 * M_PI * 523.3 * t + 0.3) + 0.04 * noise;
        v[n * channels] = static_cast<int16_t>(lround(left * 32767));
        if (channels == 2) v[n * channels + 1] = static_cast<int16_t>(lround(right * 32767));
    }
    return v;
}

// The arguments vary a few entries of an otherwise fixed list: bassMode goes to both 0x10023 and
// 0x1002A, clarityMode to 0x10027, and bandPath picks one of two word pairs for 0x1001E.
std::vector<Setting> HeadphoneSettings(int bassMode, int clarityMode, bool bandPath) {
    return {
        {0x1000A, {1}},        {0x1000B, {0, 300}},  {0x1000B, {3, -250}}, {0x1000B, {9, 400}},
        {0x1000C, {1}},        {0x1000D, {150}},     {0x1000E, {120}},     {0x1000F, {300}},
        {0x10010, {1}},        {0x10011, {400}},     {0x10012, {1}},       {0x10013, {50}},
        {0x10014, {80}},       {0x10015, {40}},      {0x10016, {25}},      {0x10017, {80}},
        {0x10018, {1}},        {0x10019, {100}},     {0x1001A, {100}},     {0x1001B, {300}},
        {0x1001C, {1}},        {0x1001D, {1}},       {0x1001E, bandPath ? Words{200, 8000} : Words{120, 11025}},
        {0x1001F, {40, 80}},   {0x10020, {150, 80}}, {0x10021, {300}},     {0x10022, {1}},
        {0x10023, {bassMode}}, {0x10024, {80}},      {0x10025, {150}},     {0x10026, {1}},
        {0x10027, {clarityMode}}, {0x10028, {80}},   {0x10029, {1}},       {0x1002A, {bassMode}},
        {0x1002B, {90}},       {0x1002C, {20}},      {0x1002D, {95}},
    };
}

// The list for mode 2 takes no arguments, so scenarios of that mode differ only in channels, rate
// and block size.
std::vector<Setting> SpeakerSettings() {
    return {
        {0x10034, {1}}, {0x10035, {1, 400}}, {0x10035, {7, -300}}, {0x10036, {1}}, {0x10037, {40}},
        {0x10038, {70}}, {0x10039, {50}}, {0x1003A, {20}}, {0x1003B, {90}}, {0x1003C, {1}},
        {0x1003D, {1}}, {0x1003E, {150}}, {0x1003F, {100}}, {0x10040, {200}}, {0x10041, {100}},
        {0x10042, {98}},
    };
}

// One run of a chain, with block counted in frames. The last three fields reach the effect only in
// mode 1; in mode 2 they merely appear in the test name.
struct Scenario {
    int mode;
    unsigned channels;
    uint32_t rate;
    size_t block;
    int bassMode, clarityMode;
    bool bandPath;
};

// GoogleTest needs parameter names that are unique and made of letters, digits and underscores.
// Mode, channels, rate and block already tell the scenarios apart.
std::string Name(const Scenario &s) {
    return "mode" + std::to_string(s.mode) + (s.channels == 1 ? "_mono_" : "_stereo_") + std::to_string(s.rate) + "_" +
           std::to_string(s.block) + "_bass" + std::to_string(s.bassMode) + "_clarity" + std::to_string(s.clarityMode) +
           (s.bandPath ? "_bands" : "");
}

std::vector<Scenario> AllScenarios() {
    std::vector<Scenario> all;
    int k = 0;
    for (int mode : {1, 2})
        for (unsigned channels : {2u, 1u})
            for (uint32_t rate : {44100u, 48000u})
                for (size_t block : {256u, 1024u, 4096u}) {
                    // The 24 combinations share out the module modes by their running number
                    // instead of multiplying the runs. For k = 7 this is mode 1, mono, 44100 Hz
                    // and block 1024, with bassMode 1, clarityMode 2 and bandPath on. Since the
                    // block loop also has three steps, bassMode follows the block size: 0 with
                    // 256, 1 with 1024, 2 with 4096.
                    all.push_back({mode, channels, rate, block, k % 3, (k / 3) % 3, k % 2 == 1});
                    ++k;
                }
    return all;
}

// Brings an instance to a playing state: format, enable, mode, then the parameters of that mode.
// The assertions need a void function, and a failing one ends only this function, not the calling
// test.
void Start(fxtest::Instance &fx, const Scenario &s) {
    ASSERT_EQ(fx.Configure(s.rate, s.channels), 0);
    ASSERT_EQ(fx.Simple(EFFECT_CMD_ENABLE), 0);
    ASSERT_EQ(fx.SetParam(0x10001, {s.mode}), 0);
    const std::vector<Setting> settings = s.mode == 1 ? HeadphoneSettings(s.bassMode, s.clarityMode, s.bandPath)
                                                      : SpeakerSettings();
    for (const Setting &p : settings) ASSERT_EQ(fx.SetParam(p.id, p.words), 0) << std::hex << p.id;
}

// Runs the whole signal in host blocks, out of place, and checks that every
// call fills exactly its own frames.
std::vector<int16_t> RunBlocks(fxtest::Instance &fx, const std::vector<int16_t> &in, unsigned channels, size_t block) {
    constexpr int16_t kGuard = 0x5A5A;
    std::vector<int16_t> out;
    const size_t frames = in.size() / channels;
    for (size_t at = 0; at < frames; at += block) {
        // The last block may be short: 132300 frames in blocks of 1024 end with one of 204.
        const size_t n = std::min(block, frames - at);
        std::vector<int16_t> src(in.begin() + at * channels, in.begin() + (at + n) * channels);
        // The 64 extra samples hold a guard value, so a chain that writes a whole internal block
        // for a short call is caught.
        std::vector<int16_t> dst(n * channels + 64, kGuard);
        EXPECT_EQ(fx.Process(src.data(), dst.data(), n), 0);
        for (size_t i = n * channels; i < dst.size(); ++i) EXPECT_EQ(dst[i], kGuard) << "written past the frames";
        out.insert(out.end(), dst.begin(), dst.begin() + n * channels);
    }
    return out;
}

// Level of the samples from "from" up to but not including "to", over all channels together,
// relative to full scale. The range must not be empty, as its length is a divisor; the tiny addend
// turns pure silence into -300 dB instead of a logarithm of zero.
double RmsDb(const std::vector<int16_t> &v, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
    return 10.0 * log10(sum / (to - from) / (32768.0 * 32768.0) + 1e-30);
}

class Chains : public ::testing::TestWithParam<Scenario> {};

TEST_P(Chains, SoundAndWellFormed) {
    const Scenario s = GetParam();
    fxtest::Instance fx;
    Start(fx, s);
    // Three seconds are run and only the last is judged, which leaves two for the chain to fill
    // its buffers and settle.
    const size_t frames = 3 * s.rate;
    const std::vector<int16_t> in = Music(frames, s.channels, s.rate);
    const std::vector<int16_t> out = RunBlocks(fx, in, s.channels, s.block);
    ASSERT_EQ(out.size(), in.size());

    // The last second: audible, not pinned at full scale, not the input unchanged.
    const size_t from = 2 * s.rate * s.channels;
    const double level = RmsDb(out, from, out.size());
    EXPECT_GT(level, -45.0);
    EXPECT_LT(level, -1.0);
    size_t pinned = 0;
    for (size_t i = from; i < out.size(); ++i) pinned += (out[i] == 32767 || out[i] == -32768);
    // Fewer than one sample in a hundred may sit at either 16-bit limit: for stereo at 44100 Hz
    // that is below 882 of 88200.
    EXPECT_LT(pinned, (out.size() - from) / 100);
    EXPECT_NE(std::vector<int16_t>(out.begin() + from, out.end()), std::vector<int16_t>(in.begin() + from, in.end()));

    // Same commands, same signal, same host blocks: the same samples.
    fxtest::Instance again;
    Start(again, s);
    // A second instance must match sample for sample, so output that depended on leftover memory
    // or on state shared between instances could fail here.
    EXPECT_EQ(RunBlocks(again, in, s.channels, s.block), out);
}

INSTANTIATE_TEST_SUITE_P(All, Chains, ::testing::ValuesIn(AllScenarios()),
                         [](const ::testing::TestParamInfo<Scenario> &i) { return Name(i.param); });

// Each module of this family is reached through its own switch: turning it
// off alone changes the chain's output.
TEST(ChainRouting, EachSwitchReachesItsModule) {
    // Each id is one that Start sets to 1 for its mode, so writing 0 afterwards is a real change.
    const struct {
        int mode;
        int32_t enableId;
    } cases[] = {{1, 0x10018}, {1, 0x1001C}, {1, 0x10022}, {1, 0x10026}, {2, 0x1003C}, {2, 0x1003D}};
    const std::vector<int16_t> in = Music(2 * 44100, 2, 44100.0);
    for (const auto &c : cases) {
        const Scenario s{c.mode, 2, 44100, 1024, 0, 1, false};
        fxtest::Instance all, without;
        Start(all, s);
        Start(without, s);
        // The switch goes off before any audio runs, so the two instances differ in this one
        // parameter from the first block on.
        ASSERT_EQ(without.SetParam(c.enableId, {0}), 0);
        EXPECT_NE(RunBlocks(all, in, 2, 1024), RunBlocks(without, in, 2, 1024)) << std::hex << c.enableId;
    }
}

// Mid-stream events: a real mode change and a
// reset clear every module and the limiters, so the output restarts with the
// limiters' 255 frames of silence; the same mode again changes nothing; mode 0
// passes the input untouched.
TEST(ChainEvents, ModeChangeAndResetMidStream) {
    // Each row is applied to a chain playing in mode 1, so value 1 is no change. The out-of-range
    // mode must still be answered with 0 and leave the sound running, and restarts tells whether
    // silence is expected at the start of the next block.
    const struct {
        const char *name;
        int32_t id;  // 0: EFFECT_CMD_RESET
        int32_t value;
        bool restarts;
        bool passThrough;
    } events[] = {
        {"to speaker mode", 0x10001, 2, true, false},
        {"same mode again", 0x10001, 1, false, false},
        {"out-of-range mode", 0x10001, 3, false, false},
        {"framework reset", 0, 0, true, false},
        {"reset parameter", 0x9003, 0, true, false},
        {"to mode 0", 0x10001, 0, true, true},
    };
    for (unsigned channels : {2u, 1u}) {
        for (const auto &e : events) {
            SCOPED_TRACE(std::string(e.name) + (channels == 1 ? " mono" : " stereo"));
            const Scenario s{1, channels, 44100, 1024, 1, 2, false};
            fxtest::Instance fx;
            Start(fx, s);
            // These are sent while mode 1 is active and must be kept for the later switch;
            // otherwise the speaker chain would start without them.
            for (const Setting &p : SpeakerSettings()) fx.SetParam(p.id, p.words);  // ready for mode 2 too
            const std::vector<int16_t> in = Music(4 * 44100, channels, 44100.0);
            const size_t half = 2 * 44100;
            std::vector<int16_t> first(in.begin(), in.begin() + half * channels);
            const std::vector<int16_t> before = RunBlocks(fx, first, channels, 1024);
            // The chain has to be sounding before the event, or the silence checked afterwards
            // would prove nothing about the restart.
            ASSERT_GT(RmsDb(before, before.size() / 2, before.size()), -45.0);

            if (e.id == 0)
                ASSERT_EQ(fx.Command(EFFECT_CMD_RESET, 0, nullptr, nullptr, nullptr), 0);  // no reply
            else
                ASSERT_EQ(fx.SetParam(e.id, {e.value}), 0);

            std::vector<int16_t> second(in.begin() + half * channels, in.end());
            const std::vector<int16_t> after = RunBlocks(fx, second, channels, 1024);
            if (e.passThrough) {
                // Equality over the whole second half means mode 0 adds neither delay nor gain, so
                // the silence and level checks do not apply to it.
                EXPECT_EQ(after, second);
                continue;
            }
            bool silentStart = true;
            // For stereo this covers 510 samples. Without a restart at least one of them must be
            // nonzero, which shows that the running state was kept.
            for (size_t i = 0; i < 255 * channels; ++i) silentStart = silentStart && after[i] == 0;
            EXPECT_EQ(silentStart, e.restarts);
            EXPECT_GT(RmsDb(after, after.size() / 2, after.size()), -45.0) << "sound after the event";
        }
    }
}

}  // namespace
