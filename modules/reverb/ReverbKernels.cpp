#include "modules/reverb/ReverbKernels.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "buffers/FixedPoint.h"
#include "buffers/Q24Lanes.h"

namespace {

constexpr int kChunkFrames = 256;
constexpr int kBankCombs = 2 * CRevModel::kCombs;

// The sixteen combs side by side, left 0-7 then right 0-7, so that a register
// loads the gains or states of neighbouring combs of one side.
struct CombBank {
    alignas(64) int32_t take[kBankCombs], keep[kBankCombs], feedback[kBankCombs], state[kBankCombs];
    int32_t *line[kBankCombs];
    int32_t size[kBankCombs], pos[kBankCombs];
};

CCombFilter &CombOf(CRevModel &m, int c) {
    return c < CRevModel::kCombs ? m.combLeft[c] : m.combRight[c - CRevModel::kCombs];
}

void Gather(CRevModel &m, CombBank &b) {
    for (int c = 0; c < kBankCombs; ++c) {
        const CCombFilter &f = CombOf(m, c);
        b.take[c] = f.dampTake;
        b.keep[c] = f.dampKeep;
        b.feedback[c] = f.feedbackGain;
        b.state[c] = f.lowpassState;
        b.line[c] = f.delayBuffer;
        b.size[c] = f.bufferSize;
        b.pos[c] = f.bufferPos;
    }
}

void Scatter(const CombBank &b, CRevModel &m) {
    for (int c = 0; c < kBankCombs; ++c) {
        CombOf(m, c).lowpassState = b.state[c];
        CombOf(m, c).bufferPos = b.pos[c];
    }
}

namespace baseline {
#include "modules/reverb/ReverbKernels.inl"
}  // namespace baseline

#if DQX_X86
DQX_BEGIN_AVX2
namespace avx2 {
#include "modules/reverb/ReverbKernels.inl"
}  // namespace avx2
DQX_END_AVX2

// The combs at the AVX-512 level on sixteen lanes of 64 bits, every comb at
// once and each product one 32x32 multiply; the rest of the run on eight
// lanes. The reverb alone 9.1 -> 5.4 ns per frame (Google Benchmark). (GCC 12
// takes the undefined source operand inside the 512-bit intrinsics for an
// uninitialised value.)
#pragma GCC diagnostic push
#if !defined(__clang__)  // a GCC-only warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
DQX_BEGIN_AVX512
namespace avx512 {
#include "modules/reverb/ReverbKernels.inl"
}  // namespace avx512
DQX_END_AVX512
#pragma GCC diagnostic pop
#endif

}  // namespace

namespace reverb {

void RunLanes(CRevModel &m, int *frames, int count, int stride) {
    baseline::Run<q24::lanes::Baseline>(m, frames, count, stride);
}

#if DQX_X86
DQX_TARGET_AVX2 void RunLanesAvx2(CRevModel &m, int *frames, int count, int stride) {
    avx2::Run<q24::lanes::Avx2>(m, frames, count, stride);
}

DQX_TARGET_AVX512 void RunLanesAvx512(CRevModel &m, int *frames, int count, int stride) {
    avx512::Run<q24::lanes::Avx2, q24::lanes::Avx512>(m, frames, count, stride);
}
#endif

}  // namespace reverb
