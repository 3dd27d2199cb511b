// The convolution stage: one engine block (B = 4096) against a tight
// hand-written FFTW loop of the same algorithm, a kernel load, a headphone
// surround reset, the float stage per stereo frame, and a decaying input with
// and without flush-to-zero.
#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "convolution/Convolver.h"
#include "convolution/DenormalGuard.h"
#include "convolution/PConvSingle_F32.h"
#include "convolution/VHE.h"
#include "platform/Log.h"

namespace {

// A block of 4096 samples convolved with a 4096-sample kernel segment gives 8191 samples, so a
// transform of 8192 holds the result without circular wrap-around. A real transform of that length
// has 8192 / 2 + 1 = 4097 distinct bins.
constexpr int kB = 4096;
constexpr int kN = 2 * kB;
constexpr int kBins = kB + 1;

// A fixed seed gives the same samples on each run, so benchmarks that pass the same seed, length
// and amplitude work on identical data. The seed must not be 0: the shifts and xors would keep it
// 0 and each sample would come out as -amplitude.
std::vector<float> Noise(size_t n, uint32_t seed, float amplitude = 1.0f) {
    std::vector<float> v(n);
    for (float &x : v) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        x = amplitude * static_cast<float>(static_cast<double>(seed) / 2147483648.0 - 1.0);
    }
    return v;
}

// Installs a sink that drops its messages, so that log output does not enter the timings.
void QuietLog() { dqx::log::SetSink([](void *, int, const char *, const char *) {}, nullptr); }

// The reference: uniformly partitioned overlap-add written straight against
// FFTW, spectra planar in one block each, no wrapper and no bookkeeping; its
// multiply-accumulate in plain loops or in 4-wide vectors.
typedef float V4 __attribute__((vector_size(16)));

// The ring aRe/aIm holds output spectra still being summed, not past inputs. Each block adds its
// product with kernel segment s to the slot due s blocks later, so by the time a slot comes up it
// has received all its contributions and needs just one inverse transform.
class ReferenceConvolver {
public:
    ReferenceConvolver(const std::vector<float> &kernel, bool vectorized, unsigned planner)
        : vectorized(vectorized) {
        // Rounds up, so a partly filled last segment still counts: 48000 samples give (48000 +
        // 4095) / 4096 = 12 segments. A block writes to that many consecutive slots, which leaves
        // one slot of the ring untouched.
        segments = static_cast<int>((kernel.size() + kB - 1) / kB);
        ring = segments + 1;
        time = fftwf_alloc_real(kN);
        spectrum = fftwf_alloc_complex(kBins);
        inRe = fftwf_alloc_real(kBins);
        inIm = fftwf_alloc_real(kBins);
        kRe = fftwf_alloc_real(static_cast<size_t>(segments) * kBins);
        kIm = fftwf_alloc_real(static_cast<size_t>(segments) * kBins);
        aRe = fftwf_alloc_real(static_cast<size_t>(ring) * kBins);
        aIm = fftwf_alloc_real(static_cast<size_t>(ring) * kBins);
        overlap = fftwf_alloc_real(kB);
        // Planning comes before any data is stored, because FFTW_MEASURE overwrites the arrays it
        // plans on. Both plans stay bound to time and spectrum, so these two buffers must live as
        // long as the plans do.
        forward = fftwf_plan_dft_r2c_1d(kN, time, spectrum, planner);
        inverse = fftwf_plan_dft_c2r_1d(kN, spectrum, time, planner);
        // The FFTW allocator leaves memory uninitialised. Zeroed sums and a zeroed overlap stand
        // for silence before the first block.
        memset(aRe, 0, sizeof(float) * ring * kBins);
        memset(aIm, 0, sizeof(float) * ring * kBins);
        memset(overlap, 0, sizeof(float) * kB);
        for (int s = 0; s < segments; ++s) {
            memset(time, 0, sizeof(float) * kN);
            // FFTW's forward and inverse transforms together scale by kN. Dividing the kernel once
            // here saves a scaling pass in each block. The second loop condition leaves the rest
            // of a short last segment at zero: with 48000 samples, segment 11 starts at 45056 and
            // has 2944 left.
            for (int j = 0; j < kB && s * kB + j < static_cast<int>(kernel.size()); ++j)
                time[j] = kernel[s * kB + j] / kN;
            fftwf_execute(forward);
            for (int k = 0; k < kBins; ++k) {
                kRe[s * kBins + k] = spectrum[k][0];
                kIm[s * kBins + k] = spectrum[k][1];
            }
        }
    }
    ~ReferenceConvolver() {
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
        // Measured wisdom would otherwise upgrade every plan made after this.
        fftwf_forget_wisdom();
        for (float *p : {time, inRe, inIm, kRe, kIm, aRe, aIm, overlap}) fftwf_free(p);
        fftwf_free(spectrum);
    }

