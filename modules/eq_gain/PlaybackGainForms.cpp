// The playback gain's vector forms: the kernels of PlaybackGainKernels.inl
// compiled for the baseline lane type and, on x86, again with AVX2 on.
#include "modules/eq_gain/PlaybackGainForms.h"

#include <cstddef>

#include "buffers/FixedPoint.h"
#include "buffers/Q24Lanes.h"

// GCC would pair the analysis' two sums of squares into a vector by itself,
// through memory, which costs armv7 about one and aarch64 three and a half
// instructions per frame more than the scalar multiply-adds.
#if defined(__GNUC__) && !defined(__clang__)
#define DQX_PLAYBACK_GAIN_NO_PAIRING __attribute__((optimize("no-tree-slp-vectorize")))
#else
#define DQX_PLAYBACK_GAIN_NO_PAIRING
#endif

namespace playback_gain {

namespace {
namespace baseline_kernels {
#include "modules/eq_gain/PlaybackGainKernels.inl"
}  // namespace baseline_kernels
}  // namespace

void baseline::AnalyseStereo(const int32_t *frames, unsigned count, FixedBiquad &left, FixedBiquad &right,
                             uint64_t sum[2]) {
    baseline_kernels::Analyse<q24::lanes::Baseline>(frames, count, left, right, sum);
}

bool baseline::ApplyRamps(int32_t *frames, unsigned count, dqx::q24 gain[2], const int64_t delta[2], dqx::q24 maxGain) {
    return baseline_kernels::Ramps<q24::lanes::Baseline>(frames, count, gain, delta, maxGain);
}

#if DQX_X86
DQX_BEGIN_AVX2
namespace {
namespace avx2_kernels {
#include "modules/eq_gain/PlaybackGainKernels.inl"
}  // namespace avx2_kernels
}  // namespace

void avx2::AnalyseStereo(const int32_t *frames, unsigned count, FixedBiquad &left, FixedBiquad &right,
                         uint64_t sum[2]) {
    avx2_kernels::Analyse<q24::lanes::Avx2>(frames, count, left, right, sum);
}

bool avx2::ApplyRamps(int32_t *frames, unsigned count, dqx::q24 gain[2], const int64_t delta[2], dqx::q24 maxGain) {
    return avx2_kernels::Ramps<q24::lanes::Avx2>(frames, count, gain, delta, maxGain);
}
DQX_END_AVX2
#endif

}  // namespace playback_gain
