// The convolution loops of this target against their scalar statements, on
// the same data, bit for bit. The float stage runs under DenormalGuard, so
// the comparison does too; the data includes values whose products are
// subnormal and subnormal values themselves, where an ARMv7 NEON form would
// otherwise part from the scalar unit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "convolution/ConvLoops.h"
#include "convolution/DenormalGuard.h"
#include "support/SimdLevels.h"

namespace {

const size_t kSizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 129, 4097};
constexpr size_t kGuard = 8;
constexpr float kCanary = -12345.678f;

std::vector<float> Floats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> audio(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        switch (i % 11) {
            case 3: v[i] = 1e-20f * audio(rng); break;  // products of two of these are subnormal
            case 5: v[i] = 1e-39f * audio(rng); break;  // subnormal itself
            case 7: v[i] = 3000.0f * audio(rng); break;
            case 9: v[i] = 0.0f; break;
            default: v[i] = audio(rng); break;
        }
    }
    return v;
}

struct Form {
    const char *name;
    void (*gather)(const float *, float *, size_t);
    void (*split)(const float *, float *, float *, size_t);
    void (*merge)(const float *, const float *, float *, size_t);
    void (*mac)(float *, float *, const float *, const float *, const float *, const float *, size_t);
    void (*overlapAdd)(const float *, const float *, float *, size_t);
    void (*overlapAddStride2)(const float *, const float *, float *, size_t);
    void (*crossMix)(float *, size_t, float);
};

void PrintTo(const Form &form, std::ostream *os) { *os << form.name; }

#define DQX_FORM(label, ns)                                                                                \
    Form {                                                                                                 \
        label, ns::GatherStride2, ns::SplitComplex, ns::MergeComplex, ns::ComplexMac, ns::OverlapAdd,       \
            ns::OverlapAddStride2, ns::CrossMix                                                            \
    }

const Form kReference = DQX_FORM("scalar", convloops::scalar);

std::vector<Form> Forms() {
    std::vector<Form> forms = {DQX_FORM("blocked", convloops::blocked), DQX_FORM("active", convloops::active)};
#if DQX_CONV_LOOPS_NEON
    forms.push_back(DQX_FORM("neon", convloops::neon));
#endif
#if DQX_X86
    if (dqx::cpu::Detected() >= dqx::cpu::Level::Avx2) forms.push_back(DQX_FORM("avx2", convloops::avx2));
#endif
    return forms;
}

// Runs one operation on two copies of the same buffers (reference and
// form) and compares every byte of every buffer, guards included.
using Operation = std::function<void(const Form &, std::vector<std::vector<float>> &, size_t n)>;

void Compare(const Form &form, const std::string &what, size_t buffers, size_t samplesPerUnit, const Operation &op) {
    for (size_t n : kSizes) {
        std::vector<std::vector<float>> ref(buffers);
        for (size_t b = 0; b < buffers; ++b) {
            ref[b] = Floats(2 * kGuard + samplesPerUnit * n, static_cast<uint32_t>(1000 * b + n));
            std::fill(ref[b].begin(), ref[b].begin() + kGuard, kCanary);
            std::fill(ref[b].end() - kGuard, ref[b].end(), kCanary);
        }
        std::vector<std::vector<float>> got = ref;
        {
            DenormalGuard flush;
            op(kReference, ref, n);
            op(form, got, n);
        }
        for (size_t b = 0; b < buffers; ++b)
            ASSERT_EQ(0, std::memcmp(ref[b].data(), got[b].data(), ref[b].size() * sizeof(float)))
                << what << ": buffer " << b << ", size " << n;
    }
}

float *At(std::vector<float> &v) { return v.data() + kGuard; }

void CheckEveryLoop(const Form &f) {
    // Buffers: [0] source, [1..] destinations; units are samples, bins or frames.
    Compare(f, "GatherStride2", 2, 2, [](const Form &x, auto &b, size_t n) { x.gather(At(b[0]), At(b[1]), n); });
    Compare(f, "GatherStride2 odd", 2, 2,
            [](const Form &x, auto &b, size_t n) { x.gather(At(b[0]) + 1, At(b[1]), n); });
    Compare(f, "SplitComplex", 3, 2,
            [](const Form &x, auto &b, size_t n) { x.split(At(b[0]), At(b[1]), At(b[2]), n); });
    Compare(f, "MergeComplex", 3, 2,
            [](const Form &x, auto &b, size_t n) { x.merge(At(b[0]), At(b[1]), At(b[2]), n); });
    Compare(f, "ComplexMac", 6, 1, [](const Form &x, auto &b, size_t n) {
        x.mac(At(b[0]), At(b[1]), At(b[2]), At(b[3]), At(b[4]), At(b[5]), n);
    });
    Compare(f, "OverlapAdd", 3, 1,
            [](const Form &x, auto &b, size_t n) { x.overlapAdd(At(b[0]), At(b[1]), At(b[2]), n); });
    // The other channel's samples (random, so a stray write shows) must stay as they were.
    Compare(f, "OverlapAddStride2 even", 3, 2,
            [](const Form &x, auto &b, size_t n) { x.overlapAddStride2(At(b[0]), At(b[1]), At(b[2]), n); });
    Compare(f, "OverlapAddStride2 odd", 3, 2,
            [](const Form &x, auto &b, size_t n) { x.overlapAddStride2(At(b[0]), At(b[1]), At(b[2]) + 1, n); });
    for (float amount : {0.0f, 0.0002f, 0.3f, 1.0f})
        Compare(f, "CrossMix " + std::to_string(amount), 1, 2,
                [amount](const Form &x, auto &b, size_t n) { x.crossMix(At(b[0]), n, amount); });
}

