// The reverb's run over interleaved stereo frames on the lanes of the vector
// layer (private to the module: Reverberation.cpp picks the form). Each form
// gives what the per-sample loop of CRevModel::ProcessReplace gives, bit for
// bit, and leaves every comb and allpass in the same state.
#pragma once

#include "modules/reverb/Reverberation.h"
#include "platform/Cpu.h"

namespace reverb {

// Frames at frames[0] (left) and frames[1] (right), then every stride words
// (stride >= 2); the model must be ready.
void RunLanes(CRevModel &m, int *frames, int count, int stride);
#if DQX_X86
// The same on eight lanes; only where dqx::cpu::Has(Level::Avx2).
void RunLanesAvx2(CRevModel &m, int *frames, int count, int stride);
// The same with the combs on sixteen; only where dqx::cpu::Has(Level::Avx512).
void RunLanesAvx512(CRevModel &m, int *frames, int count, int stride);
#endif

}  // namespace reverb
