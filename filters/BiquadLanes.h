// A biquad section over a lane type of buffers/Q24Lanes.h, one section per
// lane (the channels of a stereo chain, say): the step of FixedBiquad and
// MultiBiquad lane by lane,
//     y = b0 x + b1 x1 + b2 x2 + negA1 y1 + negA2 y2,
// each product rounded on its own and the sum wrapping in 32 bits.
#pragma once

#include <cstdint>

#include "buffers/Q24Lanes.h"

template <class L>
struct BiquadLanes {
    using V = typename L::V;
    V b0, b1, b2, negA1, negA2, x1, x2, y1, y2;

    // The sections' coefficients and memories, lane k from sections[k].
    template <class Section>
    static BiquadLanes From(Section *const (&sections)[L::kLanes]) {
        int32_t v[9][L::kLanes];
        for (int k = 0; k < L::kLanes; ++k) {
            const Section &s = *sections[k];
            const int32_t all[9] = {s.b0, s.b1, s.b2, s.negA1, s.negA2, s.x1, s.x2, s.y1, s.y2};
            for (int i = 0; i < 9; ++i) v[i][k] = all[i];
        }
        return {L::Load(v[0]), L::Load(v[1]), L::Load(v[2]), L::Load(v[3]), L::Load(v[4]),
                L::Load(v[5]), L::Load(v[6]), L::Load(v[7]), L::Load(v[8])};
    }

    // The memories back into the sections (the coefficients do not change).
    template <class Section>
    void StoreMemories(Section *const (&sections)[L::kLanes]) const {
        int32_t v[4][L::kLanes];
        L::Store(v[0], x1);
        L::Store(v[1], x2);
        L::Store(v[2], y1);
        L::Store(v[3], y2);
        for (int k = 0; k < L::kLanes; ++k) {
            sections[k]->x1 = v[0][k];
            sections[k]->x2 = v[1][k];
            sections[k]->y1 = v[2][k];
            sections[k]->y2 = v[3][k];
        }
    }

    V Step(V x) {
        const V y = L::Add(L::Add(L::Add(L::Mul(b0, x), L::Mul(b1, x1)), L::Add(L::Mul(b2, x2), L::Mul(negA1, y1))),
                           L::Mul(negA2, y2));
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};
