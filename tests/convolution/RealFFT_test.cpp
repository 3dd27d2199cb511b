// The transforms made of a complex DFT of half the size against FFTW's real
// transforms, which they stand in for on ARM: the same layout and scaling,
// equal to within a few rounding steps of the transform; and the split and
// join passes at every instruction-set level equal to their plain form, bit
// for bit.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "ConvTestUtil.h"
#include "convolution/DenormalGuard.h"
#include "convolution/RealFFT.h"
#include "platform/Alloc.h"
#include "support/SimdLevels.h"

namespace {

// Page-aligned, as the engines' arrays are.
struct Floats {
    explicit Floats(size_t n) : size(n), data(dqx::AllocSamples<float>(n)) { std::memset(data, 0, n * sizeof(float)); }
    ~Floats() { dqx::PageFree(data); }
    Floats(const Floats &) = delete;
    Floats &operator=(const Floats &) = delete;
    std::vector<float> Copy() const { return std::vector<float>(data, data + size); }
    size_t size;
    float *data;
};

double Norm(const std::vector<float> &v) {
    double e = 0.0;
    for (float x : v) e += static_cast<double>(x) * x;
    return std::sqrt(e);
}

// One transform of `input` (n reals forward, n / 2 + 1 bins inverse) by the method.
std::vector<float> Transform(int n, fft::Direction direction, fft::Method method, const std::vector<float> &input) {
    const size_t bins = static_cast<size_t>(n) / 2 + 1;
    Floats time(static_cast<size_t>(n)), spectrum(2 * bins);
    fft::RealPlan *plan = fft::Acquire(n, direction, method);
    EXPECT_NE(plan, nullptr);
    if (plan == nullptr) return {};
    std::vector<float> out;
    if (direction == fft::Direction::Forward) {
        std::memcpy(time.data, input.data(), time.size * sizeof(float));
        fft::Forward(plan, time.data, spectrum.data);
        EXPECT_EQ(time.Copy(), input) << "the forward transform keeps its input";
        out = spectrum.Copy();
    } else {
        std::memcpy(spectrum.data, input.data(), spectrum.size * sizeof(float));
        fft::Inverse(plan, spectrum.data, time.data);
        out = time.Copy();
    }
    fft::Release(plan);
    return out;
}

// The input of one direction: noise, and for the inverse the spectrum of
// noise (what the engines transform back is one, with bins 0 and n / 2 real).
std::vector<float> Input(int n, fft::Direction direction, uint32_t seed) {
    std::vector<float> x = convtest::Noise(static_cast<size_t>(n), seed);
    if (direction == fft::Direction::Forward) return x;
    return Transform(n, fft::Direction::Forward, fft::Method::Real, x);
}

// Sizes around the passes' four-pair steps (n / 4 - 1 pairs), and the engines'.
const int kSizes[] = {8, 12, 16, 24, 32, 40, 48, 64, 72, 1024, 8192};

TEST(RealFFT, HalfComplexMatchesTheRealTransforms) {
    for (fft::Direction direction : {fft::Direction::Forward, fft::Direction::Inverse}) {
        for (int n : kSizes) {
            SCOPED_TRACE(std::to_string(n) + (direction == fft::Direction::Forward ? " forward" : " inverse"));
            const std::vector<float> in = Input(n, direction, static_cast<uint32_t>(n) + 3);
            std::vector<float> want, got;
            {
                DenormalGuard flush;
                want = Transform(n, direction, fft::Method::Real, in);
                got = Transform(n, direction, fft::Method::HalfComplex, in);
            }
            ASSERT_EQ(got.size(), want.size());
            // A float FFT's error per output is a few rounding steps of the
            // input's norm per stage.
            const double bound = 2.0 * FLT_EPSILON * std::log2(static_cast<double>(n)) * Norm(in);
            EXPECT_LE(convtest::MaxError(got, want), bound);
            if (direction == fft::Direction::Forward) {  // the real-valued ends as FFTW writes them
                EXPECT_EQ(got[1], 0.0f);
                EXPECT_EQ(got[static_cast<size_t>(n) + 1], 0.0f);
            }
        }
    }
}

TEST(RealFFT, HalfComplexPassesAgreeAtEveryLevel) {
    for (fft::Direction direction : {fft::Direction::Forward, fft::Direction::Inverse}) {
        for (int n : kSizes) {
            SCOPED_TRACE(n);
            const std::vector<float> in = Input(n, direction, static_cast<uint32_t>(n) + 11);
            std::vector<float> plain;
            {
                DenormalGuard flush;
                const dqx::cpu::Level previous = dqx::cpu::SetLimit(dqx::cpu::Level::Scalar);
                plain = Transform(n, direction, fft::Method::HalfComplex, in);
                dqx::cpu::SetLimit(previous);
            }
            dqx::test::ForEachLevel([&](dqx::cpu::Level) {
                DenormalGuard flush;
                EXPECT_EQ(Transform(n, direction, fft::Method::HalfComplex, in), plain);
            });
        }
    }
}

// The split output is the interleaved one taken apart, bit for bit, for both
// methods at every level; the input stays.
TEST(RealFFT, ForwardSplitTakesTheBinsApart) {
    for (fft::Method method : {fft::Method::Real, fft::Method::HalfComplex}) {
        for (int n : kSizes) {
            SCOPED_TRACE(std::to_string(n) + (method == fft::Method::Real ? " real" : " half-complex"));
            const size_t bins = static_cast<size_t>(n) / 2 + 1;
            const std::vector<float> x = convtest::Noise(static_cast<size_t>(n), static_cast<uint32_t>(n) + 17);
            dqx::test::ForEachLevel([&](dqx::cpu::Level) {
                DenormalGuard flush;
                const std::vector<float> want = Transform(n, fft::Direction::Forward, method, x);
                Floats time(static_cast<size_t>(n)), spectrum(2 * bins), re(bins + 1), im(bins + 1);
                std::memcpy(time.data, x.data(), x.size() * sizeof(float));
                re.data[bins] = im.data[bins] = 7.0f;  // one past the last bin: untouched
                fft::RealPlan *plan = fft::Acquire(n, fft::Direction::Forward, method);
                ASSERT_NE(plan, nullptr);
                fft::ForwardSplit(plan, time.data, spectrum.data, re.data, im.data);
                fft::Release(plan);
                EXPECT_EQ(time.Copy(), x);
                std::vector<float> got(2 * bins);
                for (size_t k = 0; k < bins; ++k) {
                    got[2 * k] = re.data[k];
                    got[2 * k + 1] = im.data[k];
                }
                EXPECT_EQ(got, want);
                EXPECT_EQ(re.data[bins], 7.0f);
                EXPECT_EQ(im.data[bins], 7.0f);
            });
        }
    }
}

// The methods make plans of their own, shared within a method; sizes the
// half-size DFT does not fit get the real transforms.
TEST(RealFFT, PlansAreSharedPerMethod) {
    const int before = fft::LiveReferences();
    fft::RealPlan *a = fft::Acquire(64, fft::Direction::Forward, fft::Method::Real);
    fft::RealPlan *b = fft::Acquire(64, fft::Direction::Forward, fft::Method::HalfComplex);
    fft::RealPlan *c = fft::Acquire(64, fft::Direction::Forward, fft::Method::HalfComplex);
    fft::RealPlan *odd = fft::Acquire(6, fft::Direction::Forward, fft::Method::HalfComplex);
    fft::RealPlan *real = fft::Acquire(6, fft::Direction::Forward, fft::Method::Real);
    EXPECT_NE(a, b);
    EXPECT_EQ(b, c);
    EXPECT_EQ(odd, real);
    EXPECT_EQ(fft::LiveReferences(), before + 5);
    for (fft::RealPlan *p : {a, b, c, odd, real}) fft::Release(p);
    EXPECT_EQ(fft::LiveReferences(), before);
    // And a size of 6 still transforms as FFTW does.
    const std::vector<float> x = {1.0f, 2.0f, -3.0f, 0.5f, 4.0f, -1.0f};
    EXPECT_EQ(Transform(6, fft::Direction::Forward, fft::Method::HalfComplex, x),
              Transform(6, fft::Direction::Forward, fft::Method::Real, x));
}

}  // namespace
