// Cost of each vectorised loop per form: the block conversions and gains of
// the sample buffers and the convolution engine's per-block loops. Forms: the
// scalar reference (one element per step), the blocked loops the compiler
// vectorises, NEON where the target has it and AVX2 on x86. The speed-up of a form is the
// scalar time divided by its time at the same size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "buffers/SampleConvertForms.h"
#include "convolution/ConvLoops.h"

namespace {

// The fixed seed gives each form the same samples. The range passes full scale, so the clamps get
// work: 40000 becomes about 1.22 as a float and 20,480,000 in Q24, above 2^24 = 16,777,216, while
// the cast to 16 bits wraps it to -25536.
template <class T>
std::vector<T> Noise(size_t n) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> dist(-40000, 40000);
    std::vector<T> v(n);
    for (auto &x : v) {
        if constexpr (std::is_floating_point_v<T>)
            x = static_cast<T>(dist(rng)) / 32768.0f;
        else if constexpr (sizeof(T) == 2)
            x = static_cast<T>(dist(rng));
        else
            x = dist(rng) * 512;
    }
    return v;
}

// Src and Dst are deduced from the function pointer, so one template serves all six conversions.
// The buffers are built before the timed loop, and each pass reads the same unchanged source.
template <class Src, class Dst>
void Convert(benchmark::State &state, void (*fn)(const Src *, Dst *, size_t)) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<Src> src = Noise<Src>(n);
    std::vector<Dst> dst(n);
    for (auto _ : state) {
        fn(src.data(), dst.data(), n);
        // Lets the address of dst escape; ClobberMemory then counts as a possible read of it, so
        // the compiler cannot drop the stores as unused.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// Works in place, so each pass scales the result of the last. With 0xFFFFFF the rounded product
// moves a sample above 2^23 down by one per pass (20,480,000 to 20,479,999) and leaves it alone
// once it reaches 8,388,608.
void Scale(benchmark::State &state, void (*fn)(int32_t *, size_t, int32_t)) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<int32_t> data = Noise<int32_t>(n);
    for (auto _ : state) {
        // A gain just under unity keeps the data from decaying to zero.
        fn(data.data(), n, 0xFFFFFF);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void Pan(benchmark::State &state, void (*fn)(int32_t *, size_t, int32_t, int32_t)) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<int32_t> data = Noise<int32_t>(n);
    for (auto _ : state) {
        // The loop counts frames, hence n / 2, while the items reported below stay samples and
        // compare directly with Scale. The right gain is 1 - 2^-16, so that channel shrinks
        // faster, but rounding stops it at a magnitude of about 32768.
        fn(data.data(), n / 2, 0xFFFFFF, 0xFFFF00);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// 2048 samples: a 1024-frame stereo host buffer; 8192: one 4096-frame block.
#define DQX_LOOP_BENCH(kind, loop, ns)                                                        \
    BENCHMARK_CAPTURE(kind, loop/ns, convert::ns::loop)->Arg(2048)->Arg(8192);

// The NEON and AVX2 macros may be defined further down because they are expanded only where this
// one is used. Both sizes are multiples of 32, so the blocked conversions and the AVX2 loops run
// whole steps with no scalar tail.
#define DQX_LOOP_BENCH_FORMS(kind, loop)  \
    DQX_LOOP_BENCH(kind, loop, scalar)    \
    DQX_LOOP_BENCH(kind, loop, blocked)   \
    DQX_LOOP_BENCH_NEON(kind, loop)       \
    DQX_LOOP_BENCH_AVX2(kind, loop)

#if DQX_HAVE_NEON
#define DQX_LOOP_BENCH_NEON(kind, loop) DQX_LOOP_BENCH(kind, loop, neon)
#else
// Expands to nothing, since convert::neon is not declared on such a target and naming it would not
// compile.
#define DQX_LOOP_BENCH_NEON(kind, loop)
#endif

// Run on a processor with AVX2 only: the form has no check of its own.
#if DQX_X86
#define DQX_LOOP_BENCH_AVX2(kind, loop) DQX_LOOP_BENCH(kind, loop, avx2)
#else
#define DQX_LOOP_BENCH_AVX2(kind, loop)
#endif

DQX_LOOP_BENCH_FORMS(Convert, ShortToQ24)
DQX_LOOP_BENCH_FORMS(Convert, Q24ToShort)
DQX_LOOP_BENCH_FORMS(Convert, ShortToFloat)
DQX_LOOP_BENCH_FORMS(Convert, FloatToShort)
DQX_LOOP_BENCH_FORMS(Convert, Q24ToFloat)
DQX_LOOP_BENCH_FORMS(Convert, FloatToQ24)
DQX_LOOP_BENCH_FORMS(Scale, ScaleQ24)
DQX_LOOP_BENCH_FORMS(Pan, PanQ24)

// ---- Convolution loops, at the engine's sizes (B = 4096, B + 1 bins) ----

std::vector<float> FloatNoise(size_t n, uint32_t seed) {
    // Callers give each input its own seed, so paired arrays such as re and im differ, yet every
    // form of a loop still gets equal data.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto &x : v) x = dist(rng);
    return v;
}

// Here n counts outputs, bins or frames rather than floats touched: Split reports 4097 items for
// 8194 input floats. Rates are therefore comparable between forms of one loop, not between loops.
void Items(benchmark::State &state, size_t n) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

template <class Fn>
void Gather(benchmark::State &state, Fn fn) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<float> src = FloatNoise(2 * n, 1), dst(n);
    for (auto _ : state) {
        fn(src.data(), dst.data(), n);
        benchmark::ClobberMemory();
    }
    Items(state, n);
}

template <class Fn>
void Split(benchmark::State &state, Fn fn) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<float> spectrum = FloatNoise(2 * n, 2), re(n), im(n);
    for (auto _ : state) {
        fn(spectrum.data(), re.data(), im.data(), n);
        benchmark::ClobberMemory();
    }
    Items(state, n);
}

template <class Fn>
void Merge(benchmark::State &state, Fn fn) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<float> spectrum(2 * n), re = FloatNoise(n, 3), im = FloatNoise(n, 4);
    for (auto _ : state) {
        fn(re.data(), im.data(), spectrum.data(), n);
        benchmark::ClobberMemory();
    }
    Items(state, n);
}

