/*
 * Checks a block-wise FFT convolution engine against three kinds of reference: a direct
 * convolution, a second engine given the same kernel, and the input itself, shifted. Noise goes
 * through Stream, which feeds the engine one segment at a time and in place, so a kernel has to be
 * loaded first. The later tests turn to what loads share and can fail on: FFT plans counted by
 * reference, allocations made to fail on demand, and FFTW's process-wide wisdom, which is cleared
 * before each pass.
 */
#include "convolution/PConvSingle_F32.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ConvTestUtil.h"
#include "convolution/RealFFT.h"
#include "platform/Alloc.h"
#include "platform/Cpu.h"

using convtest::Direct;
using convtest::MaxError;
using convtest::Noise;

namespace {

// Runs a stream through the engine in blocks of B and returns what came out.
std::vector<float> Stream(PConvSingle_F32 &engine, const std::vector<float> &x) {
    // The engine must hold a kernel: an empty one reports a segment size of 0, and the loop would
    // never advance. Samples after the last whole block stay as they were in the input.
    const size_t b = static_cast<size_t>(engine.GetSegmentSize());
    std::vector<float> y(x);
    for (size_t at = 0; at + b <= y.size(); at += b) engine.Convolve(y.data() + at);
    return y;
}

// Positions are not checked, so each must lie below length; when one is listed twice, the later
// value stands.
std::vector<float> Impulses(size_t length, std::initializer_list<std::pair<size_t, float>> taps) {
    std::vector<float> h(length, 0.0f);
    for (auto [at, v] : taps) h[at] = v;
    return h;
}

// One kernel with its expected segment count, which is the length divided by segmentSize and
// rounded up: 35 taps at 16 need 3 segments, the last holding 3 taps.
struct KernelCase {
    const char *name;
    std::vector<float> kernel;
    int segmentSize;
    int blocks;
    int segments;
};

}  // namespace

// Against a direct convolution in double precision, over several block borders.
TEST(PConvSingle_F32, MatchesDirectConvolution) {
    // The stream has to run past the last tap for it to be heard. Tap 47999 first shows at output
    // sample 47999, in block 11 counted from 0, so 14 blocks cover it. Taps 4095 and 4096 lie on
    // either side of a segment border, where an offset by one would show.
    const std::vector<KernelCase> cases = {
        {"identity [1, 0]", {1.0f, 0.0f}, 4096, 3, 1},
        {"delayed impulse at 5000", Impulses(5001, {{5000, 1.0f}}), 4096, 4, 2},
        {"B + 1 samples", Noise(4097, 11), 4096, 3, 2},
        {"48000 sparse taps, every segment", Impulses(48000, {{0, 0.5f}, {4095, -0.25f}, {4096, 0.75f}, {20000, 0.3f}, {47999, -0.6f}}), 4096, 14, 12},
        {"B = 2", Noise(7, 3), 2, 12, 4},
        {"B = 4", Noise(9, 4), 4, 10, 3},
        {"B = 8", Noise(24, 5), 8, 8, 3},
        {"B = 16, short last segment", Noise(35, 6), 16, 8, 3},
        {"B = 256, dense", Noise(1000, 7), 256, 8, 4},
    };
    for (const KernelCase &c : cases) {
        SCOPED_TRACE(c.name);
        PConvSingle_F32 engine;
        ASSERT_EQ(engine.LoadKernel(c.kernel.data(), static_cast<int>(c.kernel.size()), c.segmentSize), 1);
        EXPECT_TRUE(engine.InstanceUsable());
        EXPECT_EQ(engine.GetSegmentCount(), c.segments);
        EXPECT_EQ(engine.GetSegmentSize(), c.segmentSize);
        EXPECT_EQ(engine.GetFFTSize(), 2 * c.segmentSize);
        const std::vector<float> x = Noise(static_cast<size_t>(c.blocks) * c.segmentSize, 99);
        const std::vector<float> y = Stream(engine, x);
        const std::vector<double> want = Direct(x, c.kernel);
        // Rounding error grows with the kernel's norm and the number of segments summed, so the
        // bound does too: four segments allow twice the error of one.
        EXPECT_LT(MaxError(y, want), 2e-5 * (1.0 + convtest::Norm2(c.kernel)) * std::sqrt(c.segments));
    }
}

