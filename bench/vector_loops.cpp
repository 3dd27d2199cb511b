// Cost of each block conversion and gain operation per form: the scalar
// reference (one sample per step), the blocked loops the compiler vectorises,
// and NEON where the target has it. The speed-up of a form is the scalar
// time divided by its time at the same size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "buffers/SampleConvertForms.h"

namespace {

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

template <class Src, class Dst>
void Convert(benchmark::State &state, void (*fn)(const Src *, Dst *, size_t)) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<Src> src = Noise<Src>(n);
    std::vector<Dst> dst(n);
    for (auto _ : state) {
        fn(src.data(), dst.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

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
        fn(data.data(), n / 2, 0xFFFFFF, 0xFFFF00);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// 2048 samples: a 1024-frame stereo host buffer; 8192: one 4096-frame block.
#define DQX_LOOP_BENCH(kind, loop, ns)                                                        \
    BENCHMARK_CAPTURE(kind, loop/ns, convert::ns::loop)->Arg(2048)->Arg(8192);

#define DQX_LOOP_BENCH_FORMS(kind, loop)  \
    DQX_LOOP_BENCH(kind, loop, scalar)    \
    DQX_LOOP_BENCH(kind, loop, blocked)   \
    DQX_LOOP_BENCH_NEON(kind, loop)

#if DQX_HAVE_NEON
#define DQX_LOOP_BENCH_NEON(kind, loop) DQX_LOOP_BENCH(kind, loop, neon)
#else
#define DQX_LOOP_BENCH_NEON(kind, loop)
#endif

DQX_LOOP_BENCH_FORMS(Convert, ShortToQ24)
DQX_LOOP_BENCH_FORMS(Convert, Q24ToShort)
DQX_LOOP_BENCH_FORMS(Convert, ShortToFloat)
DQX_LOOP_BENCH_FORMS(Convert, FloatToShort)
DQX_LOOP_BENCH_FORMS(Convert, Q24ToFloat)
DQX_LOOP_BENCH_FORMS(Convert, FloatToQ24)
DQX_LOOP_BENCH_FORMS(Scale, ScaleQ24)
DQX_LOOP_BENCH_FORMS(Pan, PanQ24)

}  // namespace