// The accumulators start at zero and are not cleared between passes, which keeps the cost of
// clearing out of the timing.
template <class Fn>
void Mac(benchmark::State &state, Fn fn) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<float> accRe(n), accIm(n), xRe = FloatNoise(n, 5), xIm = FloatNoise(n, 6), hRe = FloatNoise(n, 7),
                                            hIm = FloatNoise(n, 8);
    for (auto _ : state) {
        fn(accRe.data(), accIm.data(), xRe.data(), xIm.data(), hRe.data(), hIm.data(), n);
        benchmark::ClobberMemory();
    }
    Items(state, n);
}

// The stride only sizes dst; fn is not told about it. It must match the loop passed in, because a
// loop writing every second float needs 2n of them, 8192 for n = 4096.
template <class Fn>
void OverlapAdd(benchmark::State &state, Fn fn, size_t stride) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<float> time = FloatNoise(n, 9), overlap = FloatNoise(n, 10), dst(stride * n);
    for (auto _ : state) {
        fn(time.data(), overlap.data(), dst.data(), n);
        benchmark::ClobberMemory();
    }
    Items(state, n);
}

// There is no separate destination, so whatever fn writes to frames is the input of the next pass.
template <class Fn>
void CrossMix(benchmark::State &state, Fn fn) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<float> frames = FloatNoise(2 * n, 11);
    for (auto _ : state) {
        fn(frames.data(), n, 0.25f);
        benchmark::ClobberMemory();
    }
    Items(state, n);
}

// These two wrappers fix the stride for each loop, as the registration macro passes nothing but
// the function.
void OverlapAddPlain(benchmark::State &state, void (*fn)(const float *, const float *, float *, size_t)) {
    OverlapAdd(state, fn, 1);
}
void OverlapAddInterleaved(benchmark::State &state, void (*fn)(const float *, const float *, float *, size_t)) {
    OverlapAdd(state, fn, 2);
}

#define DQX_CONV_BENCH(kind, loop, ns, size) BENCHMARK_CAPTURE(kind, loop/ns, convloops::ns::loop)->Arg(size);
#if DQX_CONV_LOOPS_NEON
#define DQX_CONV_BENCH_NEON(kind, loop, size) DQX_CONV_BENCH(kind, loop, neon, size)
#else
#define DQX_CONV_BENCH_NEON(kind, loop, size)
#endif
#define DQX_CONV_BENCH_FORMS(kind, loop, size) \
    DQX_CONV_BENCH(kind, loop, scalar, size)   \
    DQX_CONV_BENCH(kind, loop, blocked, size)  \
    DQX_CONV_BENCH_NEON(kind, loop, size)

// The last argument is the length of one call: 4096 for sample loops, 4097 for bins. Being odd,
// 4097 leaves a loop that steps by 4 or 8 one bin over, so those timings include the tail.
DQX_CONV_BENCH_FORMS(Gather, GatherStride2, 4096)
DQX_CONV_BENCH_FORMS(Split, SplitComplex, 4097)
DQX_CONV_BENCH_FORMS(Mac, ComplexMac, 4097)
DQX_CONV_BENCH_FORMS(Merge, MergeComplex, 4097)
DQX_CONV_BENCH_FORMS(OverlapAddPlain, OverlapAdd, 4096)
DQX_CONV_BENCH_FORMS(OverlapAddInterleaved, OverlapAddStride2, 4096)
DQX_CONV_BENCH_FORMS(CrossMix, CrossMix, 4096)

}  // namespace
