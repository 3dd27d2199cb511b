// Sequences the fuzz targets found to break the effect, kept as tests through
// the shared object so that each stays fixed. Under AddressSanitizer they fail
// at the faulty access; without it, on what the framework would hear.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "convolution/Crc32.h"
#include "support/EffectLibrary.h"

namespace {

using fxtest::Instance;

std::vector<int16_t> Sine(size_t frames, int channels) {
    std::vector<int16_t> s(frames * channels);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(12000.0 * std::sin(0.013 * static_cast<double>(i)) + (i % 2 ? 3000 : -3000));
    return s;
}

// Runs the same audio through the headphone chain of an instance.
std::vector<int16_t> Headphone(Instance &fx, int channels) {
    EXPECT_EQ(fx.Simple(EFFECT_CMD_ENABLE), 0);
    EXPECT_EQ(fx.SetParam(0x10001, {1}), 0);
    EXPECT_EQ(fx.SetParam(0x10012, {1}), 0);  // reverberation, so the channels matter
    std::vector<int16_t> all;
    for (int block = 0; block < 4; ++block) {
        std::vector<int16_t> s = Sine(1024, channels);
        EXPECT_EQ(fx.ProcessInPlace(s.data(), 1024), 0);
        all.insert(all.end(), s.begin(), s.end());
    }
    return all;
}

// A configuration rejected at its format step has already stored the new
// channel count; a later configuration naming no channels succeeds. The
// instance must then run with buffers and modules of the count it reports.
TEST(FuzzFindings, ChannelCountStoredByRejectedConfigurationReachesTheBuffers) {
    Instance fx;
    ASSERT_EQ(fx.Configure(44100, 1), 0);
    effect_config_t bad = fxtest::MakeConfig(44100, AUDIO_CHANNEL_OUT_STEREO);
    bad.inputCfg.format = 3;
    EXPECT_EQ(fx.Configure(bad), -22);
    effect_config_t formatOnly = fxtest::MakeConfig(44100, AUDIO_CHANNEL_OUT_STEREO, EFFECT_CONFIG_FORMAT);
    ASSERT_EQ(fx.Configure(formatOnly), 0);
    int32_t channels = 0;
    ASSERT_EQ(fx.GetParam(0x8008, &channels), 0);
    ASSERT_EQ(channels, 2);

    Instance fresh;
    ASSERT_EQ(fresh.Configure(44100, 2), 0);
    EXPECT_EQ(Headphone(fx, 2), Headphone(fresh, 2));
}

// The framework's rate is unsigned and has no upper bound; one beyond the int
// range reaches the clarity enhancer's delay lines as a negative rate.
TEST(FuzzFindings, RateBeyondTheIntRangeReachesTheClarityEnhancer) {
    Instance fx;
    ASSERT_EQ(fx.Configure(4000000000u, 2), 0);
    ASSERT_EQ(fx.Simple(EFFECT_CMD_ENABLE), 0);
    ASSERT_EQ(fx.SetParam(0x10001, {1}), 0);
    ASSERT_EQ(fx.SetParam(0x10027, {2}), 0);  // the three-band mode
    ASSERT_EQ(fx.SetParam(0x10026, {1}), 0);
    for (int block = 0; block < 3; ++block) {
        std::vector<int16_t> s = Sine(1024, 2);
        EXPECT_EQ(fx.ProcessInPlace(s.data(), 1024), 0);
    }
}

// A chunk ID may come in the 256-byte form, whose length word counts bytes of
// a path for the name IDs; for a chunk it counts floats, and the block holds
// only 63 of them. Counting 252 floats read three times the block.
TEST(FuzzFindings, ChunkInTheNameFormReadsOnlyItsBlock) {
    Instance fx;
    ASSERT_EQ(fx.Configure(44100, 2), 0);
    ASSERT_EQ(fx.SetParam(0x10004, {0, 1, 0}), 0);  // the name form carries no transfer ID: 0
    std::vector<float> floats(63);
    for (size_t i = 0; i < floats.size(); ++i) floats[i] = i == 0 ? 1.0f : 0.01f * static_cast<float>(i);
    auto chunk = [&](int32_t length) {
        std::vector<uint8_t> value(256, 0);
        memcpy(value.data(), &length, 4);
        memcpy(value.data() + 4, floats.data(), floats.size() * sizeof(float));
        return fxtest::ParamRecord(0x10005, value.data(), 256);
    };
    EXPECT_EQ(fx.SetRecord(chunk(252)), -22);
    EXPECT_EQ(fx.SetRecord(chunk(64)), -22);
    EXPECT_EQ(fx.SetRecord(chunk(63)), 0);
    // What was taken is exactly the 63 floats of the block: its CRC commits.
    const uint32_t crc = crc32::OfFloats(floats.data(), floats.size());
    ASSERT_EQ(fx.SetParam(0x10006, {0, static_cast<int32_t>(crc), 4321}), 0);
    int32_t id = 0;
    ASSERT_EQ(fx.GetParam(0x800A, &id), 0);
    EXPECT_EQ(id, 4321);
}

}  // namespace
