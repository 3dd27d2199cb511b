// The bass and clarity modules' fixed numbers, one block per module: what a
// change of sound is made in. Float constants keep the precision the design
// code uses them in (0.53f is not 0.53); each committed Q24 integer is checked
// against the value it stands for. Changing any of these changes the output
// the digests pin.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"

namespace tuning {

// DrelmBass: the bass enhancer.
namespace bass {
// The bass low-pass: its Q, and its corner (the speaker frequency) by default.
constexpr float kLowPassQ = 0.53f;
constexpr int32_t kDefaultSpeakerHz = 60;
// Changes of the bass factor smaller than this are ignored.
constexpr float kFactorTolerance = 0.1f;
// The subwoofer's level is the bass factor times this.
constexpr float kSubwooferLevelPerFactor = 2.5f;
// Every reset fades the output in by 1/rate a frame: one second.
constexpr dqx::q24 FadeStep(int32_t rate) { return q24::kOne / rate; }
static_assert(FadeStep(44100) == 380);
constexpr int kPolyphaseVariant = 2;  // the bass-cut table
constexpr uint32_t kFifoSamples = 4096;
}  // namespace bass

// Subwoofer: bass enhancer mode 2.
namespace subwoofer {
constexpr float kLowPeakHz = 44.0f;
constexpr float kLowPeakQ = 0.75f;
constexpr float kHighPeakHz = 80.0f;
constexpr float kHighPeakQ = 0.2f;
// The 80 Hz peak's level relative to the 44 Hz one (-18 dB).
constexpr float kHighPeakLevel = 0.125f;
// Levels at or below this leave both peaks flat.
constexpr double kLowestLevel = 0.0001;
// The added part is low-passed here.
constexpr float kLowPassHz = 380.0f;
constexpr float kLowPassQ = 0.6f;
// Output = dry x kDry + added x kAdded.
constexpr dqx::q24 kDry = q24::kHalf;
constexpr dqx::q24 kAdded = 10066330;
static_assert(kDry == q24::FromDouble(0.5));
static_assert(kAdded == q24::FromDouble(0.6) && kAdded == q24::FromFloat(0.6f));
}  // namespace subwoofer

// DrelmClarity: the clarity enhancer.
namespace clarity {
// Mode 1's high shelf: the corner it is built with, and the one every reset gives it.
constexpr float kFirstShelfHz = 12000.0f;
constexpr float kShelfHz = 12288.0f;
}  // namespace clarity

// NoiseSharpening: clarity mode 0.
namespace sharpening {
// The smoothing low-pass sits this far below half the rate.
constexpr float kSmoothingBelowNyquistHz = 1000.0f;
}  // namespace sharpening

// HiFi: clarity mode 2, three bands.
namespace hifi {
constexpr float kLowHz = 120.0f;    // low band below, mid band above
constexpr float kHighHz = 1200.0f;  // mid band below, high band above
// Band delays in nanoseconds: the frames are rate / 1e9 x these, in double precision.
constexpr double kMidDelayNs = 2500000;
constexpr double kLowDelayNs = 5000000;
// The clarity before any is set, and the Q24 gains it gives the mid and high bands.
constexpr float kDefaultClarity = 0.9999f;
static_assert(q24::FromDouble(static_cast<double>(kDefaultClarity)) == 16775538);
static_assert(q24::FromDouble(static_cast<double>(kDefaultClarity) * 1.4142135623730951) == 23724193);
constexpr uint32_t kFifoFrames = 2048;
}  // namespace hifi

// DynamicBass and DynamicSystem: the dynamic bass system.
namespace dynamic {
// The first split's lower frequency; its upper one defaults to a quarter of the rate.
constexpr int32_t kFirstSplitLowerHz = 120;
constexpr int32_t kFirstSplitUpperDivisor = 4;
// The second split on the first one's low band.
constexpr int32_t kSecondSplitLowerHz = 40;
constexpr int32_t kSecondSplitUpperHz = 80;
// The resonant low-pass of the first path.
constexpr float kLowPassHz = 55.0f;
// Resonance step of a bass gain g: (g - 1) / 20 x 1600, at most 1600; Q = step / 666 + 0.5.
constexpr float kGainSpan = 20.0f;
constexpr float kStepsPerSpan = 1600.0f;
constexpr int32_t kMostSteps = 1600;
constexpr float kStepsPerQ = 666.0f;
constexpr float kLeastQ = 0.5f;
// Gains below this would turn the Q to zero or below (NaN or an unstable
// low-pass); they are raised to it.
constexpr float kLowestBassGain = -3.15f;
static_assert(kLowestBassGain > 1.0f - kGainSpan * kLeastQ * kStepsPerQ / kStepsPerSpan);
// The system passes audio unchanged below this rate.
constexpr uint32_t kLowestRate = 22050;
}  // namespace dynamic

// PolesFilter: the dynamic bass system's band splitter.
namespace poles {
constexpr int32_t kDefaultLowerHz = 160;
constexpr int32_t kDefaultUpperHz = 8000;
}  // namespace poles

}  // namespace tuning
