#include "modules/eq_gain/IIRFilter.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "buffers/FixedPoint.h"
#include "platform/Alloc.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

const double kCentres10[] = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
const double kCentres15[] = {25, 40, 63, 100, 160, 250, 400, 630, 1000, 1600, 2500, 4000, 6300, 10000, 16000};
const double kCentres25[] = {20,   31.5, 40,   50,   80,   100,  125,  160,   250,   315,   400,   500,  800,
                             1000, 1250, 1600, 2500, 3150, 4000, 5000, 8000, 10000, 12500, 16000, 20000};
const double kCentres31[] = {20,   25,   31.5, 40,   50,   63,   80,   100,  125,   160,   200,
                             250,  315,  400,  500,  630,  800,  1000, 1250, 1600,  2000,  2500,
                             3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};

// Centre table and band width in octaves for a band count, or null.
const double *BandTable(int bands, double *width) {
    switch (bands) {
        case 10: *width = 1.0; return kCentres10;
        case 15: *width = 2.0 / 3.0; return kCentres15;
        case 25: *width = 1.0 / 3.0; return kCentres25;
        case 31: *width = 1.0 / 3.0; return kCentres31;
        default: return nullptr;
    }
}

bool SupportedBandCount(int bands) { return bands == 10 || bands == 15 || bands == 25 || bands == 31; }

}  // namespace

MinPhaseIIRCoeffs::MinPhaseIIRCoeffs() : bandCoeffs(nullptr), sampleRate(44100), bandCount(0) {}

MinPhaseIIRCoeffs::~MinPhaseIIRCoeffs() { dqx::DeleteArray(bandCoeffs); }

void MinPhaseIIRCoeffs::Find_F1_F2(double centre, double widthOctaves, double *f1, double *f2) {
    const double r = pow(2.0, widthOctaves * 0.5);
    *f1 = centre / r;
    *f2 = centre * r;
}

int MinPhaseIIRCoeffs::SolveRoot(double a, double b, double c, double *root) {
    const double k = (c - b * b / (4.0 * a)) / a;
    if (k > 0.0) return -1;
    const double h = b / (2.0 * a);
    const double d = sqrt(-k);
    const double r1 = -h - d;
    const double r2 = -h + d;
    *root = r1 < r2 ? r1 : r2;
    return 0;
}

int MinPhaseIIRCoeffs::UpdateCoeffs(int bands, int rate) {
    double width = 0.0;
    const double *centres = BandTable(bands, &width);
    if (centres == nullptr || rate < 44100) return 0;
    sampleRate = rate;
    bandCount = bands;
    dqx::DeleteArray(bandCoeffs);
    bandCoeffs = dqx::NewArray<Band>(static_cast<size_t>(bands));
    if (bandCoeffs == nullptr) return 0;
    memset(bandCoeffs, 0, sizeof(Band) * static_cast<size_t>(bands));

    // The band-edge gain 1/sqrt(2), squared, and its multiples as double rounds them.
    const double h = 0.4999999999999999;
    const double h2 = 0.9999999999999998;
    const double q8 = 0.12499999999999997;
    const double q4 = 0.24999999999999994;
    for (int i = 0; i < bands; ++i) {
        const double fc = centres[i];
        double f1 = 0.0, f2 = 0.0;
        Find_F1_F2(fc, width, &f1, &f2);
        const double c0 = cos(kTwoPi * fc / rate);
        const double c1 = cos(kTwoPi * f1 / rate);
        const double s1 = sin(kTwoPi * f1 / rate);
        const double a = h * c0 * c0 - h2 * c1 * c0 + h - s1 * s1;
        const double b = h * c0 * c0 + h2 * c1 * c1 - h2 * c1 * c0 - h + s1 * s1;
        const double c = q8 * c0 * c0 - q4 * c1 * c0 + q8 - 0.25 * s1 * s1;
        double beta = 0.0;
        if (SolveRoot(a, b, c, &beta) != 0) continue;
        bandCoeffs[i].beta2 = q24::TruncToInt32(2.0 * beta * 16777216.0 + 0.5);
        bandCoeffs[i].alpha2 = q24::TruncToInt32(((0.5 - beta) * 0.5) * 2.0 * 16777216.0 + 0.5);
        bandCoeffs[i].gamma2 = q24::TruncToInt32(((beta + 0.5) * c0) * 2.0 * 16777216.0 + 0.5);
    }
    return 1;
}

IIRFilter::IIRFilter(int bands) : bandCount(0), sampleRate(44100), channelCount(2), isEnabled(false) {
    if (SupportedBandCount(bands)) {
        bandCount = bands;
        designer.UpdateCoeffs(bands, 44100);
    }
    for (int32_t &g : bandGain) g = kUnityBandGain;
    Reset();
}

void IIRFilter::SetBandLevel(int band, float levelDb) {
    if (band < 0 || band >= kMaxBands) return;
    const double gain = pow(10.0, static_cast<double>(levelDb) / 20.0);
    bandGain[band] = q24::TruncToInt32(gain * 0.6360588843533843 * 16777216.0 + 0.5);
}

int IIRFilter::SetEnable(bool on) {
    if (!isEnabled && on) Reset();
    const bool changed = isEnabled != on;
    isEnabled = on;
    return changed ? 1 : 0;
}

void IIRFilter::SetSamplingRate(int rate) {
    if (rate == sampleRate) return;
    sampleRate = rate;
    if (bandCount != 0) designer.UpdateCoeffs(bandCount, rate);
    Reset();
}

void IIRFilter::SetChannels(int count) {
    if (count == channelCount) return;
    channelCount = count;
    Reset();
}

