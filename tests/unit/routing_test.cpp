// Every SET_PARAM ID reaches its setter with the converted value.
#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "convolution/Convolver.h"
#include "convolution/VHE.h"
#include "modules/bass_clarity/DrelmBass.h"
#include "modules/bass_clarity/DrelmClarity.h"
#include "modules/bass_clarity/DynamicSystem.h"
#include "modules/eq_gain/IIRFilter.h"
#include "modules/eq_gain/PlaybackGain.h"
#include "modules/eq_gain/SoftwareLimiter.h"
#include "modules/eq_gain/SpeakerCorrection.h"
#include "modules/reverb/Reverberation.h"
#include "modules/stereo/ColorfulMusic.h"
#include "modules/stereo/Cure.h"
#include "modules/stereo/DiffSurround.h"
#include "support/EffectLibrary.h"
#include "unit/ParamTable.h"
#include "unit/ProcessUnit_FX.h"

namespace {

// Sends parameter records to a ProcessUnit_FX through its command entry and then reads the unit's
// own fields in-process, so both the routing of an ID and the conversion of its value are checked.
// A Route couples an ID and its value words with a predicate that tells whether the value has
// arrived. The main test runs each row on a fresh unit and wants the predicate false before the
// send and true after it, so a new row needs a value that differs from the unit's starting state.
// SharedRoutes builds the rows that two IDs have in common, and the tests after the main one cover
// the order of sends and ignored values.
struct Route {
    int32_t id;
    std::vector<int32_t> words;
    std::function<bool(ProcessUnit_FX &)> reached;
};

// The status starts at 12345, so a command that writes no reply can't be mistaken for the success
// answer 0. The size of 4 tells the unit that the reply has room for one int32_t.
int32_t Send(ProcessUnit_FX &unit, int32_t id, const std::vector<int32_t> &words) {
    std::vector<uint8_t> r = fxtest::ParamRecord(id, words);
    int32_t status = 12345;
    uint32_t size = 4;
    unit.command(EFFECT_CMD_SET_PARAM, static_cast<uint32_t>(r.size()), r.data(), &size, &status);
    return status;
}

// Routes shared by the headphone ID and its speaker twin.
std::vector<Route> SharedRoutes(int32_t convEnable, int32_t cross, int32_t eqEnable, int32_t eqBand,
                                int32_t revEnable, int32_t gainEnable, int32_t volume, int32_t gate) {
    // The reverb and gain IDs are counted up from their enable ID, which holds because both sets
    // number them without gaps: 0x10012 to 0x10017 and 0x10036 to 0x1003B for the reverb.
    // Neighbouring reverb rows carry different values, 40 to 44, so a value that lands in the
    // wrong field is noticed. The convolver is switched on with 5 to show that a switch takes a
    // value other than 1.
    return {
        {convEnable, {5}, [](ProcessUnit_FX &u) { return u.convolverModule->GetEnabled(); }},
        {cross, {50}, [](ProcessUnit_FX &u) { return u.convolverModule->crossChannelAmount == 0.5f; }},
        {eqEnable, {1}, [](ProcessUnit_FX &u) { return u.equalizerModule->isEnabled; }},
        {eqBand, {3, -350}, [](ProcessUnit_FX &u) {
             // The level is in hundredths of a decibel: -350 is -3.5 dB, a factor of about 0.668.
             // Times the 0.636 scale and 2^24, plus 0.5 for rounding, that gives about 7.13
             // million.
             return u.equalizerModule->bandGain[3] == static_cast<int32_t>(std::pow(10.0, static_cast<double>(-3.5f) / 20.0) *
                                                                          0.6360588843533843 * 16777216.0 + 0.5);
         }},
        {revEnable, {1}, [](ProcessUnit_FX &u) { return u.reverbModule->isEnabled; }},
        {revEnable + 1, {40}, [](ProcessUnit_FX &u) { return u.reverbModule->requestedRoomSize == 0.4f; }},
        {revEnable + 2, {41}, [](ProcessUnit_FX &u) { return u.reverbModule->requestedWidth == 0.41f; }},
        {revEnable + 3, {42}, [](ProcessUnit_FX &u) { return u.reverbModule->requestedDamp == 0.42f; }},
        {revEnable + 4, {43}, [](ProcessUnit_FX &u) { return u.reverbModule->requestedWet == 0.43f; }},
        {revEnable + 5, {44}, [](ProcessUnit_FX &u) { return u.reverbModule->requestedDry == 0.44f; }},
        {gainEnable, {1}, [](ProcessUnit_FX &u) { return u.gainModule->isEnabled; }},
        {gainEnable + 1, {150}, [](ProcessUnit_FX &u) { return u.gainModule->requestedRatio == 2.5f; }},
        {gainEnable + 2, {50}, [](ProcessUnit_FX &u) { return u.gainModule->requestedVolume == 0x800000; }},
        {gainEnable + 3, {200}, [](ProcessUnit_FX &u) { return u.gainModule->requestedMaxGain == 0x2000000; }},
        {volume, {50}, [](ProcessUnit_FX &u) { return u.outputVolume == 0x800000; }},
        {gate, {50}, [](ProcessUnit_FX &u) { return u.limiterLeft->gateLevel == 8388608 && u.limiterRight->gateLevel == 8388608; }},
    };
}

TEST(Routing, EveryIdReachesItsSetter) {
    // These IDs have a single row each. Percentages arrive either as a float, 50 as 0.5f, or with
    // 24 fractional bits, 50 as 0x800000. The row for 0x1000F sends 0x10000 + 700 and expects 700,
    // so the bit above the low 16 must be dropped.
    std::vector<Route> routes = {
        {0x10001, {2}, [](ProcessUnit_FX &u) { return u.processMode == 2; }},
        {0x10008, {1}, [](ProcessUnit_FX &u) { return u.vheModule->GetEnabled(); }},
        {0x10009, {3}, [](ProcessUnit_FX &u) { return u.vheModule->effectLevel == 3; }},
        {0x1000C, {1}, [](ProcessUnit_FX &u) { return u.colorfulModule->isEnabled; }},
        {0x1000D, {50}, [](ProcessUnit_FX &u) { return u.colorfulModule->stereoSurround.stereoWiden == 0.5f; }},
        {0x1000E, {50}, [](ProcessUnit_FX &u) { return u.colorfulModule->stereoSurround.middleImage == 0x800000; }},
        {0x1000F, {0x10000 + 700}, [](ProcessUnit_FX &u) { return u.colorfulModule->depthSurround.strength == 700; }},
        {0x10010, {1}, [](ProcessUnit_FX &u) { return u.diffSurroundModule->isEnabled; }},
        {0x10011, {1000}, [](ProcessUnit_FX &u) { return u.diffSurroundModule->delayTime == 10.0f; }},
        {0x1001C, {1}, [](ProcessUnit_FX &u) { return u.dynamicModule->isEnabled; }},
        {0x1001D, {1}, [](ProcessUnit_FX &u) { return u.dynamicModule->bass.tubeEnabled; }},
        {0x1001E, {130, 9000}, [](ProcessUnit_FX &u) {
             // Both words are checked, and they differ, so a setter that takes them in the wrong
             // order fails.
             return u.dynamicModule->bass.requested.xLower == 130 && u.dynamicModule->bass.requested.xUpper == 9000;
         }},
        {0x1001F, {30, 90}, [](ProcessUnit_FX &u) {
             return u.dynamicModule->bass.requested.yLower == 30 && u.dynamicModule->bass.requested.yUpper == 90;
         }},
        {0x10020, {200, 50}, [](ProcessUnit_FX &u) {
             // The first word belongs to the high side and the second to the low side: 200 percent
             // is 2.0, or 0x2000000, and 50 percent is 0.5, or 0x800000.
             return u.dynamicModule->bass.requested.highSideGain == 0x2000000 &&
                    u.dynamicModule->bass.requested.lowSideGain == 0x800000;
         }},
        {0x10021, {300}, [](ProcessUnit_FX &u) { return u.dynamicModule->bass.requested.bassGain == 0x3000000; }},
        {0x10022, {1}, [](ProcessUnit_FX &u) { return u.bassModule->enabled; }},
        {0x10023, {2}, [](ProcessUnit_FX &u) { return u.bassModule->processMode == 2; }},
        {0x10024, {80}, [](ProcessUnit_FX &u) { return u.bassModule->speakerFrequency == 80; }},
        {0x10025, {50}, [](ProcessUnit_FX &u) { return u.bassModule->bassFactor == 0x800000; }},
        {0x10026, {1}, [](ProcessUnit_FX &u) { return u.clarityModule->enabled; }},
        {0x10027, {1}, [](ProcessUnit_FX &u) { return u.clarityModule->processMode == 1; }},
        {0x10028, {25}, [](ProcessUnit_FX &u) { return u.clarityModule->clarity == 0.25f; }},
        {0x10029, {1}, [](ProcessUnit_FX &u) { return u.cureModule->isEnabled; }},
        {0x1002A, {0}, [](ProcessUnit_FX &u) { return u.cureModule->crossfeed.presetWord == 0x005F028Au; }},
        {0x1002C, {30}, [](ProcessUnit_FX &u) { return u.leftGain == 11744051; }},
        {0x1003C, {1}, [](ProcessUnit_FX &u) { return u.correctionModule->isEnabled; }},
        {0x9002, {1}, [](ProcessUnit_FX &u) { return u.stampEnabled; }},
        {0x9004, {1}, [](ProcessUnit_FX &u) { return u.forceEnable; }},
        {0x9005, {1}, [](ProcessUnit_FX &u) { return u.forceEnableAllowed; }},
    };
    // The arguments follow the parameter order of SharedRoutes. Both calls test the same module
    // fields, since the two sets drive one group of modules.
    for (auto set : {SharedRoutes(0x10002, 0x10007, 0x1000A, 0x1000B, 0x10012, 0x10018, 0x1002B, 0x1002D),
                     SharedRoutes(0x1002E, 0x10033, 0x10034, 0x10035, 0x10036, 0x1003D, 0x10041, 0x10042)})
        routes.insert(routes.end(), set.begin(), set.end());

    for (const Route &r : routes) {
        // A new unit for each row is needed because the twin IDs are judged by the same fields: on
        // a shared unit the second set would find its values already in place.
        ProcessUnit_FX unit;
        // Without this check a row whose value equals the default would pass even if its ID led
        // nowhere.
        EXPECT_FALSE(r.reached(unit)) << std::hex << r.id << " holds before it is sent";
        // The status alone doesn't prove the routing, because an unknown ID is answered with 0 as
        // well; the predicate after it does.
        EXPECT_EQ(Send(unit, r.id, r.words), 0) << std::hex << r.id;
        EXPECT_TRUE(r.reached(unit)) << std::hex << r.id;
    }
}

// The shared row joins both limiters in one condition; here they are compared apart, so a failure
// names the side that was missed. A gate of 50 is half of 2^24, 8388608.
TEST(Routing, LimiterGateReachesBothLimitersInBothSets) {
    for (int32_t id : {0x1002D, 0x10042}) {
        ProcessUnit_FX unit;
        Send(unit, id, {50});
        EXPECT_EQ(unit.limiterLeft->gateLevel, 8388608);
        EXPECT_EQ(unit.limiterRight->gateLevel, 8388608);
    }
}

// Twin IDs write the same field, so the later send must replace the earlier one whichever set it
// comes through: room size 20 and then 70 leaves 0.7f.
TEST(Routing, LastValueThroughEitherSetIsInForce) {
    ProcessUnit_FX unit;
    Send(unit, 0x10013, {20});
    Send(unit, 0x10037, {70});
    EXPECT_EQ(unit.reverbModule->requestedRoomSize, 0.7f);
    Send(unit, 0x1000B, {2, 600});
    Send(unit, 0x10035, {2, -600});
    // A second unit that receives just the last level supplies the expected gain, so the
    // conversion needn't be repeated here. If the +6 dB sent first left a trace in the band, the
    // two units would differ.
    ProcessUnit_FX other;
    Send(other, 0x1000B, {2, -600});
    EXPECT_EQ(unit.equalizerModule->bandGain[2], other.equalizerModule->bandGain[2]);
}

TEST(Routing, CrossfeedPresetsAndIgnoredValues) {
    ProcessUnit_FX unit;
    // The starting word is kept because the ignored values below must leave exactly this state
    // behind.
    const uint32_t start = unit.cureModule->crossfeed.presetWord;
    EXPECT_EQ(start, 0x002D02BCu);
    // Neither 3 nor -1 selects a preset. They have to be sent before a valid one, while the
    // starting word is still in force.
    Send(unit, 0x1002A, {3});
    Send(unit, 0x1002A, {-1});
    EXPECT_EQ(unit.cureModule->crossfeed.presetWord, start);
    // A valid preset still takes effect after the ignored values.
    Send(unit, 0x1002A, {1});
    EXPECT_EQ(unit.cureModule->crossfeed.presetWord, 0x003C02BCu);
    // Band 3 with vsize 4: the level word is absent and counts as 0 dB.
    Send(unit, 0x1000B, {3, -350});
    Send(unit, 0x1000B, {3});
    // 0 dB is a factor of 1, so what remains is the scale: 0.6360588843533843 * 2^24 + 0.5, cut to
    // 10671297. The -3.5 dB sent before makes sure that this value was really written and isn't
    // just the band's earlier state.
    EXPECT_EQ(unit.equalizerModule->bandGain[3], 10671297);
}

}  // namespace
