// The clarity bands' recombination on eight lanes (x86 with AVX2 only),
// the kernel of HiFiLanes.h compiled for that target.
#include "buffers/Q24Lanes.h"

#if DQX_X86

DQX_BEGIN_AVX2
#include "modules/bass_clarity/HiFiLanes.h"

namespace hifi {

size_t MixAvx2(const int32_t *high, const int32_t *mid, const int32_t *low, int32_t *out, size_t count,
               int32_t highGain, int32_t midGain) {
    return MixLanes<q24::lanes::Avx2>(high, mid, low, out, count, highGain, midGain);
}

}  // namespace hifi
DQX_END_AVX2

#endif
