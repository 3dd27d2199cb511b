// The stereo field modules' fixed numbers, one block per module: what a
// change of sound is made in. Float constants keep the precision the design
// code uses them in (0.72f is not 0.72); each committed Q24 integer is checked
// against the value it stands for. Changing any of these changes the output
// the digests pin.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"

namespace tuning {

// Stereo3DSurround: widening matrix.
namespace widen {
// The 2 of the normaliser 1 / (2 + widen).
constexpr dqx::q24 kTwo = 0x2000000;
static_assert(kTwo == q24::FromDouble(2.0));
// The normaliser while widen is negative.
constexpr dqx::q24 kNarrowNormaliser = q24::kHalf;
static_assert(kNarrowNormaliser == q24::FromDouble(0.5));
}  // namespace widen

// DepthSurround: two echo lines with cross-coupled feedback and a side shelf.
namespace depth {
constexpr float kDelayASeconds = 0.02f;
constexpr float kDelayBSeconds = 0.014f;
// The side signal's high-pass shelf.
constexpr float kSideShelfHz = 800.0f;
constexpr float kSideShelfDb = -11.0f;
constexpr float kSideShelfQ = 0.72f;
// Echo level in dB for strength s: (s / 1000) * 10 - 15, in single precision.
constexpr float kStrengthScale = 1000.0f;
constexpr float kLevelSpanDb = 10.0f;
constexpr float kLevelFloorDb = -15.0f;
constexpr float LevelDb(short s) { return (static_cast<float>(s) / kStrengthScale) * kLevelSpanDb + kLevelFloorDb; }
// From this strength on, the echoes are subtracted.
constexpr short kInvertFrom = 500;
// The strongest setting kept: one more step reaches 0 dB, where the loop never decays.
constexpr short kMaxStrength = 1499;
static_assert(LevelDb(kMaxStrength + 1) == 0.0f && LevelDb(kMaxStrength) < 0.0f);
}  // namespace depth

// Crossfeed: presets and the level delay it reports.
namespace crossfeed {
// A preset word: cutoff in Hz in the low 16 bits, feed level in tenths of a
// decibel in the high 16 bits.
constexpr uint32_t Preset(uint32_t hz, uint32_t tenthsDb) { return (tenthsDb << 16) | hz; }
// The presets the control protocol selects by number.
constexpr uint32_t kPresets[3] = {
    Preset(650, 95),  // 650 Hz, 9.5 dB
    Preset(700, 60),  // 700 Hz, 6.0 dB
    Preset(700, 45),  // 700 Hz, 4.5 dB, also the default
};
static_assert(kPresets[0] == 0x005F028A && kPresets[1] == 0x003C02BC && kPresets[2] == 0x002D02BC);
constexpr uint32_t kDefaultPreset = kPresets[2];
// The level delay, 18700 / cutoff * 10, for cutoffs in this range (else 0).
constexpr int kLevelDelayLowestHz = 300;
constexpr int kLevelDelayHighestHz = 2000;
constexpr float kLevelDelayHz = 18700.0f;
constexpr float kLevelDelayScale = 10.0f;
}  // namespace crossfeed

// PassFilter: the crossfeed's band limits.
namespace band_limits {
constexpr float kHighPassHz = 10.0f;
constexpr int kHighPassOrder = 1;
constexpr int kLowPassOrder = 3;
// The low-pass sits at 18 kHz from this rate on, else half of (rate - 100).
constexpr int32_t kFullBandRate = 44100;
constexpr float kLowPassHz = 18000.0f;
constexpr int32_t kLowPassMarginHz = 100;
// Lower rates are ignored: they would put the low-pass at or below 0 Hz.
constexpr int32_t kLowestRate = kLowPassMarginHz + 1;
}  // namespace band_limits

// DiffSurround: the delay FIFOs.
namespace diff_surround {
constexpr uint32_t kFifoSamples = 4096;
}  // namespace diff_surround

}  // namespace tuning