class ConvLoopForm : public ::testing::TestWithParam<Form> {};

// At every instruction-set level, for the active form's sake.
TEST_P(ConvLoopForm, MatchesTheScalarStatements) {
    const Form &f = GetParam();
    dqx::test::ForEachLevel([&](dqx::cpu::Level) { CheckEveryLoop(f); });
}

INSTANTIATE_TEST_SUITE_P(AllForms, ConvLoopForm, ::testing::ValuesIn(Forms()),
                         [](const ::testing::TestParamInfo<Form> &info) { return std::string(info.param.name); });

// The sum over terms: every form, and the active one at every instruction-set
// level, against the scalar statements, for term counts around the engines'
// (12 segments for a 48000-tap kernel) and bin counts across the chunk size.
TEST(ConvLoopSums, MatchTheScalarStatementsAtEveryLevel) {
    using Sum = void (*)(const float *const *, const float *const *, const float *const *, const float *const *,
                         size_t, float *, size_t);
    std::vector<std::pair<const char *, Sum>> forms = {{"blocked", convloops::blocked::SumProducts},
                                                        {"active", convloops::active::SumProducts}};
#if DQX_X86
    if (dqx::cpu::Detected() >= dqx::cpu::Level::Avx2) forms.push_back({"avx2", convloops::avx2::SumProducts});
#endif
#if DQX_CONV_LOOPS_NEON
    forms.push_back({"neon", convloops::neon::SumProducts});
#endif
    std::vector<size_t> sizes(std::begin(kSizes), std::end(kSizes));
    constexpr size_t kChunk = convloops::kSumChunk;
    for (size_t n : {kChunk - 1, kChunk, kChunk + 1, 2 * kChunk + 9}) sizes.push_back(n);
    dqx::test::ForEachLevel([&](dqx::cpu::Level) {
        for (size_t terms : {0, 1, 2, 5, 12}) {
            for (size_t n : sizes) {
                // Four factors per term, each at its own offset so that no form can rely on alignment.
                std::vector<std::vector<float>> factors(4 * terms);
                std::vector<const float *> ptr[4];
                for (size_t f = 0; f < factors.size(); ++f) {
                    factors[f] = Floats(n + f % 4 + 1, static_cast<uint32_t>(7 * f + n));
                    ptr[f % 4].push_back(factors[f].data() + f % 4 + 1);
                }
                std::vector<float> want = Floats(2 * n + 2 * kGuard, 5);
                std::fill(want.begin(), want.begin() + kGuard, kCanary);
                std::fill(want.end() - kGuard, want.end(), kCanary);
                for (const auto &[name, sum] : forms) {
                    std::vector<float> ref = want, got = want;
                    {
                        DenormalGuard flush;
                        convloops::scalar::SumProducts(ptr[0].data(), ptr[1].data(), ptr[2].data(), ptr[3].data(),
                                                       terms, At(ref), n);
                        sum(ptr[0].data(), ptr[1].data(), ptr[2].data(), ptr[3].data(), terms, At(got), n);
                    }
                    ASSERT_EQ(0, std::memcmp(ref.data(), got.data(), ref.size() * sizeof(float)))
                        << name << ": " << terms << " terms, " << n << " bins";
                }
            }
        }
    });
}

// The scalar statements themselves on a worked case, so that a reference
// that went wrong cannot hide behind forms that agree with it.
TEST(ConvLoopsReference, WorkedValues) {
    float accRe[1] = {1.0f}, accIm[1] = {2.0f};
    const float xr[1] = {3.0f}, xi[1] = {4.0f}, hr[1] = {5.0f}, hi[1] = {6.0f};
    convloops::scalar::ComplexMac(accRe, accIm, xr, xi, hr, hi, 1);
    EXPECT_EQ(accRe[0], 1.0f + (15.0f - 24.0f));
    EXPECT_EQ(accIm[0], 2.0f + (18.0f + 20.0f));

    float lr[4] = {1.0f, 2.0f, -4.0f, 8.0f};
    convloops::scalar::CrossMix(lr, 2, 0.5f);
    EXPECT_EQ((std::vector<float>{2.0f, 2.5f, 0.0f, 6.0f}), std::vector<float>(lr, lr + 4));

    const float time[2] = {1.0f, 2.0f}, overlap[2] = {0.5f, 0.25f};
    float block[4] = {9.0f, 9.0f, 9.0f, 9.0f};
    convloops::scalar::OverlapAddStride2(time, overlap, block + 1, 2);
    EXPECT_EQ((std::vector<float>{9.0f, 1.5f, 9.0f, 2.25f}), std::vector<float>(block, block + 4));

    // Two terms in order, from 0: (1 + 2i)(3 + 4i) = -5 + 10i, then (0.5 - i)(2 + 2i) = 3 - i.
    const float ar[2] = {1.0f, 0.0f}, ai[2] = {2.0f, 0.0f}, br[2] = {3.0f, 0.0f}, bi[2] = {4.0f, 0.0f};
    const float cr[2] = {0.5f, 0.0f}, ci[2] = {-1.0f, 0.0f}, dr[2] = {2.0f, 0.0f}, di[2] = {2.0f, 0.0f};
    const float *xr2[2] = {ar, cr}, *xi2[2] = {ai, ci}, *hr2[2] = {br, dr}, *hi2[2] = {bi, di};
    float sum[4] = {9.0f, 9.0f, 9.0f, 9.0f};
    convloops::scalar::SumProducts(xr2, xi2, hr2, hi2, 2, sum, 2);
    EXPECT_EQ((std::vector<float>{-2.0f, 9.0f, 0.0f, 0.0f}), std::vector<float>(sum, sum + 4));
}

}  // namespace
