// The floor for the convolver: uniformly partitioned overlap-add written
// straight against FFTW with nothing else around it. B = 4096, N = 8192,
// segment spectra planar, a ring of planar accumulators, 8 bins per step in
// 4-wide vectors and the last bin alone, plans made with FFTW_MEASURE. Both
// channels of the 48000-tap kernel on the 60 s of noise, already in float;
// only the block loop is timed.
//
//   compare_floor [--estimate] NOISE.s16 KERNEL.f32 [OUT.f32]
//
// --estimate makes the plans with FFTW_ESTIMATE instead, to show what the
// choice of plan costs on the block path.
#include <fftw3.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <cstring>

#include "common.h"

namespace {

// Measures how fast plain FFT convolution runs on this machine, one Engine per channel. Building
// an Engine transforms its kernel into segment spectra. Each Block call then transforms one input
// block, adds its product with every segment to the accumulator row due that many blocks later,
// and inverts the row due now. An Engine carries its ring and overlap from call to call, so blocks
// must arrive in order and in full. main does all planning and sample conversion before it starts
// the clocks.
constexpr int kB = 4096;
constexpr int kN = 2 * kB;
constexpr int kBins = kB + 1;

// Casting a float pointer to this type promises 16-byte alignment, which FFTW's allocator and the
// padded rows provide.
typedef float V4 __attribute__((vector_size(16), aligned(16)));

// Convolves one channel in place without added delay: the product with segment 0 is in the output
// of the same call. It owns its buffers and plans.
class Engine {
public:
    // `stride` steps through interleaved taps: with 2, a pointer to the first float reads the left
    // kernel and a pointer one float later the right.
    Engine(const float *kernel, int taps, int stride, unsigned planFlags) {
        // Rounds up so a partial segment counts: 48000 taps give 52095 / 4096 = 12 segments, the
        // last holding 2944 taps and zeros.
        segments = (taps + kB - 1) / kB;
        ring = segments + 1;
        time = fftwf_alloc_real(kN);
        spectrum = fftwf_alloc_real(2 * kBins);
        inRe = fftwf_alloc_real(kBins + 3);
        inIm = fftwf_alloc_real(kBins + 3);
        // A row takes 4112 floats for its 4097 bins, so row s starts at s * Stride().
        kRe = fftwf_alloc_real(static_cast<size_t>(segments) * Stride());
        kIm = fftwf_alloc_real(static_cast<size_t>(segments) * Stride());
        aRe = fftwf_alloc_real(static_cast<size_t>(ring) * Stride());
        aIm = fftwf_alloc_real(static_cast<size_t>(ring) * Stride());
        overlap = fftwf_alloc_real(kB);
        // Both plans are tied to `time` and `spectrum`, and measuring overwrites those arrays.
        // Planning therefore has to come before anything worth keeping is put in them.
        forward = fftwf_plan_dft_r2c_1d(kN, time, reinterpret_cast<fftwf_complex *>(spectrum), planFlags);
        inverse = fftwf_plan_dft_c2r_1d(kN, reinterpret_cast<fftwf_complex *>(spectrum), time, planFlags);
        memset(aRe, 0, sizeof(float) * ring * Stride());
        memset(aIm, 0, sizeof(float) * ring * Stride());
        memset(overlap, 0, sizeof(float) * kB);
        // FFTW's forward and inverse pair multiplies by N. Scaling the kernel by 0.5 / 4096 = 1 /
        // 8192 cancels that once here, so Block needs no scaling pass.
        const float scale = 0.5f / kB;
        for (int s = 0; s < segments; ++s) {
            memset(time, 0, sizeof(float) * kN);
            // The second half of `time` stays zero. A block of 4096 samples and a segment of 4096
            // taps convolve to 8191 samples, which fit in 8192 without wrapping round.
            for (int j = 0; j < kB && s * kB + j < taps; ++j) time[j] = scale * kernel[static_cast<size_t>(s * kB + j) * stride];
            fftwf_execute(forward);
            for (int k = 0; k < kBins; ++k) {
                kRe[s * Stride() + k] = spectrum[2 * k];
                kIm[s * Stride() + k] = spectrum[2 * k + 1];
            }
        }
    }
    ~Engine() {
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
        for (float *p : {time, spectrum, inRe, inIm, kRe, kIm, aRe, aIm, overlap}) fftwf_free(p);
    }

    // Replaces kB samples in `block` with the same number of output samples.
    void Block(float *block) {
        memcpy(time, block, sizeof(float) * kB);
        memset(time + kB, 0, sizeof(float) * kB);
        fftwf_execute(forward);
        // Split into separate real and imaginary arrays so that Mac can work on whole vectors
        // without shuffling.
        for (int k = 0; k < kBins; ++k) {
            inRe[k] = spectrum[2 * k];
            inIm[k] = spectrum[2 * k + 1];
        }
        for (int s = 0; s < segments; ++s) {
            // Segment s starts s * 4096 taps into the kernel, so its product is due s blocks from
            // now. With 13 rows and position 12, segment 0 goes to row 12 and segment 1 to row 0.
            // As s is below `ring`, one subtraction is enough to wrap.
            int slot = position + s;
            if (slot >= ring) slot -= ring;
            Mac(aRe + slot * Stride(), aIm + slot * Stride(), kRe + s * Stride(), kIm + s * Stride());
        }
        // This row now holds its last contribution, segment 0 of the current block, on top of
        // those that earlier blocks left for it.
        float *dr = aRe + position * Stride();
        float *di = aIm + position * Stride();
        for (int k = 0; k < kBins; ++k) {
            spectrum[2 * k] = dr[k];
            spectrum[2 * k + 1] = di[k];
        }
        // Cleared once copied out, because the row comes round again and Mac only adds to it.
        memset(dr, 0, sizeof(float) * kBins);
        memset(di, 0, sizeof(float) * kBins);
        fftwf_execute(inverse);
        // The first half of the result completes this block with the tail of the previous one; the
        // second half is kept as the tail for the next.
        for (int i = 0; i < kB; ++i) block[i] = time[i] + overlap[i];
        memcpy(overlap, time + kB, sizeof(float) * kB);
        position = position + 1 == ring ? 0 : position + 1;
    }

private:
    // Rows padded to a multiple of 16 floats keep every row 64-byte aligned.
    static constexpr int Stride() { return (kBins + 15) / 16 * 16; }

