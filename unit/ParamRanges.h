// The ranges, defaults and kinds of the values people set, beside the protocol
// table (unit/ParamTable.h), in one table.
//
// Host-side metadata: the library itself never reads it. The offline host
// prints these ranges and refuses settings outside them; the LV2 plugin makes
// its control ports from them. So both show the same numbers.
//
// One row per value word a person sets: X(target, word, lo, hi, default, kind, unit, labels...)
//   word     the protocol's value word (1 for the band rows' level: word 0 is the band)
//   lo, hi   in the module's unit: the settings that do what their name says.
//            Beyond these the modules misbehave (an echo loop that grows, a
//            wrapped gain word) or do nothing.
//   default  the library's own starting value, so that a host starting from
//            the defaults sounds like a fresh instance
//   kind     Toggle (0/1), Integer, Enum (whole numbers lo..hi, one label
//            each) or Float
//   unit     for people: "dB", "Hz", "ms", "linear", or empty
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "unit/ParamTable.h"

namespace params {

enum class Kind : uint8_t { Toggle, Integer, Enum, Float };

constexpr size_t kMaxLabels = 3;

struct ValueRange {
    Target target;
    int word;
    double lo, hi, def;
    Kind kind;
    const char *unit;
    const char *labels[kMaxLabels];  // Enum: the label of lo, lo + 1, ...
};

inline constexpr ValueRange kValueRanges[] = {
    // The driver's switches.
    {Target::StampEnable, 0, 0, 1, 0, Kind::Toggle, "", {}},
    {Target::ForceEnable, 0, 0, 1, 0, Kind::Toggle, "", {}},
    {Target::ForceEnableAllowed, 0, 0, 1, 0, Kind::Toggle, "", {}},

    {Target::Mode, 0, 0, 2, 0, Kind::Enum, "", {"pass-through", "headphone", "speaker"}},
    {Target::ConvolverEnable, 0, 0, 1, 0, Kind::Toggle, "", {}},
    {Target::ConvolverCrossChannel, 0, 0, 1, 0, Kind::Float, "", {}},
    {Target::VheEnable, 0, 0, 1, 0, Kind::Toggle, "", {}},
    {Target::VheLevel, 0, 0, 4, 0, Kind::Integer, "", {}},
    {Target::EqEnable, 0, 0, 1, 0, Kind::Toggle, "", {}},
    {Target::EqBand, 1, -100, 30, 0, Kind::Float, "dB", {}},
    {Target::ColorfulEnable, 0, 0, 1, 0, Kind::Toggle, "", {}},
    {Target::ColorfulWiden, 0, -1, 2, 0, Kind::Float, "", {}},
    {Target::ColorfulMidImage, 0, 0, 2, 1, Kind::Float, "", {}},
    {Target::ColorfulDepth, 0, -1499, 1499, 0, Kind::Integer, "", {}},
    {Target::DiffEnable, 0, 0, 1, 0, Kind::Toggle, "", {}},
    {Target::DiffDelay, 0, 0, 50, 0, Kind::Float, "ms", {}},
    {Target::ReverbEnable, 0, 0, 1, 0, Kind::Toggle, "", {}},
    {Target::ReverbRoomSize, 0, 0, 1, 0, Kind::Float, "", {}},
    {Target::ReverbWidth, 0, 0, 1, 0, Kind::Float, "", {}},
    {Target::ReverbDamp, 0, 0, 1, 0, Kind::Float, "", {}},
    {Target::ReverbWet, 0, 0, 1, 0, Kind::Float, "", {}},
    {Target::ReverbDry, 0, 0, 1, 0.5, Kind::Float, "", {}},
    {Target::GainEnable, 0, 0, 1, 0, Kind::Toggle, "", {}},
    {Target::GainRatio, 0, 0, 10, 1, Kind::Float, "", {}},
    {Target::GainVolume, 0, 0, 4, 1, Kind::Float, "linear", {}},
    {Target::GainMaxGain, 0, 0, 16, 1, Kind::Float, "linear", {}},
    {Target::DynamicEnable, 0, 0, 1, 0, Kind::Toggle, "", {}},
    {Target::DynamicTube, 0, 0, 1, 0, Kind::Toggle, "", {}},
    // The first split's upper corner starts at a quarter of 44100 Hz, whatever the rate.
    {Target::DynamicXCoeffs, 0, 0, 24000, 120, Kind::Integer, "Hz", {}},
    {Target::DynamicXCoeffs, 1, 0, 24000, 11025, Kind::Integer, "Hz", {}},
    {Target::DynamicYCoeffs, 0, 0, 24000, 40, Kind::Integer, "Hz", {}},
    {Target::DynamicYCoeffs, 1, 0, 24000, 80, Kind::Integer, "Hz", {}},
    {Target::DynamicSideGain, 0, 0, 4, 1, Kind::Float, "linear", {}},
    {Target::DynamicSideGain, 1, 0, 4, 1, Kind::Float, "linear", {}},
    {Target::DynamicBassGain, 0, 0, 20, 1, Kind::Float, "linear", {}},
    {Target::BassEnable, 0, 0, 1, 0, Kind::Toggle, "", {}},
    {Target::BassMode, 0, 0, 2, 0, Kind::Integer, "", {}},
    {Target::BassSpeaker, 0, 20, 1000, 60, Kind::Integer, "Hz", {}},
    {Target::BassFactor, 0, 0, 4, 0, Kind::Float, "", {}},
    {Target::ClarityEnable, 0, 0, 1, 0, Kind::Toggle, "", {}},
    {Target::ClarityMode, 0, 0, 2, 0, Kind::Integer, "", {}},
    {Target::ClarityValue, 0, 0, 4, 0, Kind::Float, "", {}},
    {Target::CureEnable, 0, 0, 1, 0, Kind::Toggle, "", {}},
    {Target::CurePreset, 0, 0, 2, 2, Kind::Enum, "", {"650 Hz, 9.5 dB", "700 Hz, 6.0 dB", "700 Hz, 4.5 dB"}},
    {Target::MasterVolume, 0, 0, 4, 1, Kind::Float, "linear", {}},
    {Target::Balance, 0, -1, 1, 0, Kind::Float, "", {}},
    // The limiter starts a hair below 1 (one Q24 step); 1 is what people send.
    {Target::LimiterGate, 0, 0, 1, 1, Kind::Float, "linear", {}},
    {Target::CorrectionEnable, 0, 0, 1, 0, Kind::Toggle, "", {}},
};

// The form of a row's value word; None where the word carries no setting
// (the band number, transfer words, paths, chunks).
constexpr Form SettingForm(const SetParamInfo &p, int word) {
    const Form f = p.form0 == Form::Index ? (word == 1 ? p.form1 : Form::None) : (word == 0 ? p.form0 : p.form1);
    switch (f) {
    case Form::Flag:
    case Form::Div100:
    case Form::Q24:
    case Form::Volume:
    case Form::Raw:
    case Form::Raw16: return f;
    default: return Form::None;
    }
}

// The row of a row's value word in kValueRanges, or -1. (An index, not a
// pointer: sanitizer builds do not fold pointer tests in constant expressions.)
constexpr int ValueRangeIndex(const SetParamInfo &p, int word) {
    if (SettingForm(p, word) == Form::None) return -1;
    for (size_t i = 0; i < std::size(kValueRanges); ++i)
        if (kValueRanges[i].target == p.target && kValueRanges[i].word == word) return static_cast<int>(i);
    return -1;
}

inline const ValueRange *FindValueRange(const SetParamInfo &p, int word) {
    const int i = ValueRangeIndex(p, word);
    return i < 0 ? nullptr : &kValueRanges[i];
}

namespace ranges_check {

constexpr bool Whole(double v) { return v == static_cast<double>(static_cast<int64_t>(v)); }

constexpr bool KindFitsForm(Kind k, Form f) {
    switch (f) {
    case Form::Flag: return k == Kind::Toggle;
    case Form::Div100:
    case Form::Q24:
    case Form::Volume: return k == Kind::Float;
    case Form::Raw:
    case Form::Raw16: return k == Kind::Integer || k == Kind::Enum;
    default: return false;
    }
}

constexpr bool RowIsSound(const ValueRange &r) {
    if (!(r.lo <= r.def && r.def <= r.hi)) return false;
    if (r.kind == Kind::Toggle && (r.lo != 0 || r.hi != 1 || !Whole(r.def))) return false;
    if ((r.kind == Kind::Integer || r.kind == Kind::Enum) && !(Whole(r.lo) && Whole(r.hi) && Whole(r.def)))
        return false;
    size_t labels = 0;
    while (labels < kMaxLabels && r.labels[labels] != nullptr) ++labels;
    if (r.kind == Kind::Enum) return r.hi - r.lo + 1 == static_cast<double>(labels);
    return labels == 0;
}

// Every word that carries a setting has exactly one row, of a kind its form
// can carry; every row belongs to such a word.
constexpr bool EverySettingHasARange() {
    for (const SetParamInfo &p : kSetParams)
        for (int w = 0; w < 2; ++w) {
            const Form f = SettingForm(p, w);
            if (f == Form::None) continue;
            int found = 0;
            for (const ValueRange &r : kValueRanges)
                if (r.target == p.target && r.word == w) {
                    ++found;
                    if (!KindFitsForm(r.kind, f)) return false;
                }
            if (found != 1) return false;
        }
    for (const ValueRange &r : kValueRanges) {
        bool used = false;
        for (const SetParamInfo &p : kSetParams) used = used || (p.target == r.target && SettingForm(p, r.word) != Form::None);
        if (!used || !RowIsSound(r)) return false;
    }
    return true;
}

}  // namespace ranges_check

static_assert(ranges_check::EverySettingHasARange(),
              "every value word a person sets needs one range row of a kind its form carries");

}  // namespace params
