// Every vector form of the block conversions against the one-sample-per-step
// reference, on the same data, bit for bit, on whatever target this runs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "buffers/SampleConvert.h"
#include "buffers/SampleConvertForms.h"
#include "platform/Cpu.h"
#include "support/SimdLevels.h"

namespace {

// One implementation of the block conversions and gain loops as a row of function pointers, so
// that the same test bodies can drive any of them beside kReference. Counts are in samples, except
// for panQ24, which takes frames of two samples. The conversions write to a separate buffer;
// scaleQ24 and panQ24 work in place.
struct Form {
    const char *name;
    void (*shortToQ24)(const int16_t *, int32_t *, size_t);
    void (*q24ToShort)(const int32_t *, int16_t *, size_t);
    void (*shortToFloat)(const int16_t *, float *, size_t);
    void (*floatToShort)(const float *, int16_t *, size_t);
    void (*q24ToFloat)(const int32_t *, float *, size_t);
    void (*floatToQ24)(const float *, int32_t *, size_t);
    void (*scaleQ24)(int32_t *, size_t, int32_t);
    void (*panQ24)(int32_t *, size_t, int32_t, int32_t);
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a parameter instead
// of the raw bytes of the pointers.
void PrintTo(const Form &form, std::ostream *os) { *os << form.name; }

// The initialisers are positional and must follow the field order of Form. The eight signatures
// all differ, so two entries in the wrong order fail to compile.
#define DQX_FORM(label, ns)                                                                       \
    Form {                                                                                        \
        label, ns::ShortToQ24, ns::Q24ToShort, ns::ShortToFloat, ns::FloatToShort, ns::Q24ToFloat, \
            ns::FloatToQ24, ns::ScaleQ24, ns::PanQ24                                              \
    }

const Form kReference = DQX_FORM("scalar", convert::scalar);

// The NEON row depends on the build target alone. The AVX2 row also needs a check at run time,
// because an x86 build can start on a processor without those instructions and would stop there on
// an illegal instruction.
std::vector<Form> VectorForms() {
    std::vector<Form> forms = {DQX_FORM("blocked", convert::blocked), DQX_FORM("selected", convert)};
#if DQX_HAVE_NEON
    forms.push_back(DQX_FORM("neon", convert::neon));
#endif
#if DQX_X86
    if (static_cast<int>(dqx::cpu::Detected()) >= static_cast<int>(dqx::cpu::Level::Avx2))
        forms.push_back(DQX_FORM("avx2", convert::avx2));
#endif
    return forms;
}

// Counts around the block sizes and a realistic buffer; starts off the
// natural alignment so that no form may rely on it.
const size_t kCounts[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 25, 31, 32, 33, 40, 63, 64, 65, 882, 4101};
const size_t kOffsets[] = {0, 1, 3};
// Samples before and after each output block that must come back unchanged, so that a vector loop
// which stores a whole register past the end is caught.
constexpr size_t kGuard = 16;
// Must stay the largest entry of kCounts, since Inputs sizes its arrays from it.
constexpr size_t kMaxCount = 4101;

// Copying the bytes gives exact patterns, such as a NaN payload, without breaking the aliasing
// rules. For a 16-bit T only two of the four bytes are used, which makes no difference to the
// repeated 0xA5 fill.
template <class T>
T FromBits(uint32_t bits) {
    T v;
    static_assert(sizeof(T) <= sizeof(bits));
    std::memcpy(&v, &bits, sizeof(T));
    return v;
}

// Values where the rules turn: rounding and saturation edges, the int32
// limits, and for floats NaN, infinities, subnormals and the truncation and
// saturation thresholds; then random values over the whole range.
struct Inputs {
    std::vector<int16_t> s16;
    std::vector<int32_t> s32;
    std::vector<float> f32;

