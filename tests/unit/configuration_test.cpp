// How the unit reacts to a new configuration from the framework.
#include <vector>

#include <gtest/gtest.h>

#include "buffers/AdaptiveBuffer_FPI32.h"
#include "buffers/WaveBuffer.h"
#include "modules/eq_gain/IIRFilter.h"
#include "modules/eq_gain/SoftwareLimiter.h"
#include "support/EffectLibrary.h"
#include "unit/ProcessUnit_FX.h"

namespace {

// Sends the configuration straight to a unit object, without the shared library, so the tests can
// read and set the unit's fields.
int32_t Configure(ProcessUnit_FX &unit, uint32_t rate, uint32_t channels) {
    effect_config_t cfg = fxtest::MakeConfig(rate, channels == 1 ? AUDIO_CHANNEL_OUT_MONO : AUDIO_CHANNEL_OUT_STEREO);
    int32_t status = 12345;
    uint32_t size = 4;
    unit.command(EFFECT_CMD_SET_CONFIG, sizeof cfg, &cfg, &size, &status);
    return status;
}

// With one channel only the left limiter may advance. Its position wraps at 256, so 300 samples
// leave it at 300 - 256 = 44, while the right one stays at 0.
TEST(UnitConfiguration, StereoToMonoRecreatesBuffersAndUsesOneLimiter) {
    ProcessUnit_FX unit;
    ASSERT_EQ(Configure(unit, 44100, 2), 0);
    ASSERT_EQ(Configure(unit, 44100, 1), 0);
    EXPECT_EQ(unit.frameBuffer->GetChannels(), 1u);
    EXPECT_EQ(unit.floatBuffer->channelCount, 1u);
    EXPECT_TRUE(unit.modulesReady);
    unit.hostEnabled = true;
    unit.processMode = 1;
    std::vector<int16_t> s(300, 1000);
    ASSERT_EQ(unit.processBuffer(s.data(), 300), 0);
    EXPECT_EQ(unit.limiterLeft->writePos, 300 % 256);
    EXPECT_EQ(unit.limiterRight->writePos, 0);
    EXPECT_EQ(s[254], 0);
    EXPECT_NE(s[255], 0);  // 255 samples of delay in the one channel
}

// The pointers are compared to show that a new rate alone does not reallocate the buffers. The
// gain of 5 is a marker: a reset replaces it with 0x1000000, so its value tells whether one took
// place.
TEST(UnitConfiguration, RateChangeKeepsBuffersAndResets) {
    ProcessUnit_FX unit;
    ASSERT_EQ(Configure(unit, 44100, 2), 0);
    AdaptiveBuffer_FPI32 *frames = unit.frameBuffer;
    WaveBuffer_R32 *floats = unit.floatBuffer;
    unit.limiterLeft->appliedGain = 5;
    ASSERT_EQ(Configure(unit, 48000, 2), 0);
    EXPECT_EQ(unit.frameBuffer, frames);
    EXPECT_EQ(unit.floatBuffer, floats);
    EXPECT_EQ(unit.limiterLeft->appliedGain, 0x1000000);
    // The same configuration again resets nothing.
    unit.limiterLeft->appliedGain = 5;
    ASSERT_EQ(Configure(unit, 48000, 2), 0);
    EXPECT_EQ(unit.limiterLeft->appliedGain, 5);
}

// A rejected configuration can still leave its rate behind: samplingRate moves from 48000 to 44100
// and configValid turns false. The marker gain of 5 survives, so the limiter was not reset.
TEST(UnitConfiguration, RejectedConfigurationChangesNothingElse) {
    ProcessUnit_FX unit;
    ASSERT_EQ(Configure(unit, 48000, 2), 0);
    unit.limiterLeft->appliedGain = 5;
    effect_config_t cfg = fxtest::MakeConfig(44100, AUDIO_CHANNEL_OUT_STEREO);
    cfg.outputCfg.format = 3;  // the new rate is taken before the format fails
    int32_t status = 0;
    uint32_t size = 4;
    unit.command(EFFECT_CMD_SET_CONFIG, sizeof cfg, &cfg, &size, &status);
    EXPECT_EQ(status, -22);
    EXPECT_FALSE(unit.configValid);
    EXPECT_EQ(unit.samplingRate, 44100u);
    EXPECT_EQ(unit.limiterLeft->appliedGain, 5);
    // A record too short to be a configuration is refused outright.
    size = 4;
    // One byte less than the structure is enough for refusal.
    unit.command(EFFECT_CMD_SET_CONFIG, sizeof cfg - 1, &cfg, &size, &status);
    EXPECT_EQ(status, -22);
}

// After the refusal the unit and its modules disagree: the unit holds 48000 while the equalizer
// still has 44100. The next accepted configuration must bring the modules up to the stored rate,
// even though it names no rate itself.
TEST(UnitConfiguration, RateStoredByARejectedConfigurationReachesTheModulesLater) {
    ProcessUnit_FX unit;
    effect_config_t cfg = fxtest::MakeConfig(48000, 0x3F);  // the rate is taken, the mask refused
    int32_t status = 0;
    uint32_t size = 4;
    unit.command(EFFECT_CMD_SET_CONFIG, sizeof cfg, &cfg, &size, &status);
    ASSERT_EQ(status, -22);
    EXPECT_EQ(unit.samplingRate, 48000u);
    EXPECT_EQ(unit.equalizerModule->sampleRate, 44100);
    // The mask names only the buffer field, so the zero rate and zero channels are not taken as
    // new values.
    effect_config_t bufferOnly = fxtest::MakeConfig(0, 0, EFFECT_CONFIG_BUFFER);
    size = 4;
    unit.command(EFFECT_CMD_SET_CONFIG, sizeof bufferOnly, &bufferOnly, &size, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(unit.equalizerModule->sampleRate, 48000);
}

// Enabling resets only on the change from disabled to enabled, shown by the marker gain being
// replaced the first time and kept the second.
TEST(UnitProcessing, EnableWhileDisabledResetsAndModeZeroPassesThrough) {
    ProcessUnit_FX unit;
    ASSERT_EQ(Configure(unit, 44100, 2), 0);
    unit.limiterLeft->appliedGain = 5;
    int32_t status;
    uint32_t size = 4;
    unit.command(EFFECT_CMD_ENABLE, 0, nullptr, &size, &status);
    EXPECT_EQ(unit.limiterLeft->appliedGain, 0x1000000);
    unit.limiterLeft->appliedGain = 5;
    unit.command(EFFECT_CMD_ENABLE, 0, nullptr, &size, &status);  // already enabled
    EXPECT_EQ(unit.limiterLeft->appliedGain, 5);
    // No mode has been set on this unit, so the samples must come back unchanged with status 0.
    std::vector<int16_t> s = {1, -2, 3, -4};
    EXPECT_EQ(unit.processBuffer(s.data(), 2), 0);
    EXPECT_EQ(s, (std::vector<int16_t>{1, -2, 3, -4}));
    // A null buffer and a frame count of zero are both refused with -22.
    EXPECT_EQ(unit.processBuffer(nullptr, 2), -22);
    EXPECT_EQ(unit.processBuffer(s.data(), 0), -22);
    // With a mode chosen but the modules not ready, processing still reports 0 and leaves the
    // audio untouched.
    unit.modulesReady = false;
    unit.processMode = 1;
    EXPECT_EQ(unit.processBuffer(s.data(), 2), 0);
    EXPECT_EQ(s, (std::vector<int16_t>{1, -2, 3, -4}));
}

}  // namespace
