// The bass module's lane kernel, private to DrelmBass.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffers/Q24Lanes.h"

namespace drelm_bass {

// Adds the rounded product of factor and each bass sample to both samples of
// its stereo frame, whole registers of frames; returns the frames done. The
// plain loop in DrelmBass.cpp does the rest.
template <class L>
int AddToPairs(int *buffer, const int32_t *bass, int frames, int32_t factor) {
    const typename L::V f = L::Splat(factor);
    int i = 0;
    for (; i + L::kLanes <= frames; i += L::kLanes) {
        const typename L::V add = L::Mul(f, L::Load(bass + i));
        int *const at = buffer + 2 * static_cast<ptrdiff_t>(i);
        typename L::V left, right;
        L::LoadPairs(at, left, right);
        L::StorePairs(at, L::Add(left, add), L::Add(right, add));
    }
    return i;
}

}  // namespace drelm_bass
