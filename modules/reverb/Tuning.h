// The reverb's fixed numbers: what a change of sound is made in. Each
// committed Q24 integer is checked against the value it stands for; the ones
// the design states in single precision are checked through it (0.28f, not
// 0.28). Changing any of these changes the output the digests pin.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"

namespace tuning {

namespace reverb {
// Delay lengths in frames of the left channel's combs and allpasses; the
// right channel's are each longer by the spread.
constexpr int kCombs = 8;
constexpr int kAllpasses = 4;
constexpr int kCombLengthLeft[kCombs] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr int kAllpassLengthLeft[kAllpasses] = {556, 441, 341, 225};
constexpr int kStereoSpread = 23;

// Comb feedback 0.7 + 0.28 size, damping 0.4 damp.
constexpr dqx::q24 kRoomScale = 4697621;
constexpr dqx::q24 kRoomOffset = 11744051;
constexpr dqx::q24 kDampScale = 6710887;
static_assert(kRoomScale == q24::FromFloat(0.28f) && kRoomOffset == q24::FromFloat(0.7f) &&
              kDampScale == q24::FromFloat(0.4f));
// Gain on the mono sum fed to the combs (none while frozen).
constexpr dqx::q24 kFixedInputGain = 251658;
static_assert(kFixedInputGain == q24::FromFloat(0.015f));
constexpr dqx::q24 kAllpassFeedback = q24::kHalf;
static_assert(kAllpassFeedback == q24::FromDouble(0.5));
// A mode from this value on holds the tail.
constexpr dqx::q24 kFreezeThreshold = q24::kHalf;
static_assert(kFreezeThreshold == q24::FromDouble(0.5));

// The model's own settings until the wrapper gives it others.
constexpr dqx::q24 kInitialWet = 2801795;
static_assert(kInitialWet == q24::FromFloat(0.167f));
constexpr dqx::q24 kInitialRoomSize = q24::kHalf;
constexpr dqx::q24 kInitialDry = 4194304;
static_assert(kInitialDry == q24::FromDouble(0.25));
constexpr dqx::q24 kInitialDamp = q24::kHalf;
constexpr dqx::q24 kInitialWidth = q24::kOne;
static_assert(kInitialRoomSize == q24::FromDouble(0.5) && kInitialDamp == q24::FromDouble(0.5) &&
              kInitialWidth == q24::FromDouble(1.0));

// The wrapper's settings before any is sent: all 0 but the dry level, 0.5.
constexpr float kDefaultDry = 0.5f;
}  // namespace reverb

}  // namespace tuning
