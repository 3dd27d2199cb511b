#include "modules/bass_clarity/HiFi.h"

#include <cmath>
#include <cstring>

#include "buffers/FixedPoint.h"
#include "platform/Alloc.h"
#include "platform/Cpu.h"

#if DQX_X86
#include <immintrin.h>
#endif

namespace {

// The recombination of the bands: high x highGain + mid x midGain + low.
void MixScalar(const int32_t *high, const int32_t *mid, const int32_t *low, int32_t *out, size_t count,
               int32_t highGain, int32_t midGain) {
    for (size_t i = 0; i < count; ++i)
        out[i] = q24::Add(q24::Mul(highGain, high[i]), q24::Mul(midGain, mid[i]), low[i]);
}

#if DQX_X86
// Q24 products of the eight lanes of v: the even lanes' from the low halves of
// the 64-bit products, the odd lanes' shifted up into the high halves.
DQX_TARGET_AVX2 inline __attribute__((always_inline)) __m256i MulLanes(__m256i gain, __m256i v) {
    const __m256i round = _mm256_set1_epi64x(q24::kRound);
    const __m256i even = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(gain, v), round), 24);
    const __m256i odd =
        _mm256_slli_epi64(_mm256_add_epi64(_mm256_mul_epi32(gain, _mm256_srli_epi64(v, 32)), round), 8);
    return _mm256_blend_epi32(even, odd, 0xAA);
}

DQX_TARGET_AVX2 void MixAvx2(const int32_t *high, const int32_t *mid, const int32_t *low, int32_t *out, size_t count,
                             int32_t highGain, int32_t midGain) {
    const __m256i hg = _mm256_set1_epi32(highGain), mg = _mm256_set1_epi32(midGain);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(high + i));
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(mid + i));
        const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(low + i));
        const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(MulLanes(hg, h), MulLanes(mg, m)), l);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), sum);
    }
    MixScalar(high + i, mid + i, low + i, out + i, count - i, highGain, midGain);
}
#endif

#if DQX_X86
// The baseline form: SSE2 multiplies only unsigned halves, so a sample v
// enters as v + 2^31 (v XOR 2^31) and
//     g v + 2^23 = (v + 2^31) g - 2^31 g + 2^23,
// with (v + 2^31) g the unsigned product by |g|, negated for g < 0 as
// (p XOR m) - m (m all ones), and -m - 2^31 g + 2^23 one offset.
struct GainSse2 {
    __m128i magnitude, sign, offset;

    explicit GainSse2(int32_t g) {
        const uint64_t m = g < 0 ? ~uint64_t{0} : 0;
        magnitude = _mm_set1_epi64x(g < 0 ? 0u - static_cast<uint32_t>(g) : static_cast<uint32_t>(g));
        sign = _mm_set1_epi64x(static_cast<int64_t>(m));
        offset = _mm_set1_epi64x(static_cast<int64_t>(static_cast<uint64_t>(q24::kRound) -
                                                      (static_cast<uint64_t>(static_cast<int64_t>(g)) << 31) - m));
    }

    // The Q24 products of the four lanes of v (given biased).
    __m128i Apply(__m128i biased) const {
        const __m128i lowHalves = _mm_set1_epi64x(0xFFFFFFFF);
        const __m128i even = _mm_mul_epu32(biased, magnitude);
        const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(biased, 32), magnitude);
        const __m128i e = _mm_srli_epi64(_mm_add_epi64(_mm_xor_si128(even, sign), offset), 24);
        const __m128i o = _mm_slli_epi64(_mm_add_epi64(_mm_xor_si128(odd, sign), offset), 8);
        return _mm_or_si128(_mm_and_si128(e, lowHalves), _mm_andnot_si128(lowHalves, o));
    }
};

void MixSse2(const int32_t *high, const int32_t *mid, const int32_t *low, int32_t *out, size_t count,
             int32_t highGain, int32_t midGain) {
    const GainSse2 hg(highGain), mg(midGain);
    const __m128i bias = _mm_set1_epi32(INT32_MIN);
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(high + i));
        const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i *>(mid + i));
        const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i *>(low + i));
        const __m128i sum =
            _mm_add_epi32(_mm_add_epi32(hg.Apply(_mm_xor_si128(h, bias)), mg.Apply(_mm_xor_si128(m, bias))), l);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), sum);
    }
    MixScalar(high + i, mid + i, low + i, out + i, count - i, highGain, midGain);
}
#endif