    // Replaces exactly kB samples in place. The output belongs to the input just given, with no
    // block of delay, since segment 0 goes into the slot that is read back in the same call.
    void Block(float *block) {
        memcpy(time, block, sizeof(float) * kB);
        // The zero half makes room for the convolution's tail. It has to be cleared on each call
        // because the previous inverse transform left its output there.
        memset(time + kB, 0, sizeof(float) * kB);
        fftwf_execute(forward);
        // The input spectrum moves to planar arrays because spectrum is filled again with the
        // finished sum further down, and because separate real and imaginary rows suit the 4-wide
        // loop.
        for (int k = 0; k < kBins; ++k) {
            inRe[k] = spectrum[k][0];
            inIm[k] = spectrum[k][1];
        }
        for (int s = 0; s < segments; ++s) {
            // The slot in which this segment's product is due. With 12 segments the ring is 13, so
            // position 10 and s = 5 give 15, which wraps to slot 2.
            int slot = position + s;
            if (slot >= ring) slot -= ring;
            float *__restrict ar = aRe + slot * kBins;
            float *__restrict ai = aIm + slot * kBins;
            const float *__restrict hr = kRe + s * kBins;
            const float *__restrict hi = kIm + s * kBins;
            int k = 0;
            if (vectorized) {
                // The vectors cover bins 0 to 4095 and leave bin 4096 to the scalar loop below;
                // without vectors, k is still 0 there and that loop does all 4097. Loading through
                // memcpy matters because rows start at multiples of 4097 floats, so most are not
                // 16-byte aligned.
                for (; k + 4 <= kBins; k += 4) {
                    V4 xr, xi, br, bi, sr, si;
                    memcpy(&xr, inRe + k, 16), memcpy(&xi, inIm + k, 16);
                    memcpy(&br, hr + k, 16), memcpy(&bi, hi + k, 16);
                    memcpy(&sr, ar + k, 16), memcpy(&si, ai + k, 16);
                    sr += xr * br - xi * bi;
                    si += xr * bi + xi * br;
                    memcpy(ar + k, &sr, 16), memcpy(ai + k, &si, 16);
                }
            }
            for (; k < kBins; ++k) {
                ar[k] += inRe[k] * hr[k] - inIm[k] * hi[k];
                ai[k] += inRe[k] * hi[k] + inIm[k] * hr[k];
            }
        }
        // This slot now holds the current input times segment 0, the previous input times segment
        // 1 and so on. It must be copied out before it is cleared for its next use, and cleared
        // because the loop above only ever adds.
        float *dr = aRe + position * kBins;
        float *di = aIm + position * kBins;
        for (int k = 0; k < kBins; ++k) {
            spectrum[k][0] = dr[k];
            spectrum[k][1] = di[k];
        }
        memset(dr, 0, sizeof(float) * kBins);
        memset(di, 0, sizeof(float) * kBins);
        fftwf_execute(inverse);
        // Overlap-add: the first half of the result is completed by the tail kept from the
        // previous block, and the second half becomes the tail for the next. The sum must be taken
        // before overlap is replaced.
        for (int i = 0; i < kB; ++i) block[i] = time[i] + overlap[i];
        memcpy(overlap, time + kB, sizeof(float) * kB);
        position = position + 1 == ring ? 0 : position + 1;
    }

private:
    bool vectorized;
    // position is the slot whose output is due in the current block; it advances by one per block
    // and wraps at ring.
    int segments = 0, ring = 0, position = 0;
    float *time, *inRe, *inIm, *kRe, *kIm, *aRe, *aIm, *overlap;
    fftwf_complex *spectrum;
    fftwf_plan forward, inverse;
};