// Tap 5000 sits at offset 904 of the second segment, since 5000 - 4096 = 904. The test fails if
// that segment is paired with the wrong past block, or if the engine adds a delay of its own.
TEST(PConvSingle_F32, DelayedImpulseIsExactDelayAcrossBlocks) {
    PConvSingle_F32 engine;
    const std::vector<float> h = Impulses(5001, {{5000, 1.0f}});
    ASSERT_EQ(engine.LoadKernel(h.data(), 5001, 4096), 1);
    const std::vector<float> x = Noise(4 * 4096, 5);
    const std::vector<float> y = Stream(engine, x);
    for (size_t i = 0; i < 5000; ++i) ASSERT_NEAR(y[i], 0.0f, 1e-6f) << i;
    for (size_t i = 5000; i < y.size(); ++i) ASSERT_NEAR(y[i], x[i - 5000], 1e-5f) << i;
}

TEST(PConvSingle_F32, SegmentCountsFollowLength) {
    const struct {
        int length, segmentSize, segments;
    } cases[] = {{2, 4096, 1}, {4096, 4096, 1}, {4097, 4096, 2}, {8192, 4096, 2}, {48000, 4096, 12}, {3, 2, 2}, {2047, 4096, 1}};
    for (const auto &c : cases) {
        std::vector<float> h(static_cast<size_t>(c.length), 0.5f);
        PConvSingle_F32 engine;
        ASSERT_EQ(engine.LoadKernel(h.data(), c.length, c.segmentSize), 1) << c.length;
        EXPECT_EQ(engine.GetSegmentCount(), c.segments) << c.length;
        EXPECT_EQ(engine.state->ringSize, c.segments);
        EXPECT_EQ(engine.GetFFTSize(), 2 * c.segmentSize);
    }
}

TEST(PConvSingle_F32, InvalidLoadKeepsLoadedKernel) {
    const std::vector<float> h = Noise(300, 21);
    // Both engines get the same kernel and stream, but only one also gets the refused loads. The
    // 300 taps span two segments at 256, so each block after the first depends on the one before
    // it, and lost history would show.
    PConvSingle_F32 engine, reference;
    ASSERT_EQ(engine.LoadKernel(h.data(), 300, 256), 1);
    ASSERT_EQ(reference.LoadKernel(h.data(), 300, 256), 1);
    const std::vector<float> other = Noise(5000, 1);
    // Each entry breaks one condition and keeps the others valid, so a refusal can be traced to
    // it. 3000 is not a power of two, and for 2^30 the transform would need 2^31 points, one more
    // than a 32-bit int can hold.
    const struct {
        const char *name;
        const float *kernel;
        int length, segmentSize;
    } refused[] = {
        {"null kernel", nullptr, 100, 256},       {"length 1", other.data(), 1, 256},
        {"length 0", other.data(), 0, 256},       {"negative length", other.data(), -5, 256},
        {"segment 3000", other.data(), 5000, 3000}, {"segment 1", other.data(), 5000, 1},
        {"segment 0", other.data(), 5000, 0},     {"negative segment", other.data(), 5000, -4096},
        {"segment 2^30", other.data(), 5000, 1 << 30},
    };
    const std::vector<float> x = Noise(256 * 6, 8);
    std::vector<float> block(x.begin(), x.begin() + 256);
    engine.Convolve(block.data());
    std::vector<float> want(x.begin(), x.begin() + 256);
    reference.Convolve(want.data());
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(engine.LoadKernel(r.kernel, r.length, r.segmentSize), 0);
        EXPECT_EQ(engine.LoadKernel(r.kernel, 0.5f, r.length, r.segmentSize), 0);
        EXPECT_TRUE(engine.InstanceUsable());
        EXPECT_EQ(engine.GetSegmentSize(), 256);
    }
    // The history survived too: the stream goes on as if nothing was asked.
    for (size_t at = 256; at < x.size(); at += 256) {
        std::vector<float> a(x.begin() + at, x.begin() + at + 256), b = a;
        engine.Convolve(a.data());
        reference.Convolve(b.data());
        ASSERT_EQ(a, b) << at;
    }
}

TEST(PConvSingle_F32, GainForm) {
    const std::vector<float> h = Noise(6000, 31);
    const std::vector<float> x = Noise(4 * 4096, 32);
    PConvSingle_F32 plain, half, odd;
    ASSERT_EQ(plain.LoadKernel(h.data(), 6000, 4096), 1);
    ASSERT_EQ(half.LoadKernel(h.data(), 0.5f, 6000, 4096), 1);
    ASSERT_EQ(odd.LoadKernel(h.data(), 0.3f, 6000, 4096), 1);
    const std::vector<float> yPlain = Stream(plain, x), yHalf = Stream(half, x), yOdd = Stream(odd, x);
    // Halving is exact in binary floating point, through both transforms.
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(yHalf[i], 0.5f * yPlain[i]) << i;
    // 0.3 has no exact binary form, so its products round differently from the plain engine's; a
    // tolerance against a direct convolution replaces equality.
    EXPECT_LT(MaxError(yOdd, Direct(x, h, 0.3)), 2e-4);
}

