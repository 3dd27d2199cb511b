// The control protocol: records built as the controlling application builds
// them, sent through the shared object, and the unit's fields checked in-process
// where the effect of a value is not audible in one buffer.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/eq_gain/SoftwareLimiter.h"
#include "support/EffectLibrary.h"
#include "unit/ParamTable.h"
#include "unit/ProcessUnit_FX.h"

namespace {

using fxtest::Instance;
using fxtest::ParamRecord;

// In-process unit, driven through its command entry with the same records.
struct Unit {
    ProcessUnit_FX unit;
    int32_t Send(const std::vector<uint8_t> &record) {
        std::vector<uint8_t> copy = record;
        int32_t status = 12345;
        uint32_t size = 4;
        unit.command(EFFECT_CMD_SET_PARAM, static_cast<uint32_t>(copy.size()), copy.data(), &size, &status);
        return status;
    }
    int32_t Set(int32_t id, std::vector<int32_t> words) { return Send(ParamRecord(id, words)); }
    // The answer of a status query.
    int32_t Get(int32_t id) {
        std::vector<uint8_t> record = ParamRecord(id, nullptr, 0);
        int32_t reply[6] = {};
        uint32_t size = sizeof reply;
        unit.command(EFFECT_CMD_GET_PARAM, static_cast<uint32_t>(record.size()), record.data(), &size, reply);
        return reply[4];
    }
};

// Percentages become fixed point with 0x1000000 as 100. A balance of 30 leaves 70 percent on the
// left, 0.7 * 16777216 = 11744051, and the right at unity; a negative balance does the same to the
// right. Each value sets both sides anew.
TEST(SetParam, ConversionsOfTheUnitsOwnValues) {
    Unit u;
    EXPECT_EQ(u.Set(0x1002C, {30}), 0);
    EXPECT_EQ(u.unit.leftGain, 11744051);
    EXPECT_EQ(u.unit.rightGain, 0x1000000);
    u.Set(0x1002C, {-30});
    EXPECT_EQ(u.unit.leftGain, 0x1000000);
    EXPECT_EQ(u.unit.rightGain, 11744051);
    u.Set(0x1002C, {-100});
    EXPECT_EQ(u.unit.rightGain, 0);
    u.Set(0x1002C, {0});
    EXPECT_EQ(u.unit.leftGain, 0x1000000);
    EXPECT_EQ(u.unit.rightGain, 0x1000000);

    // The expected numbers fit scaling, adding one half and cutting towards zero. As a float, 0.33
    // scales to 5536481.5 and so gives 5536482, while -100 gives -16777215.5 and ends at
    // -16777215.
    struct { int32_t value, q24; } volumes[] = {{33, 5536482}, {100, 0x1000000}, {50, 0x800000}, {0, 0}, {-100, -16777215}};
    for (auto v : volumes) {
        u.Set(0x1002B, {v.value});
        EXPECT_EQ(u.unit.outputVolume, v.q24) << v.value;
        // The second ID writes the same field, so both must convert alike.
        u.Set(0x10041, {v.value});
        EXPECT_EQ(u.unit.outputVolume, v.q24) << v.value;
    }

    u.Set(0x1002D, {50});
    EXPECT_EQ(u.unit.limiterLeft->gateLevel, 8388608);
    EXPECT_EQ(u.unit.limiterRight->gateLevel, 8388608);
    u.Set(0x10042, {100});
    EXPECT_EQ(u.unit.limiterLeft->gateLevel, 16777216);
    u.Set(0x10042, {-20});  // a negative gate is held at zero
    EXPECT_EQ(u.unit.limiterRight->gateLevel, 0);
}

// Modes 3 and -1 are answered with 0 yet ignored. Sending the mode already in force must not reset
// either, or a repeated setting would wipe the running limiter state; the planted gain of 123
// shows whether a reset took place.
TEST(SetParam, ProcessModeResetsOnlyOnRealChanges) {
    Unit u;
    u.unit.limiterLeft->appliedGain = 123;  // a reset puts it back to unity
    EXPECT_EQ(u.Set(0x10001, {3}), 0);
    EXPECT_EQ(u.unit.processMode, 0);
    EXPECT_EQ(u.Set(0x10001, {-1}), 0);
    EXPECT_EQ(u.unit.processMode, 0);
    EXPECT_EQ(u.unit.limiterLeft->appliedGain, 123);
    u.Set(0x10001, {1});
    EXPECT_EQ(u.unit.processMode, 1);
    EXPECT_EQ(u.unit.limiterLeft->appliedGain, 0x1000000);
    u.unit.limiterLeft->appliedGain = 123;
    u.Set(0x10001, {1});
    EXPECT_EQ(u.unit.limiterLeft->appliedGain, 123);
}

// The allowing flag alone resets nothing. Turning the force flag on does, with 7 counting as on,
// but repeating it or turning it off does not.
TEST(SetParam, ForceEnableResetsWhenSwitchedOn) {
    Unit u;
    u.unit.limiterLeft->appliedGain = 123;
    u.Set(0x9005, {1});
    EXPECT_TRUE(u.unit.forceEnableAllowed);
    EXPECT_EQ(u.unit.limiterLeft->appliedGain, 123);
    u.Set(0x9004, {7});
    EXPECT_TRUE(u.unit.forceEnable);
    EXPECT_EQ(u.unit.limiterLeft->appliedGain, 0x1000000);
    // Planted again, because the reset just checked has overwritten it.
    u.unit.limiterLeft->appliedGain = 123;
    u.Set(0x9004, {1});
    u.Set(0x9004, {0});
    EXPECT_FALSE(u.unit.forceEnable);
    EXPECT_EQ(u.unit.limiterLeft->appliedGain, 123);
    u.Set(0x9003, {0});  // value-less IDs still carry one word
    EXPECT_EQ(u.unit.limiterLeft->appliedGain, 0x1000000);
}

TEST(SetParam, ValueFormsByValueSize) {
    Unit u;
    // vsize 20 is no form of ours
    EXPECT_EQ(u.Set(0x1002B, {50, 0, 0, 0, 0}), -22);
    EXPECT_EQ(u.unit.outputVolume, 0x1000000);
    // psize other than 4
    std::vector<uint8_t> r = ParamRecord(0x1002B, std::vector<int32_t>{50});
    uint32_t psize = 8;
    memcpy(r.data() + 4, &psize, 4);
    // A psize of 8 with one value word needs 12 + 8 + 4 = 24 bytes. The extra four keep the record
    // long enough, so the -22 comes from psize and not from a short buffer.
    r.resize(r.size() + 4);
    EXPECT_EQ(u.Send(r), -22);
    EXPECT_EQ(u.unit.outputVolume, 0x1000000);
    // every accepted size carries val0 in word 4
    for (size_t n : {1u, 2u, 3u, 4u}) {
        std::vector<int32_t> words(n, 0);
        words[0] = 50;
        EXPECT_EQ(u.Set(0x1002B, words), 0);
        EXPECT_EQ(u.unit.outputVolume, 0x800000);
        // Back to unity, so that the next round cannot pass on the value left by this one.
        u.Set(0x1002B, {100});
    }
    // unknown IDs are ignored and still answered 0
    EXPECT_EQ(u.Set(0x10099, {1}), 0);
    EXPECT_EQ(u.Set(0x7777, {1}), 0);
}

// Malformed records: each answered -22 and nothing changed.
TEST(SetParam, MalformedRecordsChangeNothing) {
    Unit u;
    auto volume = ParamRecord(0x1002B, std::vector<int32_t>{50});
    struct Case {
        const char *name;
        std::vector<uint8_t> record;
        uint32_t cmdSize;
    };
    // Offset 16 is the first value word, which holds the length of the name. It is overwritten
    // while the record itself keeps its size.
    std::vector<uint8_t> longName = fxtest::NameRecord(0x10003, "/tmp/x");
    int32_t tooLong = 253;
    memcpy(longName.data() + 16, &tooLong, 4);
    std::vector<uint8_t> hugeName = longName;
    // Adding 16 or more to this length passes INT32_MAX, so a bounds check that summed in 32 bits
    // would wrap and let it through.
    int32_t huge = 0x7FFFFFF0;
    memcpy(hugeName.data() + 16, &huge, 4);
    float f[4] = {1, 2, 3, 4};
    std::vector<uint8_t> chunk = fxtest::ChunkRecord(0x10005, 1, f, 4);
    int32_t tooMany = 2047;
    // In a chunk record the count of values is the second value word, at offset 20.
    memcpy(chunk.data() + 20, &tooMany, 4);
    std::vector<Case> cases = {
        {"short header", volume, 8},
        {"value cut off", volume, static_cast<uint32_t>(volume.size() - 1)},
        {"name longer than the block", longName, static_cast<uint32_t>(longName.size())},
        {"name length beyond any record", hugeName, static_cast<uint32_t>(hugeName.size())},
        {"chunk longer than the block", chunk, static_cast<uint32_t>(chunk.size())},
        {"block cut off", chunk, 100},
    };
    // The same unit serves all cases, so a volume changed by one of them would show from there on.
    // The buffers stay whole; only the claimed size is shortened.
    for (Case &c : cases) {
        int32_t status = 12345;
        uint32_t size = 4;
        u.unit.command(EFFECT_CMD_SET_PARAM, c.cmdSize, c.record.data(), &size, &status);
        EXPECT_EQ(status, -22) << c.name;
        EXPECT_EQ(u.unit.outputVolume, 0x1000000) << c.name;
    }
    // Null command or reply pointers: nothing written, nothing changed.
    int32_t status = 12345;
    uint32_t size = 4;
    // The command itself returns 0 even here; the refusal is visible only in the status.
    EXPECT_EQ(u.unit.command(EFFECT_CMD_SET_PARAM, 20, nullptr, &size, &status), 0);
    EXPECT_EQ(status, -22);
    std::vector<uint8_t> copy = volume;
    // This record is valid and would set the volume to 0x800000. With no room for a four-byte
    // status it must not be applied at all.
    EXPECT_EQ(u.unit.command(EFFECT_CMD_SET_PARAM, 20, copy.data(), nullptr, nullptr), 0);
    size = 2;
    EXPECT_EQ(u.unit.command(EFFECT_CMD_SET_PARAM, 20, copy.data(), &size, &status), 0);
    EXPECT_EQ(u.unit.outputVolume, 0x1000000);
}

TEST(GetParam, StatusQueries) {
    Instance inst;
    int32_t v = -1;
    EXPECT_EQ(inst.GetParam(0x8004, &v), 0);
    EXPECT_EQ(v, 0);  // not configured yet
    ASSERT_EQ(inst.Configure(48000, 1), 0);
    struct { int32_t id, answer; } cases[] = {
        {0x8001, 0x02030105}, {0x8002, 1}, {0x8003, 0}, {0x8004, 1}, {0x8006, 0},
        {0x8007, 48000}, {0x8008, 1}, {0x8009, 1}, {0x800A, 0},
    };
    for (auto c : cases) {
        // Cleared before each query, so an answer left over from the previous one cannot pass.
        v = -1;
        EXPECT_EQ(inst.GetParam(c.id, &v), 0) << std::hex << c.id;
        EXPECT_EQ(v, c.answer) << std::hex << c.id;
    }
    inst.SetParam(0x10001, {2});
    inst.GetParam(0x8006, &v);
    EXPECT_EQ(v, 2);

    // The reply layout: status, vsize 4, the answer in word 4, 20 bytes.
    auto cmd = ParamRecord(0x8001, nullptr, 0);
    // The nines mark what the command leaves alone: words 1 and 3 inside the reply, and word 5
    // behind its 20 bytes.
    int32_t reply[6] = {9, 9, 9, 9, 9, 9};
    uint32_t size = sizeof reply;
    inst.Command(EFFECT_CMD_GET_PARAM, static_cast<uint32_t>(cmd.size()), cmd.data(), &size, reply);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(reply[0], 0);
    EXPECT_EQ(reply[1], 9);
    EXPECT_EQ(reply[2], 4);
    EXPECT_EQ(reply[3], 9);
    EXPECT_EQ(reply[4], 0x02030105);
    EXPECT_EQ(reply[5], 9);

    // Not a status query: status -22, vsize 0, 12 bytes.
    auto other = ParamRecord(0x10001, nullptr, 0);
    // The size is both input and output. The last call reduced it to 20, so the full capacity has
    // to be stated again.
    size = sizeof reply;
    inst.Command(EFFECT_CMD_GET_PARAM, static_cast<uint32_t>(other.size()), other.data(), &size, reply);
    EXPECT_EQ(reply[0], -22);
    EXPECT_EQ(reply[2], 0);
    EXPECT_EQ(size, 12u);
    // A reply too small for the answer.
    size = 12;
    reply[4] = 77;
    inst.Command(EFFECT_CMD_GET_PARAM, static_cast<uint32_t>(cmd.size()), cmd.data(), &size, reply);
    EXPECT_EQ(reply[0], -22);
    EXPECT_EQ(reply[4], 77);
}

TEST(GetParam, ProcessingStampWithinOneSecond) {
    // Through the library on the real clock: 0 before any buffer, 1 right after one.
    Instance inst;
    ASSERT_EQ(inst.Configure(44100, 2), 0);
    inst.Simple(EFFECT_CMD_ENABLE);
    inst.SetParam(0x10001, {1});
    inst.SetParam(0x9002, {1});
    std::vector<int16_t> s(2 * 64, 0);
    int32_t v = -1;
    inst.GetParam(0x8005, &v);
    EXPECT_EQ(v, 0);  // nothing processed yet: the stamp is far in the past
    ASSERT_EQ(inst.ProcessInPlace(s.data(), 64), 0);
    inst.GetParam(0x8005, &v);
    EXPECT_EQ(v, 1);
}

// The clock of the in-process unit below, moved by hand.
int64_t handClock = 0;
int64_t HandClock() { return handClock; }

TEST(GetParam, ProcessingStampOnAClockMovedByHand) {
    // The clock's readings are sign-extended 32-bit values; only the low 32 bits
    // of a difference count, so a stamp just before the wrap is still recent
    // just after it.
    constexpr int64_t kTop = INT32_MAX, kBottom = INT32_MIN;
    struct Case {
        int64_t stamp, query;
        int32_t answer;
    } cases[] = {
        {5000, 5000, 1},
        {5000, 5999, 1},
        {5000, 6000, 0},
        {5000, 4001, 1},  // a clock set back a little
        {5000, 4000, 0},
        {kTop - 100, kBottom + 100, 1},
        {kTop - 500, kBottom + 500, 0},
    };
    for (const Case &c : cases) {
        Unit u;
        u.unit.SetClock(HandClock);
        u.unit.hostEnabled = true;
        u.Set(0x10001, {1});
        handClock = c.stamp;
        std::vector<int16_t> s(2 * 64, 0);
        ASSERT_EQ(u.unit.processBuffer(s.data(), 64), 0);
        EXPECT_EQ(u.Get(0x8005), 0) << "no stamp while stamping is off";
        u.Set(0x9002, {1});
        ASSERT_EQ(u.unit.processBuffer(s.data(), 64), 0);
        EXPECT_EQ(u.unit.lastProcessMs, c.stamp);
        handClock = c.query;
        EXPECT_EQ(u.Get(0x8005), c.answer) << c.stamp << " then " << c.query;
    }
}

TEST(Processing, VolumeBalanceAndForceEnableThroughTheLibrary) {
    Instance inst;
    ASSERT_EQ(inst.Configure(44100, 2), 0);
    inst.SetParam(0x10001, {1});
    inst.SetParam(0x1002B, {50});
    inst.SetParam(0x1002C, {50});  // left attenuated to one half
    // Disabled by the framework: -61 unless both force flags are set.
    std::vector<int16_t> s(2 * 512, 1000);
    EXPECT_EQ(inst.ProcessInPlace(s.data(), 512), -61);
    inst.SetParam(0x9004, {1});
    EXPECT_EQ(inst.ProcessInPlace(s.data(), 512), -61);
    inst.SetParam(0x9005, {1});
    // Filled afresh so that the run measured below starts from known input, whatever the refused
    // calls did with the buffer.
    s.assign(s.size(), 1000);
    EXPECT_EQ(inst.ProcessInPlace(s.data(), 512), 0);
    // The limiter delays by 255 samples; the gain then settles just below unity.
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[1], 0);
    // Frame 400 carries the input of frame 145, well past the 255 frames of silence. The left gets
    // 1000 * 0.5 * 0.5 = 250 and the right 500; the tolerance of 2 takes up the limiter's settled
    // gain of about 0.998.
    EXPECT_NEAR(s[2 * 400], 250, 2);
    EXPECT_NEAR(s[2 * 400 + 1], 500, 2);
    // The speaker chain never applies balance.
    inst.SetParam(0x10001, {2});
    s.assign(s.size(), 1000);
    inst.ProcessInPlace(s.data(), 512);
    EXPECT_NEAR(s[2 * 400], 500, 2);
    EXPECT_NEAR(s[2 * 400 + 1], 500, 2);
}

TEST(ParamTable, EveryIdOnceAndBothSetsComplete) {
    std::vector<int32_t> ids;
    for (const auto &p : params::kSetParams) ids.push_back(p.id);
    std::vector<int32_t> sorted = ids;
    // adjacent_find sees only neighbours, so duplicates have to be brought together first.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    for (int32_t id = 0x10001; id <= 0x10042; ++id) EXPECT_NE(params::FindSetParam(id), nullptr) << std::hex << id;
    for (int32_t id = 0x9001; id <= 0x9005; ++id) EXPECT_NE(params::FindSetParam(id), nullptr) << std::hex << id;
    for (int32_t id = 0x8001; id <= 0x800A; ++id) EXPECT_NE(params::FindStatus(id), nullptr) << std::hex << id;
    // The loops prove that 5 + 66 setting IDs are present and the check above that none repeats,
    // so a total of 71 leaves no room for any other.
    EXPECT_EQ(ids.size(), 5u + 0x42u);
}

}  // namespace
