// The plugin's control ports, derived from the protocol table.
//
// Every SET_PARAM row a person sets becomes ports: one per value word (two for
// the two-value rows), one per band for the equalizer rows. Driver commands and
// the kernel rows do not: the kernel is a path parameter, streamed by the worker.
// Port values are in the module's unit (dB, linear, Hz, ...); the plugin turns
// them into the protocol's words with the row's form; ranges, defaults and
// kinds come from unit/ParamRanges.h. Header-only and constexpr, so the
// plugin, the TTL generator and the tests read one list.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "unit/ParamRanges.h"
#include "unit/ParamTable.h"

namespace lv2fx {

using params::Form;
using params::SetParamInfo;
using params::Target;

constexpr int kEqBands = 10;  // the unit's equalizer; the band number is in the name
// The library's float stage works in 4096-frame blocks; the plugin feeds it
// blocks of this size whatever the host's block, so its delay stays fixed.
constexpr int kBlockFrames = 256;
constexpr int kLimiterDelay = 255;
constexpr int kFloatBlockFrames = 4096;

using Kind = params::Kind;

// A control port's range in the module's unit, from the shared range table
// (unit/ParamRanges.h): the numbers `fxhost params` prints and checks, and
// the library's own starting values as defaults.
struct Range {
    float min, max, def;
    Kind kind;
    const char *unit;            // LV2 unit name (units:<unit>) or nullptr
    const char *const *labels;   // Enum: the label of min, min + 1, ...
};

constexpr const char *Lv2Unit(const params::ValueRange &r) {
    const std::string_view unit = r.unit;
    if (unit == "dB") return "db";
    if (unit == "Hz") return "hz";
    if (unit == "ms") return "ms";
    return r.kind == Kind::Float ? "coef" : nullptr;
}

constexpr Range PortRange(const SetParamInfo &p, int word) {
    const int i = params::ValueRangeIndex(p, word);
    if (i < 0) throw "a control port without a range";  // stops the compile
    const params::ValueRange &r = params::kValueRanges[i];
    return {static_cast<float>(r.lo), static_cast<float>(r.hi), static_cast<float>(r.def), r.kind, Lv2Unit(r),
            r.labels};
}

constexpr bool IsPortRow(const SetParamInfo &p) {
    switch (p.form0) {
    case Form::Flag:
    case Form::Div100:
    case Form::Q24:
    case Form::Volume:
    case Form::Raw:
    case Form::Raw16:
    case Form::Index: break;
    default: return false;
    }
    return p.id >= 0x10001;  // the driver commands are the host's business
}

// One control port: a row, the band (Index rows) and which value word.
struct Port {
    const SetParamInfo *row = nullptr;
    int band = -1;
    int word = 0;  // 0 or 1 (the word after the band for Index rows)
    Form form = Form::None;
    Range range{};
};

constexpr int CountPorts() {
    int n = 0;
    for (const SetParamInfo &p : params::kSetParams) {
        if (!IsPortRow(p)) continue;
        if (p.form0 == Form::Index)
            n += kEqBands;
        else
            n += p.form1 == Form::None ? 1 : 2;
    }
    return n;
}

constexpr int kControlPorts = CountPorts();

constexpr std::array<Port, kControlPorts> MakePorts() {
    std::array<Port, kControlPorts> ports{};
    int n = 0;
    for (const SetParamInfo &p : params::kSetParams) {
        if (!IsPortRow(p)) continue;
        if (p.form0 == Form::Index) {
            for (int b = 0; b < kEqBands; ++b) ports[n++] = Port{&p, b, 1, p.form1, PortRange(p, 1)};
        } else {
            ports[n++] = Port{&p, -1, 0, p.form0, PortRange(p, 0)};
            if (p.form1 != Form::None) ports[n++] = Port{&p, -1, 1, p.form1, PortRange(p, 1)};
        }
    }
    return ports;
}

inline constexpr std::array<Port, kControlPorts> kPorts = MakePorts();

// The speaker rows drive the same modules as the headphone rows; the plugin
// sends the set of the mode in force (speaker in mode 2, headphone otherwise).
inline bool IsSpeakerRow(const SetParamInfo &p) { return std::string_view(p.name).substr(0, 8) == "speaker."; }

constexpr bool HasSpeakerTwin(Target t) {
    for (const SetParamInfo &p : params::kSetParams)
        if (p.target == t && p.id >= 0x1002E) return true;
    return false;
}

// Whether a row is sent in a mode. Headphone-only modules keep their values in
// every mode; a module both sets drive takes the set of the mode.
inline bool ActiveIn(const SetParamInfo &p, int32_t mode) {
    if (p.target == Target::Mode) return true;
    if (IsSpeakerRow(p)) return mode == 2;
    return mode != 2 || !HasSpeakerTwin(p.target);
}

// Port value (module unit) to the protocol's word, as the controlling
// application writes it: hundredths where the protocol divides by 100.
inline int32_t ToWord(Form form, float value) {
    switch (form) {
    case Form::Flag: return value >= 0.5f ? 1 : 0;
    case Form::Div100:
    case Form::Q24:
    case Form::Volume: {
        const double scaled = std::round(static_cast<double>(value) * 100.0);
        if (std::isnan(scaled)) return 0;  // a host's garbage is not ours to trap on
        return scaled >= 2147483647.0 ? INT32_MAX : scaled <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(scaled);
    }
    default: {
        const double r = std::round(static_cast<double>(value));
        if (std::isnan(r)) return 0;
        return r >= 2147483647.0 ? INT32_MAX : r <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(r);
    }
    }
}

// The protocol's word back to a port value (presets, the tests).
inline float FromWord(Form form, int32_t word) {
    switch (form) {
    case Form::Flag: return word != 0 ? 1.0f : 0.0f;
    case Form::Div100:
    case Form::Q24:
    case Form::Volume: return static_cast<float>(word / 100.0);
    default: return static_cast<float>(word);
    }
}

// "headphone.eq.band.3", "headphone.dynamic.x_split.1": the name fxhost takes,
// with the band or, for two-value rows, the word number.
inline std::string PortName(const Port &p) {
    std::string name = p.row->name;
    if (p.band >= 0) {
        name += '.';
        name += std::to_string(p.band);
    } else if (p.row->form1 != Form::None)
        name += p.word == 0 ? ".0" : ".1";
    return name;
}

inline std::string PortSymbol(const Port &p) {
    std::string s = PortName(p);
    for (char &c : s)
        if (c == '.') c = '_';
    return s;
}

// Port indices: audio first, then the atom ports and the latency output.
struct Layout {
    int channels;
    constexpr int AudioIn(int c) const { return c; }
    constexpr int AudioOut(int c) const { return channels + c; }
    constexpr int Control() const { return 2 * channels; }
    constexpr int Notify() const { return 2 * channels + 1; }
    constexpr int Latency() const { return 2 * channels + 2; }
    constexpr int First() const { return 2 * channels + 3; }
    constexpr int Count() const { return First() + kControlPorts; }
};

#define QUONIX_LV2_URI "urn:quonix:lv2:fx"
constexpr const char *kStereoUri = QUONIX_LV2_URI ":stereo";
constexpr const char *kMonoUri = QUONIX_LV2_URI ":mono";
constexpr const char *kKernelUri = QUONIX_LV2_URI "#kernel";
constexpr const char *kBundleName = "quonix-fx.lv2";

}  // namespace lv2fx