void Mix(const int32_t *high, const int32_t *mid, const int32_t *low, int32_t *out, size_t count, int32_t highGain,
         int32_t midGain) {
#if DQX_X86
    if (dqx::cpu::Has(dqx::cpu::Level::Avx2)) return MixAvx2(high, mid, low, out, count, highGain, midGain);
    if (dqx::cpu::Has(dqx::cpu::Level::Baseline)) return MixSse2(high, mid, low, out, count, highGain, midGain);
#endif
    MixScalar(high, mid, low, out, count, highGain, midGain);
}

// A delay line read in place: its held samples come first, then the band.
struct DelayedBand {
    const int32_t *held;
    uint64_t heldCount;
    const int32_t *band;

    const int32_t *At(uint64_t i) const { return i < heldCount ? held + i : band + (i - heldCount); }
};

// Whether a push of `samples` would fit the line as it is (no reallocation).
bool Fits(const WaveBuffer_I32 *line, uint64_t samples) {
    return line->sampleData != nullptr && line->sampleCount + samples <= line->sampleCapacity;
}

// The line after a push of the band and a pop of as many samples: it keeps
// the last of the held samples and the band, as many as it held.
void Advance(WaveBuffer_I32 *line, const int32_t *band, uint64_t samples) {
    const uint64_t held = line->sampleCount;
    if (held == 0) return;
    int32_t *data = line->sampleData;
    if (samples >= held) {
        memcpy(data, band + (samples - held), held * sizeof(int32_t));
    } else {
        memmove(data, data + samples, (held - samples) * sizeof(int32_t));
        memcpy(data + (held - samples), band, samples * sizeof(int32_t));
    }
}

}  // namespace

HiFi::HiFi()
    : inputFifo(nullptr),
      outputFifo(nullptr),
      highDelay(nullptr),
      midDelay(nullptr),
      lowDelay(nullptr),
      workBuffer(nullptr),
      highBand(nullptr),
      midBand(nullptr),
      lowBand(nullptr),
      workCapacity(0),
      leftLowPass(1),
      leftHighPass(3),
      leftBandPass(3),
      rightLowPass(1),
      rightHighPass(3),
      rightBandPass(3),
      clarity(tuning::hifi::kDefaultClarity),
      channelCount(2),
      samplingRate(44100) {
    CreateFifos();
    Reset();
}

HiFi::~HiFi() {
    DeleteFifos();
    FreeWork();
}

void HiFi::CreateFifos() {
    const uint32_t channels = channelCount > 0 ? static_cast<uint32_t>(channelCount) : 0;
    inputFifo = dqx::NewObject<WaveBuffer_I32>(channels, kFifoFrames);
    outputFifo = dqx::NewObject<WaveBuffer_I32>(channels, kFifoFrames);
    highDelay = dqx::NewObject<WaveBuffer_I32>(channels, kFifoFrames);
    midDelay = dqx::NewObject<WaveBuffer_I32>(channels, kFifoFrames);
    lowDelay = dqx::NewObject<WaveBuffer_I32>(channels, kFifoFrames);
}

void HiFi::DeleteFifos() {
    dqx::DeleteObject(inputFifo);
    dqx::DeleteObject(outputFifo);
    dqx::DeleteObject(highDelay);
    dqx::DeleteObject(midDelay);
    dqx::DeleteObject(lowDelay);
}

void HiFi::FreeWork() {
    dqx::PageFree(workBuffer);
    dqx::PageFree(highBand);
    dqx::PageFree(midBand);
    dqx::PageFree(lowBand);
    workBuffer = highBand = midBand = lowBand = nullptr;
    workCapacity = 0;
}

void HiFi::SetSamplingRate(int rate) {
    samplingRate = rate;
    Reset();
}

void HiFi::SetChannels(int channels) {
    if (channels == channelCount) return;
    channelCount = channels;
    DeleteFifos();
    CreateFifos();
    Reset();
}

void HiFi::Reset() {
    const float rate = static_cast<float>(samplingRate);
    using tuning::hifi::kHighHz;
    using tuning::hifi::kLowHz;
    leftLowPass.setLPF(kLowHz, rate);
    leftLowPass.Mute();
    rightLowPass.setLPF(kLowHz, rate);
    rightLowPass.Mute();
    leftHighPass.setHPF(kHighHz, rate);
    leftHighPass.Mute();
    rightHighPass.setHPF(kHighHz, rate);
    rightHighPass.Mute();
    leftBandPass.setBPF(kLowHz, kHighHz, rate);
    leftBandPass.Mute();
    rightBandPass.setBPF(kLowHz, kHighHz, rate);
    rightBandPass.Mute();

    if (inputFifo) inputFifo->Reset();
    if (outputFifo) outputFifo->Reset();
    if (highDelay) highDelay->Reset();
    if (midDelay) {
        midDelay->Reset();
        midDelay->PushZeros(MidDelayFrames(samplingRate));
    }
    if (lowDelay) {
        lowDelay->Reset();
        lowDelay->PushZeros(LowDelayFrames(samplingRate));
    }
}

