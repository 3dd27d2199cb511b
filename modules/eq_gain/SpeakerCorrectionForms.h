// The speaker correction's stereo chain over a two-lane type (private to
// SpeakerCorrection.cpp and its kernel files): the low cut, the high cut and
// the presence, each section's left and right side in the two lanes, frame
// by frame as SpeakerCorrection::ProcessSample runs them. Only for sections
// without a coefficient ramp.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"
#include "filters/BiquadLanes.h"
#include "filters/FixedBiquad.h"
#include "filters/MultiBiquad.h"

namespace spkforms {

template <class L>
void RunChain(int32_t *frames, int count, FixedBiquad &lowL, FixedBiquad &lowR, MultiBiquad &highL,
              MultiBiquad &highR, FixedBiquad &presL, FixedBiquad &presR) {
    static_assert(L::kLanes == 2, "one lane a channel");
    FixedBiquad *const lowSides[2] = {&lowL, &lowR}, *const presSides[2] = {&presL, &presR};
    MultiBiquad *const highSides[2] = {&highL, &highR};
    BiquadLanes<L> low = BiquadLanes<L>::From(lowSides), high = BiquadLanes<L>::From(highSides),
                   presence = BiquadLanes<L>::From(presSides);
    const typename L::V half = L::Splat(q24::kHalf);
    for (int n = 0; n < count; ++n) {
        const typename L::V h = L::Mul(high.Step(low.Step(L::Load(frames + 2 * n))), half);
        L::Store(frames + 2 * n, L::Add(h, presence.Step(h)));
    }
    low.StoreMemories(lowSides);
    high.StoreMemories(highSides);
    presence.StoreMemories(presSides);
}

#if DQX_LANES_NEON
void RunChainNeon(int32_t *frames, int count, FixedBiquad &lowL, FixedBiquad &lowR, MultiBiquad &highL,
                  MultiBiquad &highR, FixedBiquad &presL, FixedBiquad &presR);
#endif

}  // namespace spkforms
