/*
 * Settles which vector level the block loops may use. The first query probes the processor and the
 * environment once, and that result never changes afterwards; a separate adjustable cap is
 * combined with it into a cached level. Has reads that cache, so checking it per block costs
 * little.
 */
#include "platform/Cpu.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/Log.h"

namespace dqx::cpu {
namespace {

Level Probe() {
    Level level = Level::Baseline;
#if DQX_X86
    // Lets the feature queries work even if the first call comes from a static initialiser.
    __builtin_cpu_init();
    // libgcc reports AVX features only when the OS saves the YMM/ZMM state.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) level = Level::Avx2;
    // Avx512 is reached only from Avx2, which keeps the levels nested as Has assumes.
    if (level == Level::Avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
        level = Level::Avx512;
#endif
    const char *cap = std::getenv("DQX_SIMD");
    // The variable can only lower the level: avx2 on an AVX-512 machine gives Avx2, while avx512
    // on an AVX2 machine changes nothing.
    if (cap != nullptr && cap[0] != '\0') {
        Level limit = level;
        if (!Parse(cap, &limit))
            QLOG("DQX_SIMD=%.32s names no vector level (scalar, baseline, avx2, avx512): ignored", cap);
        else if (static_cast<int>(limit) < static_cast<int>(level))
            level = limit;
    }
    QLOG("vector level: %s", Name(level));
    return level;
}

// -1 until probed; then the active level. The cap sits apart so that lifting
// it restores the detected level.
std::atomic<int> active{-1};
std::atomic<int> cap{static_cast<int>(Level::Avx512)};

int Min(int a, int b) { return a < b ? a : b; }

}  // namespace

Level Detected() {
    // Concurrent first callers wait for one probe, so the level is logged once.
    static const Level detected = Probe();
    return detected;
}

Level Active() {
    int level = active.load(std::memory_order_relaxed);
    if (level < 0) {
        level = Min(static_cast<int>(Detected()), cap.load(std::memory_order_relaxed));
        active.store(level, std::memory_order_relaxed);
    }
    return static_cast<Level>(level);
}

Level SetLimit(Level limit) {
    const Level previous = static_cast<Level>(cap.exchange(static_cast<int>(limit)));
    // Refreshes the cache at once; lifting the cap on an AVX2 machine stores min(2, 3) = 2.
    active.store(Min(static_cast<int>(Detected()), static_cast<int>(limit)), std::memory_order_relaxed);
    return previous;
}

bool Has(Level level) { return static_cast<int>(Active()) >= static_cast<int>(level); }

const char *Name(Level level) {
    switch (level) {
        case Level::Scalar: return "scalar";
        case Level::Baseline: return "baseline";
        case Level::Avx2: return "avx2";
        case Level::Avx512: return "avx512";
    }
    return "unknown";
}

// The match is exact and case-sensitive; on false *level is left as it was.
bool Parse(const char *text, Level *level) {
    for (Level l : {Level::Scalar, Level::Baseline, Level::Avx2, Level::Avx512}) {
        if (std::strcmp(text, Name(l)) == 0) {
            *level = l;
            return true;
        }
    }
    return false;
}

}  // namespace dqx::cpu