    // Adds the complex product of the input spectrum and one segment to an accumulator row. An
    // input bin 1+2i times a kernel bin 3+4i adds 3-8 = -5 to the real part and 4+6 = 10 to the
    // imaginary part.
    void Mac(float *ar, float *ai, const float *hr, const float *hi) {
        for (int k = 0; k < kB; k += 8) {
            const V4 xr0 = *reinterpret_cast<const V4 *>(inRe + k), xr1 = *reinterpret_cast<const V4 *>(inRe + k + 4);
            const V4 xi0 = *reinterpret_cast<const V4 *>(inIm + k), xi1 = *reinterpret_cast<const V4 *>(inIm + k + 4);
            const V4 br0 = *reinterpret_cast<const V4 *>(hr + k), br1 = *reinterpret_cast<const V4 *>(hr + k + 4);
            const V4 bi0 = *reinterpret_cast<const V4 *>(hi + k), bi1 = *reinterpret_cast<const V4 *>(hi + k + 4);
            V4 *sr = reinterpret_cast<V4 *>(ar + k), *si = reinterpret_cast<V4 *>(ai + k);
            sr[0] += xr0 * br0 - xi0 * bi0;
            sr[1] += xr1 * br1 - xi1 * bi1;
            si[0] += xr0 * bi0 + xi0 * br0;
            si[1] += xr1 * bi1 + xi1 * br1;
        }
        // Bin 4096 falls outside the groups of eight, since 4097 bins leave one over.
        ar[kB] += inRe[kB] * hr[kB] - inIm[kB] * hi[kB];
        ai[kB] += inRe[kB] * hi[kB] + inIm[kB] * hr[kB];
    }

    int segments = 0, ring = 0, position = 0;
    float *time, *spectrum, *inRe, *inIm, *kRe, *kIm, *aRe, *aIm, *overlap;
    fftwf_plan forward, inverse;
};

}  // namespace

int main(int argc, char **argv) {
    const bool estimate = argc > 1 && strcmp(argv[1], "--estimate") == 0;
    // Drops the option so the file arguments have the same indices with or without it.
    if (estimate) --argc, ++argv;
    if (argc < 3) {
        fprintf(stderr, "usage: %s [--estimate] NOISE.s16 KERNEL.f32 [OUT.f32]\n", argv[0]);
        return 2;
    }
    // Denormals flushed, as the library's float stage runs.
#if defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8040);
#endif

    double t0 = cmp::WallSeconds();
    const std::vector<int16_t> noise = cmp::ReadRaw<int16_t>(argv[1]);
    const std::vector<float> kernel = cmp::ReadRaw<float>(argv[2]);
    const double readSeconds = cmp::WallSeconds() - t0;
    const long frames = static_cast<long>(noise.size() / 2);
    // Whole blocks only: 2646000 frames make 645 blocks, and the last 4080 frames are left out.
    const long blocks = frames / kB;
    const int taps = static_cast<int>(kernel.size() / 2);

    const unsigned flags = estimate ? FFTW_ESTIMATE : FFTW_MEASURE;
    Engine left(kernel.data(), taps, 2, flags), right(kernel.data() + 1, taps, 2, flags);
    std::vector<float> planar[2];
    for (int ch = 0; ch < 2; ++ch) {
        planar[ch].resize(static_cast<size_t>(blocks) * kB);
        for (size_t i = 0; i < planar[ch].size(); ++i) planar[ch][i] = noise[2 * i + ch] * (1.0f / 32767.0f);
    }

    const double cpu0 = cmp::CpuSeconds(), wall0 = cmp::WallSeconds();
    for (long b = 0; b < blocks; ++b) {
        // Output overwrites the input in `planar`, which is where the optional file is written
        // from.
        left.Block(planar[0].data() + b * kB);
        right.Block(planar[1].data() + b * kB);
    }
    const double cpu = cmp::CpuSeconds() - cpu0, wall = cmp::WallSeconds() - wall0;

    double writeSeconds = 0.0;
    if (argc > 3) {
        t0 = cmp::WallSeconds();
        std::vector<float> out(planar[0].size() * 2);
        for (size_t i = 0; i < planar[0].size(); ++i) out[2 * i] = planar[0][i], out[2 * i + 1] = planar[1][i];
        cmp::WriteRaw(argv[3], out);
        writeSeconds = cmp::WallSeconds() - t0;
    }
    // Reports the frames really processed, 645 * 4096 = 2641920 for the full noise, not the length
    // of the file.
    cmp::Report(estimate ? "floor_estimate" : "floor", cpu, wall, readSeconds, writeSeconds, blocks * kB);
    return 0;
}