int HiFi::Process(int *buffer, int frames) {
    // Missing FIFOs (a failed allocation) leave the stream untouched.
    if (!FifosExist() || buffer == nullptr || frames <= 0) return frames;
    if (!inputFifo->PushSamples(buffer, static_cast<uint32_t>(frames))) return frames;
    ProcessBuffer();
    return static_cast<int>(outputFifo->PopSamples(buffer, static_cast<uint32_t>(frames), false));
}

void HiFi::Delay(WaveBuffer_I32 *line, int32_t *band, uint32_t frames) {
    line->PushSamples(band, frames);
    line->PopSamples(band, frames, false);
}

void HiFi::ProcessBuffer() {
    if (!FifosExist()) return;
    const uint32_t n = inputFifo->GetBufferOffset();
    if (n == 0) return;
    const uint64_t samples = static_cast<uint64_t>(n) * inputFifo->channelCount;
    if (samples > INT32_MAX) return;
    if (workCapacity < static_cast<int64_t>(samples)) {
        FreeWork();
        workBuffer = dqx::AllocSamples<int32_t>(samples);
        highBand = dqx::AllocSamples<int32_t>(samples);
        midBand = dqx::AllocSamples<int32_t>(samples);
        lowBand = dqx::AllocSamples<int32_t>(samples);
        if (workBuffer && highBand && midBand && lowBand) workCapacity = static_cast<int32_t>(samples);
    }
    if (workCapacity < static_cast<int64_t>(samples)) return;  // the input stays queued
    if (channelCount != 1 && channelCount != 2) {
        inputFifo->PopSamples(n, false);
        return;
    }

    // The input is filtered where it is queued, then dropped.
    const int32_t *in = inputFifo->GetCurrentBufferI32Ptr();
    if (channelCount == 1) {
        for (uint32_t i = 0; i < n; ++i) {
            const int32_t x = in[i];
            lowBand[i] = leftLowPass.Process(x);
            highBand[i] = leftHighPass.Process(x);
            midBand[i] = leftBandPass.Process(x);
        }
    } else {
        RunStereoBandSplit(leftLowPass, rightLowPass, leftHighPass, rightHighPass, leftBandPass, rightBandPass, in,
                           lowBand, highBand, midBand, n);
    }
    inputFifo->PopSamples(n, false);

    // A delay line whose push needs no more room is read in place by the mix
    // and moved on afterwards; one that would grow takes the queue's own path.
    if (highDelay->GetBufferOffset() != 0) Delay(highDelay, highBand, n);
    const bool midInPlace = Fits(midDelay, samples), lowInPlace = Fits(lowDelay, samples);
    if (!midInPlace) Delay(midDelay, midBand, n);
    if (!lowInPlace) Delay(lowDelay, lowBand, n);
    const DelayedBand mid{midDelay->sampleData, midInPlace ? midDelay->sampleCount : 0, midBand};
    const DelayedBand low{lowDelay->sampleData, lowInPlace ? lowDelay->sampleCount : 0, lowBand};

    const int32_t highGain = q24::FromDouble(static_cast<double>(clarity) * sqrt(2.0));
    const int32_t midGain = q24::FromDouble(static_cast<double>(clarity));
    // Straight into the output queue when it has the room.
    const bool outInPlace = Fits(outputFifo, samples);
    int32_t *out = outInPlace ? outputFifo->sampleData + outputFifo->sampleCount : workBuffer;
    // Runs over which both delayed bands come from one place each.
    uint64_t edges[4] = {0, mid.heldCount < samples ? mid.heldCount : samples,
                         low.heldCount < samples ? low.heldCount : samples, samples};
    if (edges[1] > edges[2]) {
        const uint64_t t = edges[1];
        edges[1] = edges[2];
        edges[2] = t;
    }
    for (int r = 0; r < 3; ++r)
        if (edges[r + 1] > edges[r])
            Mix(highBand + edges[r], mid.At(edges[r]), low.At(edges[r]), out + edges[r], edges[r + 1] - edges[r],
                highGain, midGain);
    if (midInPlace) Advance(midDelay, midBand, samples);
    if (lowInPlace) Advance(lowDelay, lowBand, samples);
    if (outInPlace) outputFifo->sampleCount += static_cast<uint32_t>(samples);
    else outputFifo->PushSamples(workBuffer, n);
}