void BM_EngineBlock(benchmark::State &state) {
    const int segments = static_cast<int>(state.range(0));
    const std::vector<float> kernel = Noise(static_cast<size_t>(segments) * kB, 1, 0.01f);
    PConvSingle_F32 engine;
    engine.LoadKernel(kernel.data(), static_cast<int>(kernel.size()), kB);
    const std::vector<float> input = Noise(kB, 2);
    std::vector<float> block(kB);
    DenormalGuard flush;  // as the modules run it
    for (auto _ : state) {
        // Refilled on each pass so that the engine gets the same noise instead of what the last
        // call left in the block. The copy is timed, but ReferenceBlock makes the same one, so the
        // comparison stays fair.
        memcpy(block.data(), input.data(), sizeof(float) * kB);
        engine.Convolve(block.data());
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * kB);
}
// One segment shows mostly the cost of the transforms; twelve is what a 48000-sample kernel rounds
// up to, where the multiply-accumulate weighs more.
BENCHMARK(BM_EngineBlock)->Arg(1)->Arg(12);

void ReferenceBlock(benchmark::State &state, bool vectorized, unsigned planner) {
    const int segments = static_cast<int>(state.range(0));
    // The same seeds, lengths and amplitude as in BM_EngineBlock, so both convolve the same noise
    // with the same kernel. Planning happens here, outside the timed loop, so the time
    // FFTW_MEASURE takes is not counted.
    ReferenceConvolver reference(Noise(static_cast<size_t>(segments) * kB, 1, 0.01f), vectorized, planner);
    const std::vector<float> input = Noise(kB, 2);
    std::vector<float> block(kB);
    DenormalGuard flush;
    for (auto _ : state) {
        memcpy(block.data(), input.data(), sizeof(float) * kB);
        reference.Block(block.data());
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * kB);
}
// Measured plans (the strongest reference), the same with plain loops, and
// with estimated plans as the engine makes them.
void BM_ReferenceFftwBlock(benchmark::State &state) { ReferenceBlock(state, true, FFTW_MEASURE); }
void BM_ReferenceFftwBlockPlainLoops(benchmark::State &state) { ReferenceBlock(state, false, FFTW_MEASURE); }
void BM_ReferenceFftwBlockEstimatedPlans(benchmark::State &state) { ReferenceBlock(state, true, FFTW_ESTIMATE); }
BENCHMARK(BM_ReferenceFftwBlock)->Arg(1)->Arg(12);
BENCHMARK(BM_ReferenceFftwBlockPlainLoops)->Arg(1)->Arg(12);
BENCHMARK(BM_ReferenceFftwBlockEstimatedPlans)->Arg(1)->Arg(12);

void BM_EngineInterleavedBlock(benchmark::State &state) {
    const std::vector<float> kernel = Noise(12 * kB, 1, 0.01f);
    PConvSingle_F32 engine;
    engine.LoadKernel(kernel.data(), static_cast<int>(kernel.size()), kB);
    const std::vector<float> input = Noise(2 * kB, 2);
    std::vector<float> block(2 * kB);
    DenormalGuard flush;
    for (auto _ : state) {
        memcpy(block.data(), input.data(), sizeof(float) * 2 * kB);
        engine.ConvolveInterleaved(block.data(), 1);
        benchmark::DoNotOptimize(block.data());
    }
    // The buffer holds 2 * kB floats but kB items are counted, so an item here is a pair of
    // floats, against a single sample in BM_EngineBlock.
    state.SetItemsProcessed(state.iterations() * kB);
}
BENCHMARK(BM_EngineInterleavedBlock);