TEST(PConvSingle_F32, ResetDropsHistoryButKeepsKernel) {
    // 9000 taps make three segments, so x would still sound in the block after it if Reset left it
    // in place. Equality with an engine that never saw x shows it is gone, and that the kernel
    // needs no second load.
    const std::vector<float> h = Noise(9000, 41);
    const std::vector<float> x = Noise(4096, 42), x2 = Noise(4096, 43);
    PConvSingle_F32 engine, fresh;
    ASSERT_EQ(engine.LoadKernel(h.data(), 9000, 4096), 1);
    ASSERT_EQ(fresh.LoadKernel(h.data(), 9000, 4096), 1);
    std::vector<float> a = x;
    engine.Convolve(a.data());
    engine.Reset();
    EXPECT_TRUE(engine.InstanceUsable());
    std::vector<float> b = x2, c = x2;
    engine.Convolve(b.data());
    fresh.Convolve(c.data());
    EXPECT_EQ(b, c);

    PConvSingle_F32 unloaded;
    unloaded.Reset();  // nothing loaded: nothing to do
    EXPECT_FALSE(unloaded.InstanceUsable());
}

TEST(PConvSingle_F32, InterleavedTouchesOnlyItsChannel) {
    const std::vector<float> h = Noise(5000, 51);
    const std::vector<float> frames = Noise(2 * 4096 * 2, 52);
    for (int channel : {0, 1, 7}) {
        SCOPED_TRACE(channel);
        // Channel 0 selects the first sample of a frame; 1 and 7 both select the second.
        const int c = channel == 0 ? 0 : 1;
        PConvSingle_F32 stereo, mono;
        ASSERT_EQ(stereo.LoadKernel(h.data(), 5000, 4096), 1);
        ASSERT_EQ(mono.LoadKernel(h.data(), 5000, 4096), 1);
        for (size_t blk = 0; blk < 2; ++blk) {
            std::vector<float> block(frames.begin() + blk * 8192, frames.begin() + (blk + 1) * 8192);
            const std::vector<float> before = block;
            std::vector<float> lane(4096);
            for (size_t i = 0; i < 4096; ++i) lane[i] = block[2 * i + c];
            stereo.ConvolveInterleaved(block.data(), channel);
            mono.Convolve(lane.data());
            for (size_t i = 0; i < 4096; ++i) {
                ASSERT_EQ(block[2 * i + (1 - c)], before[2 * i + (1 - c)]) << i;
                ASSERT_EQ(block[2 * i + c], lane[i]) << i;
            }
        }
    }
}

TEST(PConvSingle_F32, UnloadAndReleaseReturnToEmpty) {
    // Plans are shared across the process, so counts are compared with what was alive at the start
    // rather than with 0.
    const int baseline = fft::LiveReferences();
    const std::vector<float> h = Noise(100, 61);
    PConvSingle_F32 a, b;
    ASSERT_EQ(a.LoadKernel(h.data(), 100, 4096), 1);
    ASSERT_EQ(b.LoadKernel(h.data(), 100, 4096), 1);
    EXPECT_EQ(fft::LiveReferences(), baseline + 4);  // one forward, one inverse each, shared
    EXPECT_EQ(a.state->forwardPlan, b.state->forwardPlan);
    a.UnloadKernel();
    EXPECT_FALSE(a.InstanceUsable());
    EXPECT_EQ(a.state, nullptr);
    EXPECT_EQ(a.GetSegmentCount(), 0);
    EXPECT_EQ(a.GetSegmentSize(), 0);
    b.ReleaseResources();
    EXPECT_EQ(fft::LiveReferences(), baseline);
    // Loading again over a loaded kernel releases the old one first.
    ASSERT_EQ(a.LoadKernel(h.data(), 100, 4096), 1);
    ASSERT_EQ(a.LoadKernel(h.data(), 100, 512), 1);
    // Two and not four: the references for the 4096 kernel were given back when the 512 one
    // replaced it.
    EXPECT_EQ(fft::LiveReferences(), baseline + 2);
}