void IIRFilter::Reset() {
    memset(history, 0, sizeof(history));
    posCurrent = 2;
    posPrev = 1;
    posPrev2 = 0;
}

namespace {

constexpr int kChunkFrames = 256;

// One band of one channel with its ring read into locals: the two latest
// inputs and outputs.
struct BandRun {
    int64_t x1, x2, x3, y1, y2, y3;
    int32_t alpha2, gamma2, beta2, gain;

    int64_t Step(int64_t x) {
        const int64_t A = q24::Mul64(x - x2, alpha2);
        const int64_t B = q24::Mul64(y1, gamma2);
        const int64_t C = q24::Mul64(y2, beta2);
        const int64_t y = A + B - C;  // each term below 2^40: no overflow
        x3 = x2;
        x2 = x1;
        x1 = x;
        y3 = y2;
        y2 = y1;
        y1 = y;
        return q24::Mul64(y, gain);
    }
};

}  // namespace

void IIRFilter::Process(int *frames, int frameCount) {
    const MinPhaseIIRCoeffs::Band *bands = designer.GetCoefficients();
    if (!isEnabled || (channelCount != 1 && channelCount != 2) || sampleRate < 44100 || bands == nullptr) return;
    if (frames == nullptr) return;
    // The two counts agree whenever a design exists; the minimum keeps every read inside the array.
    const int32_t active = bandCount < designer.bandCount ? bandCount : designer.bandCount;

    // Band by band over a chunk, with each band's ring in locals; the rings
    // are written back as the per-sample rotation would leave them. Only the
    // low 32 bits of the band sum are kept, so it is summed in 32 bits.
    const bool ringInStep = posCurrent >= 0 && posCurrent <= 2 && posPrev == (posCurrent + 2) % 3 &&
                            posPrev2 == (posCurrent + 1) % 3;
    if (ringInStep) {
        const int32_t channels = channelCount;
        uint32_t sum[2][kChunkFrames];
        for (int start = 0; start < frameCount; start += kChunkFrames) {
            const int count = frameCount - start < kChunkFrames ? frameCount - start : kChunkFrames;
            int32_t *chunk = frames + static_cast<ptrdiff_t>(start) * channels;
            for (int32_t ch = 0; ch < channels; ++ch)
                for (int n = 0; n < count; ++n) sum[ch][n] = 0;
            // Slots of the three latest samples once the chunk is done.
            const int32_t last = (posCurrent + count + 2) % 3, beforeLast = (posCurrent + count + 1) % 3,
                          third = (posCurrent + count) % 3;
            for (int32_t j = 0; j < active; ++j) {
                const MinPhaseIIRCoeffs::Band &band = bands[j];
                BandRun run[2];
                for (int32_t ch = 0; ch < channels; ++ch) {
                    const History &mem = history[j][ch];
                    run[ch] = {mem.input[posPrev], mem.input[posPrev2], 0, mem.output[posPrev], mem.output[posPrev2], 0,
                               band.alpha2, band.gamma2, band.beta2, bandGain[j]};
                }
                if (channels == 2) {
                    for (int n = 0; n < count; ++n) {
                        sum[0][n] += static_cast<uint32_t>(run[0].Step(chunk[2 * n]));
                        sum[1][n] += static_cast<uint32_t>(run[1].Step(chunk[2 * n + 1]));
                    }
                } else {
                    for (int n = 0; n < count; ++n) sum[0][n] += static_cast<uint32_t>(run[0].Step(chunk[n]));
                }
                for (int32_t ch = 0; ch < channels; ++ch) {
                    History &mem = history[j][ch];
                    const BandRun &r = run[ch];
                    // After one step or more the locals hold the three latest samples.
                    mem.input[last] = r.x1;
                    mem.input[beforeLast] = r.x2;
                    mem.input[third] = r.x3;
                    mem.output[last] = r.y1;
                    mem.output[beforeLast] = r.y2;
                    mem.output[third] = r.y3;
                }
            }
            for (int n = 0; n < count; ++n)
                for (int32_t ch = 0; ch < channels; ++ch)
                    chunk[static_cast<ptrdiff_t>(n) * channels + ch] = static_cast<int32_t>(sum[ch][n]);
            posCurrent = (posCurrent + count) % 3;
            posPrev = (posPrev + count) % 3;
            posPrev2 = (posPrev2 + count) % 3;
        }
        return;
    }

    for (int n = 0; n < frameCount; ++n) {
        for (int32_t ch = 0; ch < channelCount; ++ch) {
            int32_t *sample = frames + static_cast<ptrdiff_t>(n) * channelCount + ch;
            const int64_t x = *sample;
            int64_t acc = 0;
            for (int32_t j = 0; j < active; ++j) {
                const MinPhaseIIRCoeffs::Band &band = bands[j];
                History &mem = history[j][ch];
                mem.input[posCurrent] = x;
                const int64_t A = q24::Mul64(x - mem.input[posPrev2], band.alpha2);
                const int64_t B = q24::Mul64(mem.output[posPrev], band.gamma2);
                const int64_t C = q24::Mul64(mem.output[posPrev2], band.beta2);
                const int64_t y = A + B - C;  // each term below 2^40: no overflow
                mem.output[posCurrent] = y;
                acc += q24::Mul64(y, bandGain[j]);
            }
            *sample = static_cast<int32_t>(acc);
        }
        posCurrent = posCurrent == 2 ? 0 : posCurrent + 1;
        posPrev = posPrev == 2 ? 0 : posPrev + 1;
        posPrev2 = posPrev2 == 2 ? 0 : posPrev2 + 1;
    }
}