// A 48000-sample load while another engine holds the plans (as the surround's
// engines do in the unit), and with no other engine holding them.
void BM_KernelLoad48000(benchmark::State &state) {
    const std::vector<float> kernel = Noise(48000, 3, 0.01f);
    PConvSingle_F32 holder, engine;
    // A two-sample kernel is enough to keep the holder loaded at the same block size throughout
    // the loop.
    if (state.range(0) != 0) holder.LoadKernel(kernel.data(), 2, kB);
    for (auto _ : state) {
        engine.LoadKernel(kernel.data(), 48000, kB);
        benchmark::DoNotOptimize(engine.state);
        // Unloading makes the next pass start with no engine loaded. It runs inside the timed
        // loop, so this case's figure includes the unload as well as the load.
        if (state.range(0) == 0) engine.UnloadKernel();
    }
    state.SetLabel(state.range(0) != 0 ? "plans held elsewhere" : "plans made anew each time");
}
BENCHMARK(BM_KernelLoad48000)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Receiving a streamed kernel of n floats in the controlling application's
// chunks of 2046, up to the commit (not included: it loads the engines). The
// time per float should stay flat as n grows.
void BM_StreamChunks(benchmark::State &state) {
    QuietLog();
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<float> chunk = Noise(2046, 9);
    Convolver conv;
    for (auto _ : state) {
        conv.PrepareKernelBuffer(1, 1, 0);
        // The last chunk is cut to what remains: n = 262144 takes 128 chunks of 2046 (261888
        // floats) and then one of 256.
        for (size_t at = 0; at < n; at += chunk.size())
            conv.SetKernelBuffer(1, chunk.data(), static_cast<unsigned>(std::min(chunk.size(), n - at)));
        benchmark::DoNotOptimize(conv.stagingBuffer);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_StreamChunks)->Arg(1 << 18)->Arg(1 << 20)->Arg(1 << 22)->Unit(benchmark::kMillisecond);

void BM_VheReset(benchmark::State &state) {
    QuietLog();
    VHE vhe;
    vhe.SetEffectLevel(4);
    for (auto _ : state) vhe.Reset();
}
BENCHMARK(BM_VheReset)->Unit(benchmark::kMicrosecond);

// The unit's float stage per stereo frame: convolver with a 48000-tap stereo
// kernel, then headphone surround, host blocks of range(0) frames.
void BM_FloatStagePerStereoFrame(benchmark::State &state) {
    QuietLog();
    const unsigned frames = static_cast<unsigned>(state.range(0));
    Convolver conv;
    std::vector<float> left = Noise(48000, 4, 0.005f), right = Noise(48000, 5, 0.005f);
    conv.SetKernelStereo(left.data(), right.data(), 48000);
    conv.SetEnable(true);
    VHE vhe;
    vhe.SetEffectLevel(3);
    vhe.SetEnable(true);
    const std::vector<float> input = Noise(2 * frames, 6, 0.5f);
    std::vector<float> buf(2 * frames);
    for (auto _ : state) {
        memcpy(buf.data(), input.data(), sizeof(float) * buf.size());
        // The convolver can return a different number of frames than it was given, for instance
        // while its first block fills, so its count, not the host block size, is passed on to the
        // surround.
        unsigned n = conv.Process(buf.data(), buf.data(), frames);
        n = vhe.Process(buf.data(), buf.data(), n);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * frames);
    state.SetLabel("items = stereo frames");
}
BENCHMARK(BM_FloatStagePerStereoFrame)->Arg(1024)->Arg(4096);

// A decaying input (a struck note dying away into subnormal numbers) through a
// 12-segment engine: with the flush-to-zero the modules set, and without it.
void DecayingInput(benchmark::State &state, bool flush) {
    const std::vector<float> kernel = Noise(12 * kB, 7, 0.01f);
    PConvSingle_F32 engine;
    engine.LoadKernel(kernel.data(), static_cast<int>(kernel.size()), kB);
    constexpr int kBlocks = 16;
    std::vector<float> decay = Noise(static_cast<size_t>(kBlocks) * kB, 8);
    float envelope = 1.0f;
    // The input is built before any guard exists, so it keeps its subnormal values. The envelope
    // falls below the smallest normal float, about 1.2e-38, after some 58000 samples, in the
    // fifteenth of the 16 blocks.
    for (float &x : decay) {
        x *= envelope;
        envelope *= 0.9985f;  // from 1.0 down to about 1e-43 over the blocks
    }
    std::vector<float> block(kB);
    int at = 0;
    for (auto _ : state) {
        memcpy(block.data(), decay.data() + static_cast<size_t>(at) * kB, sizeof(float) * kB);
        if (flush) {
            // The guard lives just for this call, so its own cost is part of the flushed figure.
            DenormalGuard guard;
            engine.Convolve(block.data());
        } else {
            engine.Convolve(block.data());
        }
        benchmark::DoNotOptimize(block.data());
        // After the last block the input starts again at full level, so the reported time averages
        // loud and dying blocks alike.
        at = (at + 1) % kBlocks;
    }
    state.SetItemsProcessed(state.iterations() * kB);
}
void BM_DecayingInputFlushed(benchmark::State &state) { DecayingInput(state, true); }
void BM_DecayingInputNotFlushed(benchmark::State &state) { DecayingInput(state, false); }
BENCHMARK(BM_DecayingInputFlushed);
BENCHMARK(BM_DecayingInputNotFlushed);

}  // namespace