// Every allocation and plan of a load may fail: the load then reports 0, holds
// nothing (the leak checker of the sanitizer build sees the rest) and the next
// load works.
TEST(PConvSingle_F32, LoadSurvivesEveryAllocationFailure) {
    const int baseline = fft::LiveReferences();
    const std::vector<float> h = Noise(9000, 71);
    int failures = 0;
    // Pass n makes the n-th allocation or plan of the load fail. Once n exceeds the number a load
    // makes, it succeeds and the loop ends; 200 is only a stop in case that never happens.
    for (unsigned long n = 1; n < 200; ++n) {
        PConvSingle_F32 engine;
        dqx::alloc::FailAfter(n);
        const int loaded = engine.LoadKernel(h.data(), 9000, 4096);
        dqx::alloc::FailAfter(0);
        if (loaded) break;
        ++failures;
        EXPECT_FALSE(engine.InstanceUsable());
        EXPECT_EQ(engine.state, nullptr);
        EXPECT_EQ(engine.GetSegmentCount(), 0);
        // The previous pass left a loaded engine to its destructor, so this count also shows that
        // the destructor gave the plans back.
        EXPECT_EQ(fft::LiveReferences(), baseline) << n;
        ASSERT_EQ(engine.LoadKernel(h.data(), 9000, 4096), 1) << n;
    }
    // State, 3 buffers, 4 pointer arrays with 3 + 3 + 3 + 3 bin arrays, 4 term arrays, 2 output buffers, 2 plans.
    EXPECT_EQ(failures, 1 + 3 + 4 + 12 + 4 + 2 + 2);
}

// Plans are created and destroyed under one lock: engines of several sizes
// loading and unloading on several threads at once.
TEST(PConvSingle_F32, ConcurrentLoadsFromSeveralThreads) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            const std::vector<float> h = Noise(70, 100 + t);
            for (int round = 0; round < 12; ++round) {
                // Sizes run from 16 to 256 and are shifted by thread: in round 1, thread 0 uses 32
                // and thread 3 uses 256. Threads in different rounds can still meet on one size.
                const int b = 16 << ((round + t) % 5);
                PConvSingle_F32 engine;
                if (engine.LoadKernel(h.data(), 70, b) != 1) {
                    ++wrong;
                    continue;
                }
                const std::vector<float> x = Noise(static_cast<size_t>(b) * 3, 7);
                const std::vector<float> y = Stream(engine, x);
                if (MaxError(y, Direct(x, h)) > 1e-4) ++wrong;
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The engines' transform size is planned from the built-in wisdom where it
// fits (x86 with AVX, the FFTW it was made with); other sizes are estimated.
// Either way nothing is measured, so a plan is quick to make. Neither FFTW
// having forgotten all wisdom nor other code's wisdom for the same transforms,
// planned more patiently, changes the plan.
TEST(PConvSingle_F32, PlansOfTheEngineSizeComeFromTheBuiltInWisdom) {
    struct {
        int n;
        fft::Direction direction;
        bool wisdom;
    } cases[] = {{8192, fft::Direction::Forward, true}, {8192, fft::Direction::Inverse, true},
                 {512, fft::Direction::Forward, false}, {16384, fft::Direction::Inverse, false}};
#if DQX_X86
    __builtin_cpu_init();
    const bool fits = __builtin_cpu_supports("avx");
#else
    const bool fits = false;
#endif
    for (bool foreign : {false, true}) {
        SCOPED_TRACE(foreign ? "after other code planned patiently" : "after FFTW forgot its wisdom");
        fftwf_forget_wisdom();
        if (foreign && fits) {
            // A real transform of 8192 points has 8192 / 2 + 1 = 4097 complex bins. The time limit
            // keeps the patient search short; it holds for later planning too, so -1 lifts it
            // again.
            float *time = fftwf_alloc_real(8192);
            fftwf_complex *spectrum = fftwf_alloc_complex(4097);
            fftwf_set_timelimit(0.2);
            fftwf_plan f = fftwf_plan_dft_r2c_1d(8192, time, spectrum, FFTW_PATIENT);
            fftwf_plan i = fftwf_plan_dft_c2r_1d(8192, spectrum, time, FFTW_PATIENT | FFTW_DESTROY_INPUT);
            fftwf_set_timelimit(-1.0);
            ASSERT_NE(f, nullptr);
            ASSERT_NE(i, nullptr);
            fftwf_destroy_plan(f);
            fftwf_destroy_plan(i);
            fftwf_free(spectrum);
            fftwf_free(time);
        }
        for (const auto &c : cases) {
            SCOPED_TRACE(c.n);
            fft::RealPlan *plan = fft::Acquire(c.n, c.direction);
            ASSERT_NE(plan, nullptr);
            EXPECT_EQ(fft::FromWisdom(plan), c.wisdom && fits);
            fft::Release(plan);
        }
    }
    // The patient wisdom would otherwise stay for tests that run later in this process.
    fftwf_forget_wisdom();
}
