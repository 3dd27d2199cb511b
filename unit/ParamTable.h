// The control protocol's parameter IDs, in one table.
//
// Header-only and free of the core's types, so that tools speaking the protocol
// (the offline host) read their names and value forms from here too.
//
// Each SET_PARAM row: X(id, name, target, form0, form1, unit)
//   target  what the value drives (ProcessUnit_FX dispatches on it)
//   form0   how value word 0 is read, form1 the same for word 1:
//             None    not used
//             Flag    v != 0
//             Div100  v / 100 in single precision
//             Q24     v / 100, then to Q24
//             Volume  100 is unity, otherwise as Q24
//             Raw     the integer unchanged
//             Raw16   the low 16 bits as a signed 16-bit value
//             Index   an index (band number), unchanged
//             Name    a length-prefixed path block (vsize 256)
//             Floats  a transfer ID then a length-prefixed float block (vsize 8192)
//             Id3     three raw words (transfer ID, and two more)
//   unit    the unit of the converted value, for people (ranges, defaults
//           and labels are in unit/ParamRanges.h, once)
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace params {

enum class Form : uint8_t { None, Flag, Div100, Q24, Volume, Raw, Raw16, Index, Name, Floats, Id3 };

#define DQX_DRIVER_PARAMS(X)                                                   \
    X(0x9001, "driver.alive", DriverAlive, None, None, "")                     \
    X(0x9002, "driver.stamp", StampEnable, Flag, None, "")                     \
    X(0x9003, "driver.reset", ResetAll, None, None, "")                        \
    X(0x9004, "driver.force_enable", ForceEnable, Flag, None, "")              \
    X(0x9005, "driver.force_enable_allowed", ForceEnableAllowed, Flag, None, "")

#define DQX_HEADPHONE_PARAMS(X)                                                              \
    X(0x10001, "mode", Mode, Raw, None, "")                                                  \
    X(0x10002, "headphone.convolver.enable", ConvolverEnable, Flag, None, "")                \
    X(0x10003, "headphone.convolver.kernel", ConvolverKernelFile, Name, None, "path")        \
    X(0x10004, "headphone.convolver.prepare", ConvolverPrepare, Id3, None, "")               \
    X(0x10005, "headphone.convolver.chunk", ConvolverChunk, Floats, None, "")                \
    X(0x10006, "headphone.convolver.commit", ConvolverCommit, Id3, None, "")                 \
    X(0x10007, "headphone.convolver.cross_channel", ConvolverCrossChannel, Div100, None, "") \
    X(0x10008, "headphone.surround.enable", VheEnable, Flag, None, "")                       \
    X(0x10009, "headphone.surround.level", VheLevel, Raw, None, "")                          \
    X(0x1000A, "headphone.eq.enable", EqEnable, Flag, None, "")                              \
    X(0x1000B, "headphone.eq.band", EqBand, Index, Div100, "dB")                             \
    X(0x1000C, "headphone.stereo.enable", ColorfulEnable, Flag, None, "")                    \
    X(0x1000D, "headphone.stereo.widen", ColorfulWiden, Div100, None, "")                    \
    X(0x1000E, "headphone.stereo.mid_image", ColorfulMidImage, Div100, None, "")             \
    X(0x1000F, "headphone.stereo.depth", ColorfulDepth, Raw16, None, "")                     \
    X(0x10010, "headphone.diff_surround.enable", DiffEnable, Flag, None, "")                 \
    X(0x10011, "headphone.diff_surround.delay", DiffDelay, Div100, None, "ms")               \
    X(0x10012, "headphone.reverb.enable", ReverbEnable, Flag, None, "")                      \
    X(0x10013, "headphone.reverb.room_size", ReverbRoomSize, Div100, None, "")               \
    X(0x10014, "headphone.reverb.width", ReverbWidth, Div100, None, "")                      \
    X(0x10015, "headphone.reverb.damp", ReverbDamp, Div100, None, "")                        \
    X(0x10016, "headphone.reverb.wet", ReverbWet, Div100, None, "")                          \
    X(0x10017, "headphone.reverb.dry", ReverbDry, Div100, None, "")                          \
    X(0x10018, "headphone.gain.enable", GainEnable, Flag, None, "")                          \
    X(0x10019, "headphone.gain.ratio", GainRatio, Div100, None, "")                          \
    X(0x1001A, "headphone.gain.volume", GainVolume, Div100, None, "linear")                  \
    X(0x1001B, "headphone.gain.max_gain", GainMaxGain, Div100, None, "linear")               \
    X(0x1001C, "headphone.dynamic.enable", DynamicEnable, Flag, None, "")                    \
    X(0x1001D, "headphone.dynamic.tube", DynamicTube, Flag, None, "")                        \
    X(0x1001E, "headphone.dynamic.x_split", DynamicXCoeffs, Raw, Raw, "Hz")                  \
    X(0x1001F, "headphone.dynamic.y_split", DynamicYCoeffs, Raw, Raw, "Hz")                  \
    X(0x10020, "headphone.dynamic.side_gain", DynamicSideGain, Div100, Div100, "linear")     \
    X(0x10021, "headphone.dynamic.bass_gain", DynamicBassGain, Div100, None, "linear")       \
    X(0x10022, "headphone.bass.enable", BassEnable, Flag, None, "")                          \
    X(0x10023, "headphone.bass.mode", BassMode, Raw, None, "")                               \
    X(0x10024, "headphone.bass.speaker", BassSpeaker, Raw, None, "Hz")                       \
    X(0x10025, "headphone.bass.factor", BassFactor, Div100, None, "")                        \
    X(0x10026, "headphone.clarity.enable", ClarityEnable, Flag, None, "")                    \
    X(0x10027, "headphone.clarity.mode", ClarityMode, Raw, None, "")                         \
    X(0x10028, "headphone.clarity.amount", ClarityValue, Div100, None, "")                   \
    X(0x10029, "headphone.crossfeed.enable", CureEnable, Flag, None, "")                     \
    X(0x1002A, "headphone.crossfeed.preset", CurePreset, Raw, None, "")                      \
    X(0x1002B, "headphone.master.volume", MasterVolume, Volume, None, "linear")              \
    X(0x1002C, "headphone.master.balance", Balance, Div100, None, "")                        \
    X(0x1002D, "headphone.master.limiter", LimiterGate, Div100, None, "linear")

#define DQX_SPEAKER_PARAMS(X)                                                              \
    X(0x1002E, "speaker.convolver.enable", ConvolverEnable, Flag, None, "")                \
    X(0x1002F, "speaker.convolver.kernel", ConvolverKernelFile, Name, None, "path")        \
    X(0x10030, "speaker.convolver.prepare", ConvolverPrepare, Id3, None, "")               \
    X(0x10031, "speaker.convolver.chunk", ConvolverChunk, Floats, None, "")                \
    X(0x10032, "speaker.convolver.commit", ConvolverCommit, Id3, None, "")                 \
    X(0x10033, "speaker.convolver.cross_channel", ConvolverCrossChannel, Div100, None, "") \
    X(0x10034, "speaker.eq.enable", EqEnable, Flag, None, "")                              \
    X(0x10035, "speaker.eq.band", EqBand, Index, Div100, "dB")                             \
    X(0x10036, "speaker.reverb.enable", ReverbEnable, Flag, None, "")                      \
    X(0x10037, "speaker.reverb.room_size", ReverbRoomSize, Div100, None, "")               \
    X(0x10038, "speaker.reverb.width", ReverbWidth, Div100, None, "")                      \
    X(0x10039, "speaker.reverb.damp", ReverbDamp, Div100, None, "")                        \
    X(0x1003A, "speaker.reverb.wet", ReverbWet, Div100, None, "")                          \
    X(0x1003B, "speaker.reverb.dry", ReverbDry, Div100, None, "")                          \
    X(0x1003C, "speaker.correction.enable", CorrectionEnable, Flag, None, "")              \
    X(0x1003D, "speaker.gain.enable", GainEnable, Flag, None, "")                          \
    X(0x1003E, "speaker.gain.ratio", GainRatio, Div100, None, "")                          \
    X(0x1003F, "speaker.gain.volume", GainVolume, Div100, None, "linear")                  \
    X(0x10040, "speaker.gain.max_gain", GainMaxGain, Div100, None, "linear")               \
    X(0x10041, "speaker.master.volume", MasterVolume, Volume, None, "linear")              \
    X(0x10042, "speaker.master.limiter", LimiterGate, Div100, None, "linear")

#define DQX_SET_PARAMS(X) DQX_DRIVER_PARAMS(X) DQX_HEADPHONE_PARAMS(X) DQX_SPEAKER_PARAMS(X)

// GET_PARAM status queries: X(id, name, meaning)
#define DQX_STATUS_PARAMS(X)                                                               \
    X(0x8001, "version", "library version, one byte per number (2.3.1.5)")                 \
    X(0x8002, "driver", "always 1")                                                        \
    X(0x8003, "force_enable", "force enable switch")                                       \
    X(0x8004, "ready", "configured and every module created")                              \
    X(0x8005, "processing", "a buffer passed within the last second (needs driver.stamp)") \
    X(0x8006, "mode", "process mode")                                                      \
    X(0x8007, "sampling_rate", "Hz")                                                       \
    X(0x8008, "channels", "channel count")                                                 \
    X(0x8009, "capability", "always 1")                                                    \
    X(0x800A, "kernel_id", "ID of the streamed kernel in use, 0 if none")

// What a SET_PARAM value drives. The speaker set drives the same targets as
// the headphone set, plus the speaker correction.
enum class Target : uint8_t {
// Keeps only the target column of a row and drops the other five, which turns each row into one
// enumerator.
#define DQX_TARGET_ENUM(id, name, target, f0, f1, unit) target,
    // The speaker list is left out on purpose: its repeated targets, EqEnable for one, would
    // declare the same enumerator twice and fail to compile. The numeric values follow row order,
    // so inserting a row shifts the later ones; code should compare by name and not store the
    // number.
    DQX_DRIVER_PARAMS(DQX_TARGET_ENUM) DQX_HEADPHONE_PARAMS(DQX_TARGET_ENUM)
#undef DQX_TARGET_ENUM
    CorrectionEnable,
};

// One row of the table as data. The strings are literals from the macros, so they live as long as
// the program and nobody frees them.
struct SetParamInfo {
    int32_t id;
    const char *name;
    Target target;
    Form form0;
    Form form1;
    const char *unit;
};

// One readable status. The row holds no value: the answer is computed on request by
// ProcessUnit_FX::StatusValue.
struct StatusInfo {
    int32_t id;
    const char *name;
    const char *meaning;
};

// Built at compile time from the same rows as Target, so a misspelt target or form stops the build
// instead of failing at run time. Being inline, the array is one object shared by every source
// file that includes the header.
inline constexpr SetParamInfo kSetParams[] = {
#define DQX_SET_ROW(id, name, target, f0, f1, unit) {id, name, Target::target, Form::f0, Form::f1, unit},
    DQX_SET_PARAMS(DQX_SET_ROW)
#undef DQX_SET_ROW
};

inline constexpr StatusInfo kStatusParams[] = {
#define DQX_STATUS_ROW(id, name, meaning) {id, name, meaning},
    DQX_STATUS_PARAMS(DQX_STATUS_ROW)
#undef DQX_STATUS_ROW
};

// What each status query answers, row for row beside DQX_STATUS_PARAMS
// (ProcessUnit_FX answers on the key): X(id, key)
#define DQX_STATUS_KEYS(X)   \
    X(0x8001, Version)       \
    X(0x8002, Driver)        \
    X(0x8003, ForceEnable)   \
    X(0x8004, Ready)         \
    X(0x8005, Processing)    \
    X(0x8006, Mode)          \
    X(0x8007, SamplingRate)  \
    X(0x8008, Channels)      \
    X(0x8009, Capability)    \
    X(0x800A, KernelId)

enum class Status : uint8_t {
#define DQX_STATUS_ENUM(id, key) key,
    DQX_STATUS_KEYS(DQX_STATUS_ENUM)
#undef DQX_STATUS_ENUM
};

struct StatusKey {
    int32_t id;
    Status key;
};

inline constexpr StatusKey kStatusKeys[] = {
#define DQX_STATUS_KEY_ROW(id, key) {id, Status::key},
    DQX_STATUS_KEYS(DQX_STATUS_KEY_ROW)
#undef DQX_STATUS_KEY_ROW
};

// The two status tables describe the same queries in the same order, and the
// keys run in the enum's order (the answers are looked up by index).
constexpr bool StatusKeysMatchRows() {
    if (std::size(kStatusKeys) != std::size(kStatusParams)) return false;
    for (size_t i = 0; i < std::size(kStatusKeys); ++i)
        if (kStatusKeys[i].id != kStatusParams[i].id || static_cast<size_t>(kStatusKeys[i].key) != i) return false;
    return true;
}
static_assert(StatusKeysMatchRows(), "every status row needs its key, in the same order");

// Scans the rows in order and returns a pointer into the constant table, which stays valid for the
// whole run and must not be freed. An ID without a row gives nullptr, so callers have to test the
// result before reading the target.
constexpr const SetParamInfo *FindSetParam(int32_t id) {
    for (const SetParamInfo &p : kSetParams)
        if (p.id == id) return &p;
    return nullptr;
}

// Works like FindSetParam on the separate status table. A SET_PARAM ID such as 0x10001 is not
// found here, nor a status ID such as 0x8001 there.
constexpr const StatusInfo *FindStatus(int32_t id) {
    for (const StatusInfo &s : kStatusParams)
        if (s.id == id) return &s;
    return nullptr;
}

constexpr const StatusKey *FindStatusKey(int32_t id) {
    for (const StatusKey &s : kStatusKeys)
        if (s.id == id) return &s;
    return nullptr;
}

// Value sizes of the SET_PARAM forms.
constexpr uint32_t kNameBlockSize = 256;    // word 4 = length, then the path bytes
// Words are counted from the start of the record: 0 to 2 are the header, 3 is the parameter ID,
// and the value starts at word 4.
constexpr uint32_t kFloatBlockSize = 8192;  // word 4 = ID, word 5 = length, then floats
// The length word takes 4 of the 256 bytes, which leaves 252 for the path. That is less than the
// 256-byte array it is copied to, so a terminating zero still fits.
constexpr uint32_t kMaxNameLength = kNameBlockSize - 4;
// The ID and length words take 8 bytes, and (8192 - 8) / 4 gives the limit. It also sizes the
// local array that DispatchCommand copies a chunk into.
constexpr uint32_t kMaxChunkFloats = (kFloatBlockSize - 8) / 4;  // 2046

}  // namespace params
