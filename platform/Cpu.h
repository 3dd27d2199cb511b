// Which instruction-set extensions the block loops may use, chosen once at run
// time so that one portable build runs the wider forms where the processor has
// them. Every form gives the same output as the baseline loop, bit for bit.
//
// A loop with a wider form puts it in a function marked DQX_TARGET_AVX2 (or
// DQX_TARGET_AVX512), including every inline helper it calls, and picks it with
// dqx::cpu::Has(...) once per block:
//
//     #if DQX_X86
//     DQX_TARGET_AVX2 static void RunAvx2(...) { ... _mm256_... }
//     #endif
//     void Filter::Process(...) {
//     #if DQX_X86
//         if (dqx::cpu::Has(dqx::cpu::Level::Avx2)) return RunAvx2(...);
//     #endif
//         ... baseline loop ...
//     }
//
// DQX_SIMD=scalar|baseline|avx2|avx512 in the environment caps the level for
// the whole process (read at the first query, which logs the level in use and
// any value it does not know); tests compare the forms with SetLimit. At
// Level::Scalar every loop runs its plain form, as a target without vectors does.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#define DQX_X86 1
#define DQX_TARGET_AVX2 __attribute__((target("avx2,fma")))
#define DQX_TARGET_AVX512 __attribute__((target("avx2,fma,avx512f,avx512dq,avx512bw,avx512vl")))
#else
#define DQX_X86 0
#define DQX_TARGET_AVX2
#define DQX_TARGET_AVX512
#endif

namespace dqx::cpu {

enum class Level : int {
    Scalar = 0,    // no vector forms: the plain loops only
    Baseline = 1,  // what the build targets (SSE2 on x86-64, NEON on ARM)
    Avx2 = 2,      // AVX2 and FMA (with the operating system saving the wide registers)
    Avx512 = 3,    // AVX-512 F, DQ, BW and VL
};

// The widest level the processor has, capped by DQX_SIMD.
Level Detected();
// The level the loops use: Detected() capped by SetLimit.
Level Active();
// Caps the level for this process (Level::Avx512 lifts the cap); returns the
// previous cap. For tests and benchmarks that compare the forms.
Level SetLimit(Level limit);
// Whether loops may use at least `level`. Cheap: one relaxed load.
bool Has(Level level);
const char *Name(Level level);
// The level a DQX_SIMD value names; false for a value that names none.
bool Parse(const char *text, Level *level);

}  // namespace dqx::cpu
