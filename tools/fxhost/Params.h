// Parameters by name. Every name, ID and value form comes from the one
// protocol table (unit/ParamTable.h); this file only adds the text forms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "unit/ParamTable.h"

namespace fxhost {

// The unit's equalizer has ten bands; the band number is part of the name.
constexpr int kEqBands = 10;

// A value as written by a person: on the command line or in a preset. A
// number means the module's unit whatever its notation (6 and 6.0 are both
// 6 dB); RawWord is the protocol's word itself, written "raw:N".
struct Value {
    enum Kind { Integer, Decimal, Boolean, Text, RawWord } kind = Integer;
    int64_t integer = 0;
    double decimal = 0.0;
    bool boolean = false;
    std::string text;
};

// One SET_PARAM ready to send.
struct Setting {
    const params::SetParamInfo *info = nullptr;
    std::string name;            // the name as written, with its band number
    std::vector<int32_t> words;  // value words, for every form but Name
    std::string path;            // Name form: the path sent in the 256-byte block
    uint32_t rawWords = 0;       // bit w set: word w was given as "raw:N"
    std::string where;           // "FILE:LINE" or "--set", for messages
};

// Ranges and defaults come from unit/ParamRanges.h, in the module's unit.
// "range LO..HI UNIT, default D" (with the labels of an enumeration),
// "default off" for a switch, or the table's unit where there is no range.
std::string RangeText(const params::SetParamInfo &p);
// False with the range in *error when a word not given raw lies outside it.
bool CheckRange(const Setting &s, std::string *error);
// The name as it may be echoed in a message: long ones are cut.
std::string Shown(const std::string &name);

// The name people use for a table row; rows with a band number get ".<0..9>".
std::string DisplayName(const params::SetParamInfo &p);
// How the value is written, for people.
std::string FormText(const params::SetParamInfo &p);

// Finds a row by name (with its band number where the row takes one).
// *index is the band number, or -1.
const params::SetParamInfo *FindByName(const std::string &name, int *index);
// The closest known name, for "did you mean" hints; empty if none is close.
std::string ClosestName(const std::string &name);

// Builds the setting for a name and its values; false with *error set.
bool Encode(const std::string &name, const std::vector<Value> &values, Setting *out, std::string *error);
// "NAME=VALUE[,VALUE...]" from the command line.
bool ParseAssignment(const std::string &text, Setting *out, std::string *error);
// "raw:N" as a RawWord value; false when the text has no "raw:" prefix.
// *ok is false when it has the prefix but N is not a 32-bit integer.
bool ParseRawWord(const std::string &text, Value *v, bool *ok);

// What the host needs to know of the state it has set: the float stage and the
// limiter delay the output, and that depends on the mode and two switches.
struct EffectState {
    int32_t mode = 0;
    bool convolver = false;  // switched on; Session clears it when no kernel runs
    bool surround = false;   // switched on; Session clears it when it does not run

    void Apply(const Setting &s);
    bool FloatStageRuns() const { return (mode == 1 && (convolver || surround)) || (mode == 2 && convolver); }
    // Frames by which the output trails the input with host blocks of n frames.
    int64_t Delay(int64_t n) const;
};

constexpr int64_t kLimiterDelay = 255;
constexpr int64_t kFloatBlockFrames = 4096;

}  // namespace fxhost
