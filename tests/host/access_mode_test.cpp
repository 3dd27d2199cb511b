// Output access modes and the configuration query, through the exported record:
// an accumulating output adds the effect's result to what the buffer already
// holds (other sessions' sound), a writing one overwrites it.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/EffectLibrary.h"
#include "support/TestRandom.h"

namespace {

using fxtest::Instance;
using fxtest::MakeConfig;

constexpr uint16_t kRateChanFmtAcc =
    EFFECT_CONFIG_SMP_RATE | EFFECT_CONFIG_CHANNELS | EFFECT_CONFIG_FORMAT | EFFECT_CONFIG_ACC_MODE;

effect_config_t AccessConfig(uint32_t channels, uint8_t outMode, uint16_t mask = kRateChanFmtAcc) {
    effect_config_t c = MakeConfig(48000, channels == 1 ? AUDIO_CHANNEL_OUT_MONO : AUDIO_CHANNEL_OUT_STEREO, mask);
    c.outputCfg.accessMode = outMode;
    return c;
}

// Loud input and output contents that sit at the 16-bit limits often enough
// for the sum to saturate both ways.
std::vector<int16_t> Signal(size_t samples, uint32_t seed) {
    dqx::test::Lcg rng{seed};
    std::vector<int16_t> s(samples);
    for (int16_t &v : s) {
        int32_t r = rng.Next(16);
        v = static_cast<int16_t>((r & 7) == 0 ? (r < 0 ? -32768 : 32767) : r);
    }
    return s;
}

std::vector<int16_t> Clamp16Sum(const std::vector<int16_t> &a, const std::vector<int16_t> &b) {
    std::vector<int16_t> sum(a.size());
    for (size_t i = 0; i < a.size(); ++i)
        sum[i] = static_cast<int16_t>(std::clamp<int32_t>(int32_t{a[i]} + int32_t{b[i]}, -32768, 32767));
    return sum;
}

struct ModeCase {
    const char *name;
    int32_t mode;
    std::vector<std::pair<int32_t, std::vector<int32_t>>> settings;
    uint32_t channels;
};

void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

void Prepare(Instance &inst, const ModeCase &c, uint8_t outMode) {
    ASSERT_EQ(inst.Configure(AccessConfig(c.channels, outMode)), 0);
    ASSERT_EQ(inst.Simple(EFFECT_CMD_ENABLE), 0);
    ASSERT_EQ(inst.SetParam(0x10001, {c.mode}), 0);
    for (const auto &[id, words] : c.settings) ASSERT_EQ(inst.SetParam(id, words), 0);
}

class Accumulate : public ::testing::TestWithParam<ModeCase> {};

// Two instances with the same settings: one writes (the reference of what the
// effect makes of the input), the other accumulates onto other audio. After a
// write-mode configuration the second one overwrites again.
TEST_P(Accumulate, AddsToOutputWithSaturationUntilWriteModeReturns) {
    const ModeCase &c = GetParam();
    constexpr size_t kFrames = 256;
    const size_t n = kFrames * c.channels;
    Instance writer, adder;
    Prepare(writer, c, EFFECT_BUFFER_ACCESS_WRITE);
    Prepare(adder, c, EFFECT_BUFFER_ACCESS_ACCUMULATE);

    bool changed = false;
    for (uint32_t block = 0; block < 4; ++block) {
        std::vector<int16_t> in = Signal(n, 11 + block), other = Signal(n, 101 + block);
        std::vector<int16_t> processed(n, 0), out = other;
        ASSERT_EQ(writer.Process(in.data(), processed.data(), kFrames), 0);
        ASSERT_EQ(adder.Process(in.data(), out.data(), kFrames), 0);
        if (c.mode == 0) {
            EXPECT_EQ(processed, in);
        }
        changed = changed || processed != in;
        EXPECT_EQ(out, Clamp16Sum(other, processed)) << "block " << block;
    }
    EXPECT_EQ(changed, c.mode != 0) << "the settings must change the sound in modes 1 and 2";

    // Same rate and channels: the modules keep their state, only the access mode changes.
    ASSERT_EQ(adder.Configure(AccessConfig(c.channels, EFFECT_BUFFER_ACCESS_WRITE)), 0);
    std::vector<int16_t> in = Signal(n, 7), processed(n, 0), out = Signal(n, 8);
    ASSERT_EQ(writer.Process(in.data(), processed.data(), kFrames), 0);
    ASSERT_EQ(adder.Process(in.data(), out.data(), kFrames), 0);
    EXPECT_EQ(out, processed);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Accumulate,
    ::testing::Values(ModeCase{"passthrough", 0, {}, 2}, ModeCase{"passthrough_mono", 0, {}, 1},
                      ModeCase{"headphone", 1, {{0x1000A, {1}}, {0x1000B, {2, 600}}, {0x1002B, {140}}}, 2},
                      ModeCase{"speaker", 2, {{0x10034, {1}}, {0x10035, {7, -500}}, {0x10041, {60}}}, 2},
                      ModeCase{"speaker_mono", 2, {{0x10041, {180}}}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Accumulate, InPlaceAndInactiveCalls) {
    Instance inst;
    ASSERT_EQ(inst.Configure(AccessConfig(2, EFFECT_BUFFER_ACCESS_ACCUMULATE)), 0);
    std::vector<int16_t> in = Signal(2 * 128, 3), other = Signal(2 * 128, 4);

    // Disabled: the frames pass unprocessed, and are still added to the output.
    std::vector<int16_t> out = other;
    EXPECT_EQ(inst.Process(in.data(), out.data(), 128), -61);
    EXPECT_EQ(out, Clamp16Sum(other, in));

    // In place there is nothing else in the buffer to keep: mode 0 leaves it as it is.
    ASSERT_EQ(inst.Simple(EFFECT_CMD_ENABLE), 0);
    std::vector<int16_t> same = in;
    EXPECT_EQ(inst.ProcessInPlace(same.data(), 128), 0);
    EXPECT_EQ(same, in);
}

TEST(Accumulate, CallsLongerThanTheConfiguredBuffers) {
    // 10000 frames with no buffer size configured: more than the scratch made at
    // configuration time, so the call is taken in pieces.
    Instance inst;
    ASSERT_EQ(inst.Configure(AccessConfig(2, EFFECT_BUFFER_ACCESS_ACCUMULATE)), 0);
    ASSERT_EQ(inst.Simple(EFFECT_CMD_ENABLE), 0);
    std::vector<int16_t> in = Signal(2 * 10000, 5), other = Signal(2 * 10000, 6), out = other;
    EXPECT_EQ(inst.Process(in.data(), out.data(), 10000), 0);
    EXPECT_EQ(out, Clamp16Sum(other, in));
}

TEST(Accumulate, AccessModeIsTakenOnlyWhenTheMaskCarriesIt) {
    Instance inst;
    const uint16_t noAcc = kRateChanFmtAcc & ~EFFECT_CONFIG_ACC_MODE;
    std::vector<int16_t> in = Signal(2 * 64, 9), other = Signal(2 * 64, 10), out = other;
    ASSERT_EQ(inst.Configure(AccessConfig(2, EFFECT_BUFFER_ACCESS_ACCUMULATE, noAcc)), 0);
    ASSERT_EQ(inst.Simple(EFFECT_CMD_ENABLE), 0);
    EXPECT_EQ(inst.Process(in.data(), out.data(), 64), 0);
    EXPECT_EQ(out, in);

    ASSERT_EQ(inst.Configure(AccessConfig(2, EFFECT_BUFFER_ACCESS_ACCUMULATE)), 0);
    // A later configuration without the access mode keeps it.
    ASSERT_EQ(inst.Configure(AccessConfig(2, EFFECT_BUFFER_ACCESS_WRITE, noAcc)), 0);
    out = other;
    EXPECT_EQ(inst.Process(in.data(), out.data(), 64), 0);
    EXPECT_EQ(out, Clamp16Sum(other, in));
}

// ---- the configuration query ----

int32_t GetConfig(Instance &inst, effect_config_t *reply, uint32_t *size) {
    return inst.Command(EFFECT_CMD_GET_CONFIG, 0, nullptr, size, reply);
}

void ExpectSide(const buffer_config_t &got, const audio_buffer_t &buffer, uint32_t rate, uint32_t channelMask,
                const buffer_provider_t &provider, uint8_t accessMode) {
    EXPECT_EQ(got.buffer.frameCount, buffer.frameCount);
    EXPECT_EQ(got.buffer.raw, buffer.raw);
    EXPECT_EQ(got.samplingRate, rate);
    EXPECT_EQ(got.channels, channelMask);
    EXPECT_EQ(got.bufferProvider.getBuffer, provider.getBuffer);
    EXPECT_EQ(got.bufferProvider.releaseBuffer, provider.releaseBuffer);
    EXPECT_EQ(got.bufferProvider.cookie, provider.cookie);
    EXPECT_EQ(got.format, AUDIO_FORMAT_PCM_16_BIT);
    EXPECT_EQ(got.accessMode, accessMode);
    EXPECT_EQ(got.mask, EFFECT_CONFIG_ALL);
}

int32_t NoBuffer(void *, audio_buffer_t *) { return -1; }
int32_t NoRelease(void *, audio_buffer_t *) { return 0; }

TEST(GetConfig, ReportsWhatIsInForce) {
    Instance inst;
    effect_config_t reply;
    memset(&reply, 0xA5, sizeof reply);
    uint32_t size = sizeof reply;
    ASSERT_EQ(GetConfig(inst, &reply, &size), 0);
    EXPECT_EQ(size, sizeof(effect_config_t));
    const buffer_provider_t none{};
    ExpectSide(reply.inputCfg, {}, 44100, AUDIO_CHANNEL_OUT_STEREO, none, EFFECT_BUFFER_ACCESS_READ);
    ExpectSide(reply.outputCfg, {}, 44100, AUDIO_CHANNEL_OUT_STEREO, none, EFFECT_BUFFER_ACCESS_WRITE);

    std::vector<int16_t> a(512), b(512);
    int cookieIn = 0, cookieOut = 0;
    effect_config_t cfg = AccessConfig(1, EFFECT_BUFFER_ACCESS_ACCUMULATE, EFFECT_CONFIG_ALL);
    cfg.inputCfg.buffer.frameCount = 512;
    cfg.inputCfg.buffer.s16 = a.data();
    cfg.outputCfg.buffer.frameCount = 512;
    cfg.outputCfg.buffer.s16 = b.data();
    cfg.inputCfg.bufferProvider = {NoBuffer, NoRelease, &cookieIn};
    cfg.outputCfg.bufferProvider = {NoBuffer, NoRelease, &cookieOut};
    ASSERT_EQ(inst.Configure(cfg), 0);
    memset(&reply, 0xA5, sizeof reply);
    size = sizeof reply;
    ASSERT_EQ(GetConfig(inst, &reply, &size), 0);
    EXPECT_EQ(size, sizeof(effect_config_t));
    ExpectSide(reply.inputCfg, cfg.inputCfg.buffer, 48000, AUDIO_CHANNEL_OUT_MONO, cfg.inputCfg.bufferProvider,
               EFFECT_BUFFER_ACCESS_READ);
    ExpectSide(reply.outputCfg, cfg.outputCfg.buffer, 48000, AUDIO_CHANNEL_OUT_MONO, cfg.outputCfg.bufferProvider,
               EFFECT_BUFFER_ACCESS_ACCUMULATE);

    // What the query answers is a configuration the effect accepts as it is.
    effect_config_t again = reply, after;
    ASSERT_EQ(inst.Configure(again), 0);
    size = sizeof after;
    ASSERT_EQ(GetConfig(inst, &after, &size), 0);
    EXPECT_EQ(0, memcmp(&after, &reply, sizeof reply));
}

TEST(GetConfig, RefusesAReplyWithoutRoom) {
    Instance inst;
    unsigned char reply[sizeof(effect_config_t) + 8];
    memset(reply, 0x5A, sizeof reply);
    uint32_t size = sizeof(effect_config_t) - 1;
    EXPECT_EQ(inst.Command(EFFECT_CMD_GET_CONFIG, 0, nullptr, &size, reply), -22);
    EXPECT_EQ(size, sizeof(effect_config_t) - 1);
    EXPECT_EQ(inst.Command(EFFECT_CMD_GET_CONFIG, 0, nullptr, nullptr, reply), -22);
    size = sizeof reply;
    EXPECT_EQ(inst.Command(EFFECT_CMD_GET_CONFIG, 0, nullptr, &size, nullptr), -22);
    EXPECT_EQ(size, sizeof reply);
    EXPECT_TRUE(std::all_of(reply, reply + sizeof reply, [](unsigned char v) { return v == 0x5A; }));

    // A larger reply gets the record and the size of the record.
    EXPECT_EQ(inst.Command(EFFECT_CMD_GET_CONFIG, 0, nullptr, &size, reply), 0);
    EXPECT_EQ(size, sizeof(effect_config_t));
    EXPECT_EQ(reply[sizeof(effect_config_t)], 0x5A);

    // The neighbouring codes are still answered by doing nothing.
    for (uint32_t code : {9u, 13u, 15u}) {
        int32_t untouched = 4321;
        uint32_t small = sizeof untouched;
        EXPECT_EQ(inst.Command(code, 0, nullptr, &small, &untouched), 0) << code;
        EXPECT_EQ(untouched, 4321) << code;
        EXPECT_EQ(small, sizeof untouched) << code;
    }
}

}  // namespace
