// The unit around its float stage: silence while the block stages fill, then
// the delivered frames, and the stage only where the mode opens it.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "convolution/Convolver.h"
#include "convolution/VHE.h"
#include "support/EffectLibrary.h"
#include "unit/ProcessUnit_FX.h"

namespace {

struct Rig {
    ProcessUnit_FX unit;
    explicit Rig(int mode) {
        effect_config_t cfg = fxtest::MakeConfig(44100, AUDIO_CHANNEL_OUT_STEREO);
        int32_t status;
        uint32_t size = 4;
        unit.command(EFFECT_CMD_SET_CONFIG, sizeof cfg, &cfg, &size, &status);
        unit.command(EFFECT_CMD_ENABLE, 0, nullptr, &size, &status);
        unit.processMode = mode;
    }
    void IdentityKernel() {
        std::vector<float> k(16, 0.0f);
        k[0] = 1.0f;
        unit.convolverModule->SetKernel(k.data(), 16);
    }
    // Runs `blocks` blocks of `frames`, an impulse at stream frame 0 on the left.
    std::vector<int16_t> Run(int blocks, int frames) {
        std::vector<int16_t> out;
        for (int b = 0; b < blocks; ++b) {
            std::vector<int16_t> s(2 * static_cast<size_t>(frames), 0);
            if (b == 0) s[0] = 10000;
            EXPECT_EQ(unit.processBuffer(s.data(), frames), 0);
            out.insert(out.end(), s.begin(), s.end());
        }
        return out;
    }
};

size_t PeakFrame(const std::vector<int16_t> &s, int channel) {
    size_t best = 0;
    for (size_t i = channel; i < s.size(); i += 2)
        if (std::abs(s[i]) > std::abs(s[best * 2 + channel])) best = i / 2;
    return best;
}

TEST(FloatStage, ConvolverBlockDelayPlusLimiterDelay) {
    for (int frames : {1024, 4096}) {
        Rig rig(1);
        rig.IdentityKernel();
        rig.unit.convolverModule->SetEnable(true);
        std::vector<int16_t> out = rig.Run(8192 / frames + 1, frames);
        // 4096 - n frames held back by the convolver's block, 255 by the limiter.
        EXPECT_EQ(PeakFrame(out, 0), static_cast<size_t>(4096 - frames + 255)) << frames;
        EXPECT_NEAR(out[2 * PeakFrame(out, 0)], 10000, 30);
        EXPECT_EQ(out[2 * PeakFrame(out, 0) + 1], 0);
    }
}

TEST(FloatStage, BothStagesStartSilentForSixCalls) {
    Rig rig(1);
    rig.IdentityKernel();
    rig.unit.convolverModule->SetEnable(true);
    rig.unit.vheModule->SetEnable(true);
    for (int call = 0; call < 8; ++call) {
        std::vector<int16_t> s(2 * 1024, 3000);
        ASSERT_EQ(rig.unit.processBuffer(s.data(), 1024), 0);
        bool silent = std::all_of(s.begin(), s.end(), [](int16_t v) { return v == 0; });
        EXPECT_EQ(silent, call < 6) << call;
    }
}

TEST(FloatStage, SpeakerModeIgnoresHeadphoneSurround) {
    Rig rig(2);
    rig.unit.vheModule->SetEnable(true);
    std::vector<int16_t> out = rig.Run(1, 1024);
    EXPECT_EQ(PeakFrame(out, 0), 255u);  // no block delay: the float stage stayed shut
    // In headphone mode the same setting opens it.
    Rig hp(1);
    hp.unit.vheModule->SetEnable(true);
    std::vector<int16_t> held = hp.Run(1, 1024);
    EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](int16_t v) { return v == 0; }));
}

}  // namespace
