// Flush-to-zero for the float stage. Convolution tails decay into subnormal
// numbers, which cost a hundredfold on x86 and on some ARM cores; while a guard
// lives, subnormal results become zero and subnormal inputs count as zero. The
// caller's floating-point mode is restored when the guard goes.
#pragma once

#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#define DQX_DENORMAL_GUARD_SSE 1
#endif

class DenormalGuard {
public:
    DenormalGuard() {
#if defined(DQX_DENORMAL_GUARD_SSE)
        saved = _mm_getcsr();
        _mm_setcsr(saved | kFlushToZero | kDenormalsAreZero);
#elif defined(__aarch64__)
        uint64_t fpcr;
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
        saved = fpcr;
        fpcr |= kFlushToZero;
        __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#elif defined(__arm__) && defined(__ARM_FP)
        uint32_t fpscr;
        __asm__ __volatile__("vmrs %0, fpscr" : "=r"(fpscr));
        saved = fpscr;
        fpscr |= kFlushToZero;
        __asm__ __volatile__("vmsr fpscr, %0" : : "r"(fpscr));
#endif
    }

    ~DenormalGuard() {
#if defined(DQX_DENORMAL_GUARD_SSE)
        _mm_setcsr(static_cast<unsigned>(saved));
#elif defined(__aarch64__)
        uint64_t fpcr = saved;
        __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#elif defined(__arm__) && defined(__ARM_FP)
        uint32_t fpscr = static_cast<uint32_t>(saved);
        __asm__ __volatile__("vmsr fpscr, %0" : : "r"(fpscr));
#endif
    }

    // The floating-point control word now (MXCSR, FPCR or FPSCR; 0 elsewhere).
    static uint64_t CurrentMode() {
#if defined(DQX_DENORMAL_GUARD_SSE)
        return _mm_getcsr();
#elif defined(__aarch64__)
        uint64_t fpcr;
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
        return fpcr;
#elif defined(__arm__) && defined(__ARM_FP)
        uint32_t fpscr;
        __asm__ __volatile__("vmrs %0, fpscr" : "=r"(fpscr));
        return fpscr;
#else
        return 0;
#endif
    }
    // Whether this target has a flush-to-zero mode the guard sets.
    static constexpr bool kFlushes =
#if defined(DQX_DENORMAL_GUARD_SSE) || defined(__aarch64__) || (defined(__arm__) && defined(__ARM_FP))
        true;
#else
        false;
#endif

    DenormalGuard(const DenormalGuard &) = delete;
    DenormalGuard &operator=(const DenormalGuard &) = delete;

private:
#if defined(DQX_DENORMAL_GUARD_SSE)
    static constexpr unsigned kFlushToZero = 0x8000;      // MXCSR.FTZ
    static constexpr unsigned kDenormalsAreZero = 0x0040;  // MXCSR.DAZ
#elif defined(__aarch64__) || defined(__arm__)
    static constexpr uint32_t kFlushToZero = 1u << 24;  // FPCR.FZ / FPSCR.FZ (NEON always flushes)
#endif
    [[maybe_unused]] uint64_t saved = 0;
};
