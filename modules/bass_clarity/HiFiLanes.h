// The clarity bands' recombination on lanes, private to HiFi.cpp (and to
// HiFi_avx2.cpp, which compiles it for AVX2).
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffers/Q24Lanes.h"

namespace hifi {

// high x highGain + mid x midGain + low, whole registers; returns how many
// were done (the plain loop in HiFi.cpp does the rest).
template <class L>
size_t MixLanes(const int32_t *high, const int32_t *mid, const int32_t *low, int32_t *out, size_t count,
                int32_t highGain, int32_t midGain) {
    const typename L::V hg = L::Splat(highGain), mg = L::Splat(midGain);
    size_t i = 0;
    for (; i + L::kLanes <= count; i += L::kLanes) {
        const typename L::V sum = L::Add(L::Mul(hg, L::Load(high + i)), L::Mul(mg, L::Load(mid + i)));
        L::Store(out + i, L::Add(sum, L::Load(low + i)));
    }
    return i;
}

#if DQX_X86
// MixLanes on Avx2, in HiFi_avx2.cpp: only where the processor has AVX2.
size_t MixAvx2(const int32_t *high, const int32_t *mid, const int32_t *low, int32_t *out, size_t count,
               int32_t highGain, int32_t midGain);
#endif

}  // namespace hifi
