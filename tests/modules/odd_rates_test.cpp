// The framework's rate is unsigned and unbounded: every module takes rates of
// 0, 1 and beyond the int range without undefined arithmetic or a crash.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/BassGainTestUtil.h"
#include "modules/bass_clarity/DrelmBass.h"
#include "modules/bass_clarity/DrelmClarity.h"
#include "modules/bass_clarity/DynamicSystem.h"
#include "modules/eq_gain/PlaybackGain.h"
#include "modules/eq_gain/SpeakerCorrection.h"

namespace {

// Each module is built, set to an odd rate, enabled and run for several blocks; reaching the end
// without a crash is the main check.
TEST(OddRates, EveryModuleKeepsRunning) {
    // 2147483647 is the largest int and 2147483648 the first rate past it, so code that holds the
    // rate as an int meets both sides of the limit. A rate of 0 catches a plain integer division
    // by the rate.
    const unsigned rates[] = {0u, 1u, 22050u, 2147483647u, 2147483648u, 4000000000u, UINT32_MAX};
    for (unsigned rate : rates) {
        SCOPED_TRACE(rate);
        for (int mode : {0, 1, 2}) {
            // New objects for each mode, with the rate set before the other parameters, so no
            // state or coefficient carries over from the previous round.
            DrelmBass bass;
            bass.SetSamplingRate(rate);
            bass.SetProcessMode(mode);
            bass.SetSpeaker(80);
            bass.SetBassFactor(1.0f);
            bass.SetEnable(true);
            DrelmClarity clarity;
            clarity.SetSamplingRate(rate);
            clarity.SetProcessMode(mode);
            clarity.SetClarity(0.5f);
            clarity.SetEnable(true);
            for (int block = 0; block < 3; ++block) {
                // 2 * 1100 words are 1100 interleaved stereo frames. Process works in place, so b
                // is copied before bass overwrites a.
                std::vector<int32_t> a = bgtest::Noise(2 * 1100, 1 << 22, block + 1), b = a;
                EXPECT_EQ(bass.Process(a.data(), 1100), 1100);
                clarity.Process(b.data(), 1100);
            }
        }
        DynamicSystem dynamic;
        dynamic.SetSamplingRate(rate);
        dynamic.SetXCoeffs(200, 8000);
        dynamic.SetEnable(true);
        PlaybackGain gain;
        gain.SetSamplingRate(rate);
        gain.SetEnable(true);
        SpeakerCorrection correction;
        correction.SetSamplingRate(rate);
        correction.SetEnable(true);
        for (int block = 0; block < 3; ++block) {
            std::vector<int32_t> a = bgtest::Noise(2 * 512, 1 << 22, block + 1), b = a, c = a;
            dynamic.Process(a.data(), 512);
            gain.Process(b.data(), 512);
            correction.Process(c.data(), 512);
        }
    }
}

}  // namespace