    Inputs() {
        // Room for the widest use: two samples per frame, an offset and both guards.
        const size_t n = 2 * kMaxCount + 8 + 2 * kGuard;
        // The fixed seed makes a failure repeatable. The three arrays draw from this one generator
        // in turn, so an extra draw in an earlier array changes the random values of the later
        // ones.
        std::mt19937 rng(20240611);
        s16 = {0, 1, -1, 32767, -32768, 256, -256, 16384, -16385};
        while (s16.size() < n) s16.push_back(static_cast<int16_t>(rng()));

        s32 = {0, 255, 256, -256, -257, 511, 512, -512, 0xFFFE00, 0xFFFEFF, 0xFFFF00, 0x1000000, -0x1000000,
               -0x1000001, -0x1000100, -0x1000101, 0x2000000, -0x3000000, std::numeric_limits<int32_t>::max(),
               std::numeric_limits<int32_t>::max() - 255, std::numeric_limits<int32_t>::max() - 256,
               std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min() + 1, 0x7FFFFF, 0x800000,
               0x800001, -0x800000, 16777217, 33554431};
        // Even steps land in -0x2000000 to 0x1FFFFFF, about twice full scale either way in Q24, so
        // both saturated and unsaturated 16-bit results turn up often. Full-range values alone
        // would nearly all saturate.
        for (int k = 0; s32.size() < n; ++k) {
            uint32_t r = static_cast<uint32_t>(rng());
            // Alternate full-range values with values near 16-bit full scale.
            s32.push_back(k % 2 ? static_cast<int32_t>(r) : static_cast<int32_t>(r % 0x4000000u) - 0x2000000);
        }

        const float inf = std::numeric_limits<float>::infinity();
        // 128.0 is where Q24 leaves int32: 128 * 2^24 is 2^31, one more than the maximum, while
        // -128.0 gives exactly the minimum. The values just beside these show whether a form
        // saturates at the right step.
        f32 = {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, -2.0f, 0.99999f, -1.0000305f, 32767.0f / 32767.0f,
               32767.5f / 32767.0f, -32768.5f / 32767.0f, 127.99999f, 128.0f, -128.0f, -128.00002f, 1e30f,
               -1e30f, inf, -inf, std::numeric_limits<float>::quiet_NaN(),
               std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
               FromBits<float>(0x007FFFFFu), FromBits<float>(0x807FFFFFu), std::numeric_limits<float>::min(),
               5.9604645e-8f, -5.9604645e-8f, 3.0517578e-5f, FromBits<float>(0x7FC12345u)};
        // The first range is audio that slightly exceeds full scale; the second crosses the Q24
        // limit of 128 in both directions. The third kind, raw bit patterns, reaches every
        // exponent, NaNs included.
        std::uniform_real_distribution<float> audio(-1.2f, 1.2f), wide(-300.0f, 300.0f);
        for (int k = 0; f32.size() < n; ++k) {
            switch (k % 3) {
                case 0: f32.push_back(audio(rng)); break;
                case 1: f32.push_back(wide(rng)); break;
                default: f32.push_back(FromBits<float>(static_cast<uint32_t>(rng()))); break;
            }
        }
    }
};

// Built on first use and then shared by all the tests, which only read it.
const Inputs &Data() {
    static const Inputs inputs;
    return inputs;
}

// Runs one conversion through the reference and through a form on the same
// source and compares the outputs byte for byte, including guard samples on
// both sides that neither may touch.
template <class Src, class Dst>
void CompareConversion(const std::string &what, void (*ref)(const Src *, Dst *, size_t),
                       void (*form)(const Src *, Dst *, size_t), const std::vector<Src> &source) {
    for (size_t count : kCounts) {
        for (size_t offset : kOffsets) {
            // Both outputs start from the same fill, so a sample that one side skips or writes out
            // of bounds differs from the other side. The offset moves source and destination
            // alike.
            std::vector<Dst> expected(kGuard + offset + count + kGuard, FromBits<Dst>(0xA5A5A5A5u));
            std::vector<Dst> actual = expected;
            const Src *src = source.data() + offset;
            ref(src, expected.data() + kGuard + offset, count);
            form(src, actual.data() + kGuard + offset, count);
            // Comparing bytes tells -0.0 from 0.0 and would match identical NaNs, which a float
            // comparison does not. The assertion returns from this function only, so the caller
            // goes on to the next conversion.
            ASSERT_EQ(0, std::memcmp(expected.data(), actual.data(), expected.size() * sizeof(Dst)))
                << what << ": count " << count << ", offset " << offset;
        }
    }
}

using InPlace = std::function<void(int32_t *, size_t)>;

// The in-place counterpart of CompareConversion. The count passed on is in units, while the buffer
// holds samplesPerUnit samples for each, and the guards hold source data instead of a fixed fill.
void CompareInPlace(const std::string &what, const InPlace &ref, const InPlace &form, size_t samplesPerUnit) {
    const std::vector<int32_t> &source = Data().s32;
    for (size_t count : kCounts) {
        for (size_t offset : kOffsets) {
            // The largest case is 4101 stereo frames at offset 3: 16 + 3 + 8202 + 16 = 8237
            // samples, within the 8242 that Inputs provides. A larger guard, offset or count has
            // to keep this sum inside the source.
            std::vector<int32_t> expected(kGuard + offset + count * samplesPerUnit + kGuard);
            std::copy(source.begin(), source.begin() + expected.size(), expected.begin());
            std::vector<int32_t> actual = expected;
            ref(expected.data() + kGuard + offset, count);
            form(actual.data() + kGuard + offset, count);
            ASSERT_EQ(expected, actual) << what << ": count " << count << ", offset " << offset;
        }
    }
}

// In Q24, 0x1000000 is 1.0 and 0x800000 is 0.5. INT32_MIN is -128.0; multiplied by an INT32_MIN
// sample it gives 2^62, which is still 2^38 after the shift by 24 and so far outside int32.
const int32_t kGains[] = {0, 1, -1, 0x1000000, 0x800000, -0x800000, 0x7FFFFFFF, INT32_MIN, 0x1234567, -0x2F00001};

void CompareGains(const Form &f) {
    for (int32_t gain : kGains) {
        CompareInPlace(
            "ScaleQ24 gain " + std::to_string(gain),
            [&](int32_t *d, size_t n) { kReference.scaleQ24(d, n, gain); },
            [&](int32_t *d, size_t n) { f.scaleQ24(d, n, gain); }, 1);
    }
    // Both gain orders, so that a form that swaps the channels fails.
    for (int32_t gain : kGains) {
        // The partner gain is 1.0, or 0.5 when the gain under test is itself 1.0. The two
        // therefore differ for every entry, without which swapped channels would go unnoticed.
        const int32_t other = gain == 0x1000000 ? 0x800000 : 0x1000000;
        for (auto [left, right] : {std::pair{gain, other}, std::pair{other, gain}}) {
            CompareInPlace(
                "PanQ24 gains " + std::to_string(left) + ", " + std::to_string(right),
                [&](int32_t *d, size_t frames) { kReference.panQ24(d, frames, left, right); },
                [&](int32_t *d, size_t frames) { f.panQ24(d, frames, left, right); }, 2);
        }
    }
}

class VectorForm : public ::testing::TestWithParam<Form> {};

// The selected form runs at every instruction-set level this processor has.
TEST_P(VectorForm, ConversionsMatchTheScalarRules) {
    const Form &f = GetParam();
    const Inputs &in = Data();
    // The level argument is ignored because the forms are called the same way at each one; the
    // fixed forms simply repeat their work.
    dqx::test::ForEachLevel([&](dqx::cpu::Level) {
        CompareConversion("ShortToQ24", kReference.shortToQ24, f.shortToQ24, in.s16);
        CompareConversion("Q24ToShort", kReference.q24ToShort, f.q24ToShort, in.s32);
        CompareConversion("ShortToFloat", kReference.shortToFloat, f.shortToFloat, in.s16);
        CompareConversion("FloatToShort", kReference.floatToShort, f.floatToShort, in.f32);
        CompareConversion("Q24ToFloat", kReference.q24ToFloat, f.q24ToFloat, in.s32);
        CompareConversion("FloatToQ24", kReference.floatToQ24, f.floatToQ24, in.f32);
    });
}

TEST_P(VectorForm, GainsMatchTheQ24Product) {
    const Form &f = GetParam();
    dqx::test::ForEachLevel([&](dqx::cpu::Level) { CompareGains(f); });
}

// The label becomes the last part of the test name, so labels must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(AllForms, VectorForm, ::testing::ValuesIn(VectorForms()),
                         [](const ::testing::TestParamInfo<Form> &info) { return std::string(info.param.name); });

// The reference itself on the worked values, so that a wrong reference
// cannot hide behind forms that agree with it.
TEST(ScalarReference, WorkedValues) {
    // Nine fraction bits are dropped with halves rounded up: (256 + 256) >> 9 is 1, (-256 + 256)
    // >> 9 is 0 and (-257 + 256) >> 9 is -1. Full scale, 0x1000000, would be 32768 and saturates
    // to 32767.
    const int32_t q[] = {0xFFFE00, 0x1000000, 0x7FFFFFFF, -0x1000000, INT32_MIN, 255, 256, -256, -257};
    const int16_t s[] = {32767, 32767, 32767, -32768, -32768, 0, 1, 0, -1};
    int16_t out[9];
    convert::scalar::Q24ToShort(q, out, 9);
    EXPECT_EQ(std::vector<int16_t>(s, s + 9), std::vector<int16_t>(out, out + 9));

    // Halves go up here too: 1 * 0.5 gives 1, -1 * 0.5 gives 0 and 3 * 0.5 gives 2.
    int32_t g[] = {0x1000000, 1, -1, 3};
    convert::scalar::ScaleQ24(g, 4, 0x800000);
    EXPECT_EQ((std::vector<int32_t>{0x800000, 1, 0, 2}), std::vector<int32_t>(g, g + 4));

    // Floats are truncated, not rounded: 0.99999 * 32767 is about 32766.67 and becomes 32766.
    const float f[] = {1.5f, -2.0f, 0.99999f};
    int16_t fs[3];
    convert::scalar::FloatToShort(f, fs, 3);
    EXPECT_EQ((std::vector<int16_t>{32767, -32768, 32766}), std::vector<int16_t>(fs, fs + 3));

    // The 16-bit scale is 32767, so 32767 maps to exactly 1.0. One step is then 2^24 / 32767,
    // about 512.016, which truncates to 512, and -32768 lands one step below -1.0, at -0x1000200.
    const int16_t e[] = {32767, 1, 16384, -32768};
    float ef[4];
    int32_t eq[4];
    convert::scalar::ShortToFloat(e, ef, 4);
    convert::scalar::FloatToQ24(ef, eq, 4);
    EXPECT_EQ((std::vector<int32_t>{0x1000000, 512, 0x800100, -0x1000200}), std::vector<int32_t>(eq, eq + 4));
}

}  // namespace
