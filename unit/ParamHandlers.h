// What each SET_PARAM target calls and what each status query answers, one
// handler per target or key, beside the rows of unit/ParamTable.h. Private to
// ProcessUnit_FX.cpp.
//
// A row's forms say how its value words are read; Convert reads them so, and
// the setter named for the row's target takes exactly what those forms give
// (checked at compile time against every row of the target). A module setter
// is called only while its module object exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "buffers/FixedPoint.h"
#include "convolution/Convolver.h"
#include "convolution/VHE.h"
#include "host/Descriptor.h"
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
#include "modules/stereo/Tuning.h"
#include "platform/Log.h"
#include "unit/ParamTable.h"
#include "unit/ProcessUnit_FX.h"

namespace dispatch {

using params::Form;
using params::Target;

// One value word as its row's form reads it.
struct Value {
    int32_t word = 0;   // Raw, Index, Id3, Floats (the ID), Raw16 sign-extended, Q24 and Volume as Q24
    float real = 0.0f;  // Div100
    bool flag = false;  // Flag
};

inline float Div100(int32_t v) { return static_cast<float>(v) / 100.0f; }

inline Value Convert(Form form, int32_t v) {
    Value out;
    switch (form) {
    case Form::Flag: out.flag = v != 0; break;
    case Form::Div100: out.real = Div100(v); break;
    case Form::Q24: out.word = q24::FromFloat(Div100(v)); break;
    case Form::Volume: out.word = v == 100 ? q24::kOne : q24::FromFloat(Div100(v)); break;
    case Form::Raw16: out.word = static_cast<int16_t>(static_cast<uint16_t>(v)); break;
    case Form::Raw:
    case Form::Index:
    case Form::Id3:
    case Form::Floats: out.word = v; break;
    case Form::None:
    case Form::Name: break;
    }
    return out;
}

// The block forms as their setters take them.
struct NameBlock {
    const int8_t *data;
    int32_t length;
};
struct FloatBlock {
    int32_t id;
    const int8_t *data;  // floats, possibly unaligned in the record
    int32_t length;      // in floats
};

// One decoded SET_PARAM value.
struct Args {
    Value v0, v1;
    int32_t words[3];  // val0..val2 unchanged, for the three-word form
    int32_t blockLength;
    const int8_t *blockData;
};

// ---- the forms of a target, and what a setter must take for them ----

struct Forms {
    Form form0, form1;
};

// The forms of a target's rows; every row of one target has the same forms.
constexpr Forms FormsOf(Target t) {
    for (const params::SetParamInfo &p : params::kSetParams)
        if (p.target == t) return {p.form0, p.form1};
    return {Form::None, Form::None};
}

constexpr bool RowsOfATargetAgree() {
    for (const params::SetParamInfo &p : params::kSetParams) {
        const Forms f = FormsOf(p.target);
        if (f.form0 != p.form0 || f.form1 != p.form1) return false;
    }
    return true;
}
static_assert(RowsOfATargetAgree(), "rows of one target must read their values alike");

template <class P>
constexpr bool IsWord = std::is_integral_v<P> && !std::is_same_v<P, bool> && sizeof(P) == 4;

// Whether a setter parameter of type P takes a value of this scalar form.
template <class P>
constexpr bool Takes(Form f) {
    switch (f) {
    case Form::Flag: return std::is_same_v<P, bool>;
    case Form::Div100: return std::is_same_v<P, float>;
    case Form::Raw16: return std::is_same_v<P, short>;
    case Form::Raw:
    case Form::Index:
    case Form::Q24:
    case Form::Volume: return IsWord<P>;
    default: return false;
    }
}

template <Target T, class... P>
constexpr bool Fits() {
    constexpr Forms f = FormsOf(T);
    constexpr size_t n = sizeof...(P);
    if constexpr (f.form0 == Form::None) {
        return n == 0 && f.form1 == Form::None;
    } else if constexpr (f.form0 == Form::Id3) {
        return n == 3 && (IsWord<P> && ...);
    } else if constexpr (f.form0 == Form::Name) {
        return n == 1 && (std::is_same_v<P, NameBlock> && ...);
    } else if constexpr (f.form0 == Form::Floats) {
        return n == 1 && (std::is_same_v<P, FloatBlock> && ...);
    } else if constexpr (f.form1 == Form::None) {
        return n == 1 && (Takes<P>(f.form0) && ...);
    } else if constexpr (n == 2) {
        using P0 = std::tuple_element_t<0, std::tuple<P...>>;
        using P1 = std::tuple_element_t<1, std::tuple<P...>>;
        return Takes<P0>(f.form0) && Takes<P1>(f.form1);
    } else {
        return false;
    }
}

template <class P>
P Scalar(const Value &v) {
    if constexpr (std::is_same_v<P, bool>)
        return v.flag;
    else if constexpr (std::is_same_v<P, float>)
        return v.real;
    else
        return static_cast<P>(v.word);
}

// The arguments a setter of parameters P... gets for target T.
template <Target T, class... P, size_t... I>
std::tuple<P...> ArgumentsOf(const Args &a, std::index_sequence<I...>) {
    static_assert(Fits<T, P...>(), "the setter does not take what its rows' forms give");
    constexpr Forms f = FormsOf(T);
    if constexpr (f.form0 == Form::Id3) {
        return {static_cast<P>(a.words[I])...};
    } else if constexpr (f.form0 == Form::Name) {
        return {NameBlock{a.blockData, a.blockLength}};
    } else if constexpr (f.form0 == Form::Floats) {
        return {FloatBlock{a.v0.word, a.blockData, a.blockLength}};
    } else {
        const Value *values[2] = {&a.v0, &a.v1};
        (void)values;
        return {Scalar<P>(*values[I])...};
    }
}

template <class Fn>
struct Signature;
template <class R, class C, class... P>
struct Signature<R (C::*)(P...)> {
    template <Target T>
    static std::tuple<std::remove_cvref_t<P>...> Arguments(const Args &a) {
        return ArgumentsOf<T, std::remove_cvref_t<P>...>(a, std::index_sequence_for<P...>{});
    }
};
template <class R, class C, class... P>
struct Signature<R (C::*)(P...) noexcept> : Signature<R (C::*)(P...)> {};
template <class R, class... P>
struct Signature<R (*)(ProcessUnit_FX &, P...)> {
    template <Target T>
    static std::tuple<std::remove_cvref_t<P>...> Arguments(const Args &a) {
        return ArgumentsOf<T, std::remove_cvref_t<P>...>(a, std::index_sequence_for<P...>{});
    }
};

using Call = void (*)(ProcessUnit_FX &, const Args &);

// A module's setter: Module is the unit's pointer to it, Method the setter.
template <Target T, auto Module, auto Method>
void CallModule(ProcessUnit_FX &unit, const Args &a) {
    auto *module = unit.*Module;
    if (module == nullptr) return;
    std::apply([&](auto... p) { (module->*Method)(p...); }, Signature<decltype(Method)>::template Arguments<T>(a));
}

// A setter of the unit's own, a function of the unit.
template <Target T, auto Function>
void CallUnit(ProcessUnit_FX &unit, const Args &a) {
    std::apply([&](auto... p) { Function(unit, p...); }, Signature<decltype(Function)>::template Arguments<T>(a));
}

// ---- the unit's own setters ----

inline void ReportAlive(ProcessUnit_FX &) {
    QLOG("Driver general communication");
    QLOG("Driver and server are alive");
}

inline void SetStamp(ProcessUnit_FX &u, bool on) { u.stampEnabled = on; }

inline void ResetRequired(ProcessUnit_FX &u) {
    QLOG("Reset required");
    u.ResetAllEffects();
}

inline void SetForceEnable(ProcessUnit_FX &u, bool on) {
    if (!u.forceEnable && on) u.ResetAllEffects();
    u.forceEnable = on;
}

inline void SetForceEnableAllowed(ProcessUnit_FX &u, bool on) { u.forceEnableAllowed = on; }

inline void SetProcessMode(ProcessUnit_FX &u, int32_t mode) {
    if (static_cast<uint32_t>(mode) <= 2 && mode != u.processMode) {
        u.processMode = mode;
        u.ResetAllEffects();
    }
}

inline void SetOutputVolume(ProcessUnit_FX &u, int32_t volume) { u.outputVolume = volume; }

// Positive values attenuate the left channel, negative ones the right.
inline void SetBalance(ProcessUnit_FX &u, float b) {
    u.leftGain = q24::kOne;
    u.rightGain = q24::kOne;
    if (b == 0.0f) return;
    const int32_t attenuated = q24::FromFloat(1.0f - (b < 0 ? -b : b));
    if (b > 0)
        u.leftGain = attenuated;
    else
        u.rightGain = attenuated;
}

inline void SetLimiterGate(ProcessUnit_FX &u, float gate) {
    if (u.limiterLeft != nullptr) u.limiterLeft->SetGate(gate);
    if (u.limiterRight != nullptr) u.limiterRight->SetGate(gate);
}

inline void SetKernelFile(ProcessUnit_FX &u, NameBlock name) {
    if (u.convolverModule == nullptr || name.data == nullptr || name.length <= 0) return;
    if (name.length >= static_cast<int32_t>(params::kNameBlockSize)) {
        QLOG("SET_PARAM refused, name length %d leaves no room for its end", name.length);
        return;
    }
    char path[params::kNameBlockSize] = {};
    memcpy(path, name.data, static_cast<size_t>(name.length));
    u.convolverModule->SetKernel(path);
}

inline void SetKernelChunk(ProcessUnit_FX &u, FloatBlock chunk) {
    if (u.convolverModule == nullptr || chunk.data == nullptr || chunk.length <= 0) return;
    if (chunk.length > static_cast<int32_t>(params::kMaxChunkFloats)) {
        QLOG("SET_PARAM refused, chunk of %d floats exceeds %u", chunk.length, params::kMaxChunkFloats);
        return;
    }
    // The floats may lie unaligned in the record.
    float floats[params::kMaxChunkFloats];
    memcpy(floats, chunk.data, static_cast<size_t>(chunk.length) * sizeof(float));
    u.convolverModule->SetKernelBuffer(static_cast<unsigned>(chunk.id), floats, static_cast<unsigned>(chunk.length));
}

// The crossfeed presets by number.
inline void SetCurePreset(ProcessUnit_FX &u, int32_t preset) {
    constexpr auto &kPresets = tuning::crossfeed::kPresets;
    if (u.cureModule != nullptr && static_cast<uint32_t>(preset) < std::size(kPresets))
        u.cureModule->SetPreset(kPresets[preset]);
}

// ---- the setters, one per target, in the order of params::Target ----

struct Setter {
    Target target;
    Call call;
};

#define DQX_UNIT(target, function) {Target::target, &CallUnit<Target::target, &function>}
#define DQX_MODULE(target, module, method) \
    {Target::target, &CallModule<Target::target, &ProcessUnit_FX::module, &method>}

inline constexpr Setter kSetters[] = {
    DQX_UNIT(DriverAlive, ReportAlive),
    DQX_UNIT(StampEnable, SetStamp),
    DQX_UNIT(ResetAll, ResetRequired),
    DQX_UNIT(ForceEnable, SetForceEnable),
    DQX_UNIT(ForceEnableAllowed, SetForceEnableAllowed),
    DQX_UNIT(Mode, SetProcessMode),
    DQX_MODULE(ConvolverEnable, convolverModule, Convolver::SetEnable),
    DQX_UNIT(ConvolverKernelFile, SetKernelFile),
    DQX_MODULE(ConvolverPrepare, convolverModule, Convolver::PrepareKernelBuffer),
    DQX_UNIT(ConvolverChunk, SetKernelChunk),
    DQX_MODULE(ConvolverCommit, convolverModule, Convolver::CommitKernelBuffer),
    DQX_MODULE(ConvolverCrossChannel, convolverModule, Convolver::SetCrossChannel),
    DQX_MODULE(VheEnable, vheModule, VHE::SetEnable),
    DQX_MODULE(VheLevel, vheModule, VHE::SetEffectLevel),
    DQX_MODULE(EqEnable, equalizerModule, IIRFilter::SetEnable),
    DQX_MODULE(EqBand, equalizerModule, IIRFilter::SetBandLevel),
    DQX_MODULE(ColorfulEnable, colorfulModule, ColorfulMusic::SetEnable),
    DQX_MODULE(ColorfulWiden, colorfulModule, ColorfulMusic::SetWidenValue),
    DQX_MODULE(ColorfulMidImage, colorfulModule, ColorfulMusic::SetMidImageValue),
    DQX_MODULE(ColorfulDepth, colorfulModule, ColorfulMusic::SetDepthValue),
    DQX_MODULE(DiffEnable, diffSurroundModule, DiffSurround::SetEnable),
    DQX_MODULE(DiffDelay, diffSurroundModule, DiffSurround::SetDelayTime),
    DQX_MODULE(ReverbEnable, reverbModule, Reverberation::SetEnable),
    DQX_MODULE(ReverbRoomSize, reverbModule, Reverberation::SetRoomSize),
    DQX_MODULE(ReverbWidth, reverbModule, Reverberation::SetWidth),
    DQX_MODULE(ReverbDamp, reverbModule, Reverberation::SetDamp),
    DQX_MODULE(ReverbWet, reverbModule, Reverberation::SetWet),
    DQX_MODULE(ReverbDry, reverbModule, Reverberation::SetDry),
    DQX_MODULE(GainEnable, gainModule, PlaybackGain::SetEnable),
    DQX_MODULE(GainRatio, gainModule, PlaybackGain::SetRatio),
    DQX_MODULE(GainVolume, gainModule, PlaybackGain::SetVolume),
    DQX_MODULE(GainMaxGain, gainModule, PlaybackGain::SetMaxGainFactor),
    DQX_MODULE(DynamicEnable, dynamicModule, DynamicSystem::SetEnable),
    DQX_MODULE(DynamicTube, dynamicModule, DynamicSystem::SetTubeEnable),
    DQX_MODULE(DynamicXCoeffs, dynamicModule, DynamicSystem::SetXCoeffs),
    DQX_MODULE(DynamicYCoeffs, dynamicModule, DynamicSystem::SetYCoeffs),
    DQX_MODULE(DynamicSideGain, dynamicModule, DynamicSystem::SetSideGain),
    DQX_MODULE(DynamicBassGain, dynamicModule, DynamicSystem::SetBassGain),
    DQX_MODULE(BassEnable, bassModule, DrelmBass::SetEnable),
    DQX_MODULE(BassMode, bassModule, DrelmBass::SetProcessMode),
    DQX_MODULE(BassSpeaker, bassModule, DrelmBass::SetSpeaker),
    DQX_MODULE(BassFactor, bassModule, DrelmBass::SetBassFactor),
    DQX_MODULE(ClarityEnable, clarityModule, DrelmClarity::SetEnable),
    DQX_MODULE(ClarityMode, clarityModule, DrelmClarity::SetProcessMode),
    DQX_MODULE(ClarityValue, clarityModule, DrelmClarity::SetClarity),
    DQX_MODULE(CureEnable, cureModule, Cure::SetEnable),
    DQX_UNIT(CurePreset, SetCurePreset),
    DQX_UNIT(MasterVolume, SetOutputVolume),
    DQX_UNIT(Balance, SetBalance),
    DQX_UNIT(LimiterGate, SetLimiterGate),
    DQX_MODULE(CorrectionEnable, correctionModule, SpeakerCorrection::SetEnable),
};

#undef DQX_UNIT
#undef DQX_MODULE

// Every target has exactly one setter: the table holds each target once, in
// the enum's order (so that the target is its index), and no target without rows.
constexpr bool OneSetterPerTarget() {
    for (size_t i = 0; i < std::size(kSetters); ++i) {
        if (static_cast<size_t>(kSetters[i].target) != i) return false;
        bool hasRow = false;
        for (const params::SetParamInfo &p : params::kSetParams) hasRow = hasRow || p.target == kSetters[i].target;
        if (!hasRow) return false;
    }
    for (const params::SetParamInfo &p : params::kSetParams)
        if (static_cast<size_t>(p.target) >= std::size(kSetters)) return false;
    return true;
}
static_assert(OneSetterPerTarget(), "each target needs exactly one setter, in the order of params::Target");

// ---- the status answers, one per key, in the order of params::Status ----

using params::Status;

// Whether audio passed within the last second. Only the low 32 bits of the
// difference count, as the clock wraps there.
inline int32_t Processing(const ProcessUnit_FX &u) {
    const int32_t diff = static_cast<int32_t>(static_cast<uint64_t>(u.Now() - u.lastProcessMs));
    const int64_t magnitude = diff < 0 ? -static_cast<int64_t>(diff) : diff;
    return magnitude < 1000 ? 1 : 0;
}

struct Answer {
    Status key;
    int32_t (*answer)(const ProcessUnit_FX &);
};

inline constexpr Answer kAnswers[] = {
    {Status::Version, [](const ProcessUnit_FX &) -> int32_t { return dqx::kPackedVersion; }},
    {Status::Driver, [](const ProcessUnit_FX &) -> int32_t { return 1; }},
    {Status::ForceEnable, [](const ProcessUnit_FX &u) -> int32_t { return u.forceEnable ? 1 : 0; }},
    {Status::Ready, [](const ProcessUnit_FX &u) -> int32_t { return u.configValid && u.modulesReady ? 1 : 0; }},
    {Status::Processing, &Processing},
    {Status::Mode, [](const ProcessUnit_FX &u) -> int32_t { return u.processMode; }},
    {Status::SamplingRate, [](const ProcessUnit_FX &u) { return static_cast<int32_t>(u.samplingRate); }},
    {Status::Channels, [](const ProcessUnit_FX &u) { return static_cast<int32_t>(u.channelCount); }},
    {Status::Capability, [](const ProcessUnit_FX &) -> int32_t { return 1; }},
    {Status::KernelId,
     [](const ProcessUnit_FX &u) {
         return u.convolverModule != nullptr ? static_cast<int32_t>(u.convolverModule->GetKernelID()) : 0;
     }},
};

constexpr bool OneAnswerPerKey() {
    if (std::size(kAnswers) != std::size(params::kStatusKeys)) return false;
    for (size_t i = 0; i < std::size(kAnswers); ++i)
        if (static_cast<size_t>(kAnswers[i].key) != i) return false;
    return true;
}
static_assert(OneAnswerPerKey(), "each status key needs exactly one answer, in the order of params::Status");

}  // namespace dispatch
