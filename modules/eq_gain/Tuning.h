// The equalizer, gain and limiter modules' fixed numbers, one block per
// module: what a change of sound is made in. Float constants keep the
// precision the design code uses them in (0.33f is not 0.33); each committed
// Q24 integer is checked against the value it stands for. Changing any of
// these changes the output the digests pin.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"

namespace tuning {

// IIRFilter and MinPhaseIIRCoeffs: the graphic equalizer.
namespace equalizer {
constexpr int kMaxBands = 31;
// Band centres in Hz for each band count, and the bands' widths in octaves.
constexpr double kCentres10[] = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
constexpr double kCentres15[] = {25, 40, 63, 100, 160, 250, 400, 630, 1000, 1600, 2500, 4000, 6300, 10000, 16000};
constexpr double kCentres25[] = {20,   31.5, 40,   50,   80,   100,  125,  160,   250,   315,   400,   500,  800,
                                 1000, 1250, 1600, 2500, 3150, 4000, 5000, 8000, 10000, 12500, 16000, 20000};
constexpr double kCentres31[] = {20,   25,   31.5, 40,   50,   63,   80,   100,  125,   160,   200,
                                 250,  315,  400,  500,  630,  800,  1000, 1250, 1600,  2000,  2500,
                                 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};
static_assert(sizeof kCentres31 / sizeof kCentres31[0] == kMaxBands);
constexpr double kOctaveWidth10 = 1.0;
constexpr double kOctaveWidth15 = 2.0 / 3.0;
constexpr double kOctaveWidth25 = 1.0 / 3.0;  // also the 31 bands'
// The band-edge gain 1/sqrt(2), squared, and its multiples as double
// precision rounds them: h, 2h, h/4 and h/2.
constexpr double kEdgeGain = 0.4999999999999999;
constexpr double kEdgeGain2 = 0.9999999999999998;
constexpr double kEdgeGainEighth = 0.12499999999999997;
constexpr double kEdgeGainQuarter = 0.24999999999999994;
// No design below this rate: the one in place stays, and nothing is processed.
constexpr int32_t kLowestRate = 44100;
// Every band's output is weighted by its gain times this; there is no dry path.
constexpr double kBandWeight = 0.6360588843533843;
// The band gain of 0 dB.
constexpr dqx::q24 kUnityBandGain = 10671297;
static_assert(kUnityBandGain == q24::FromDouble(kBandWeight));
}  // namespace equalizer

// PlaybackGain: the automatic gain.
namespace playback_gain {
// The weighting band-pass the block power is measured through.
constexpr float kWeightingHz = 2200.0f;
constexpr float kWeightingQ = 0.33f;
// log10(e): a natural logarithm to a decimal one, in single precision.
constexpr float kLogScale = 0.43429446f;
// 2^-48: a mean square of Q24 samples to one of full-scale units.
constexpr double kPowerScale = 3.552713678800501e-15;
static_assert(kPowerScale == 1.0 / (65536.0 * 65536.0 * 65536.0));
// Compression ratio 1 + amount; 2 until one is set.
constexpr float kDefaultRatio = 2.0f;
// The level of a block power p in dB: kReferenceDb + 10 log10(p + kPowerFloor).
constexpr float kReferenceDb = 23.0f;
constexpr float kPowerFloor = 1e-10f;
// Blocks over which the compression grows in after a reset.
constexpr int32_t kWarmupBlocks = 100;
// A ramp spans at least a fortieth of a second; rising ones are this many times slower.
constexpr uint32_t kRampsPerSecond = 40;
constexpr int kRiseShift = 4;
static_assert((1 << kRiseShift) == 16);
}  // namespace playback_gain

// SoftwareLimiter: the look-ahead peak limiter.
namespace limiter {
// The target's smoothing: previous x 0.8999 + new x 0.0999 (together 0.9998,
// so the idle gain settles slightly below unity).
constexpr dqx::q24 kSmoothKeep = 15097817;
constexpr dqx::q24 kSmoothTake = 1676044;
static_assert(kSmoothKeep == q24::FromDouble(0.8999) && kSmoothTake == q24::FromDouble(0.0999));
// The release: gain x 0.9999 + 0.0001 on every sample.
constexpr dqx::q24 kReleaseStep = 1678;
constexpr dqx::q24 kReleaseKeep = 16775538;
static_assert(kReleaseStep == q24::FromDouble(0.0001) && kReleaseKeep == q24::FromDouble(0.9999));
// The gate until one is set: one step below full scale.
constexpr dqx::q24 kDefaultGate = q24::kOne - 1;
// The target while not limiting.
constexpr dqx::q24 kIdleTarget = q24::kOne;
}  // namespace limiter

// SpeakerCorrection: the fixed loudspeaker curve.
namespace speaker {
constexpr float kHighPassHz = 100.0f;
constexpr float kHighPassQ = 1.0f;
constexpr float kLowPassHz = 13500.0f;
constexpr float kLowPassQ = 1.0f;
// The resonant band-pass added on top of the band at this level (the
// vector forms halve by a shift: it stays 0.5).
constexpr float kPresenceHz = 420.0f;
constexpr float kPresenceQ = 3.88f;
constexpr dqx::q24 kBandLevel = q24::kHalf;
static_assert(kBandLevel == q24::FromDouble(0.5));
// Lower rates pass unchanged.
constexpr uint32_t kLowestRate = 44100;
}  // namespace speaker

}  // namespace tuning
