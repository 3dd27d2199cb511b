// The speaker correction's chain on NEON, a channel a lane (ARMv7 NEON and AArch64).
#include "modules/eq_gain/SpeakerCorrectionForms.h"

#if DQX_LANES_NEON
void spkforms::RunChainNeon(int32_t *frames, int count, FixedBiquad &lowL, FixedBiquad &lowR, MultiBiquad &highL,
                            MultiBiquad &highR, FixedBiquad &presL, FixedBiquad &presR) {
    RunChain<q24::lanes::NeonHalf>(frames, count, lowL, lowR, highL, highR, presL, presR);
}
#endif
