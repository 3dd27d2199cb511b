#include "convolution/RealFFT.h"

#include <fftw3.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>
#define DQX_FFT_NEON 1
#else
#define DQX_FFT_NEON 0
#endif

#include "convolution/ConvLoops.h"
#include "convolution/data/FftWisdom.h"
#include "platform/Alloc.h"
#include "platform/Cpu.h"

struct fft::RealPlan {
    fftwf_plan plan;  // the real transform, or the complex DFT of size / 2
    int size;
    Direction direction;
    Method method;
    int references;
    bool fromWisdom;
    // HalfComplex: cos and sin of 2 pi k / size, interleaved, k < size / 4
    // (halved for the forward transform).
    float *twiddles;
};

namespace fft {

// The passes between the complex DFT Z of the n / 2 = m points z[j] = x[2j] +
// i x[2j + 1] and the real transform X of the n points x, both interleaved
// (the forward pass may write X as two arrays instead). With A = Z[k], B = Z[m - k] and w = exp(-2 pi i k / n):
//   X[k] = (A + conj B) / 2 + w (A - conj B) / 2i, X[m - k] = conj of the same
//   with the second term's sign turned;
// and the inverse, with A = X[k], B = X[m - k] and v = conj w:
//   Z[k] = (A + conj B) + i v (A - conj B), Z[m - k] likewise with A, B swapped.
// Bins 0 and m (the real transform's real-valued ends) go through Z[0], and
// bin m / 2 is its own partner. Both forms make the same operations in the
// same order, so they agree bit for bit.
namespace {

// Where the forward pass puts bin k: back in place, interleaved, or into two
// arrays of real and imaginary parts.
struct InPlace {
    float *s;
    void Put(size_t k, float re, float im) const {
        s[2 * k] = re;
        s[2 * k + 1] = im;
    }
#if DQX_FFT_NEON
    void Put4(size_t k, float32x4_t re, float32x4_t im) const { vst2q_f32(s + 2 * k, float32x4x2_t{{re, im}}); }
#endif
};

struct Apart {
    float *re;
    float *im;
    void Put(size_t k, float r, float i) const {
        re[k] = r;
        im[k] = i;
    }
#if DQX_FFT_NEON
    void Put4(size_t k, float32x4_t r, float32x4_t i) const {
        vst1q_f32(re + k, r);
        vst1q_f32(im + k, i);
    }
#endif
};

namespace scalar {

template <class Out>
inline void SplitPair(const float *s, const float *twiddles, size_t m, size_t k, const Out &out) {
    const float *a = s + 2 * k, *b = s + 2 * (m - k);
    const float c = twiddles[2 * k], sn = twiddles[2 * k + 1];  // halved
    const float sumRe = a[0] + b[0], diffIm = a[1] - b[1];
    const float sumIm = a[1] + b[1], diffRe = b[0] - a[0];
    const float evenRe = 0.5f * sumRe, evenIm = 0.5f * diffIm;
    const float oddRe = c * sumIm + sn * diffRe, oddIm = c * diffRe - sn * sumIm;
    out.Put(k, evenRe + oddRe, evenIm + oddIm);
    out.Put(m - k, evenRe - oddRe, oddIm - evenIm);
}

inline void JoinPair(float *s, const float *twiddles, size_t m, size_t k) {
    float *a = s + 2 * k, *b = s + 2 * (m - k);
    const float c = twiddles[2 * k], sn = twiddles[2 * k + 1];
    const float evenRe = a[0] + b[0], evenIm = a[1] - b[1];
    const float diffRe = a[0] - b[0], diffIm = a[1] + b[1];
    const float oddRe = c * diffRe - sn * diffIm, oddIm = c * diffIm + sn * diffRe;
    a[0] = evenRe - oddIm;
    a[1] = evenIm + oddRe;
    b[0] = evenRe + oddIm;
    b[1] = oddRe - evenIm;
}

// The ends and the middle bin; `from` is the first pair the caller left.
template <class Out>
void SplitRest(const float *s, const float *twiddles, size_t m, size_t from, const Out &out) {
    for (size_t k = from; k < m / 2; ++k) SplitPair(s, twiddles, m, k, out);
    const float re = s[0], im = s[1], middleRe = s[m], middleIm = s[m + 1];
    out.Put(0, re + im, 0.0f);
    out.Put(m, re - im, 0.0f);
    out.Put(m / 2, middleRe, -middleIm);
}

void JoinRest(float *s, const float *twiddles, size_t m, size_t from) {
    for (size_t k = from; k < m / 2; ++k) JoinPair(s, twiddles, m, k);
    const float first = s[0], last = s[2 * m];
    s[0] = first + last;
    s[1] = first - last;
    s[m] = s[m] + s[m];
    s[m + 1] = -(s[m + 1] + s[m + 1]);
}

template <class Out>
void Split(const float *s, const float *twiddles, size_t m, const Out &out) {
    SplitRest(s, twiddles, m, 1, out);
}
void Join(float *s, const float *twiddles, size_t m) { JoinRest(s, twiddles, m, 1); }

}  // namespace scalar

#if DQX_FFT_NEON
// Four pairs per step: bins k..k+3 and, reversed, m-k-3..m-k.
namespace neon {

inline float32x4_t Reverse(float32x4_t v) {
#if defined(__aarch64__)
    static const uint8_t kOrder[16] = {12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3};
    return vreinterpretq_f32_u8(vqtbl1q_u8(vreinterpretq_u8_f32(v), vld1q_u8(kOrder)));
#else
    const float32x4_t r = vrev64q_f32(v);
    return vcombine_f32(vget_high_f32(r), vget_low_f32(r));
#endif
}

template <class Out>
void Split(const float *s, const float *twiddles, size_t m, const Out &out) {
    const float32x4_t half = vdupq_n_f32(0.5f);
    size_t k = 1;
    for (; k + 4 <= m / 2; k += 4) {
        const size_t j = m - k - 3;
        const float32x4x2_t a = vld2q_f32(s + 2 * k), bq = vld2q_f32(s + 2 * j), w = vld2q_f32(twiddles + 2 * k);
        const float32x4_t bRe = Reverse(bq.val[0]), bIm = Reverse(bq.val[1]);
        const float32x4_t sumRe = vaddq_f32(a.val[0], bRe), diffIm = vsubq_f32(a.val[1], bIm);
        const float32x4_t sumIm = vaddq_f32(a.val[1], bIm), diffRe = vsubq_f32(bRe, a.val[0]);
        const float32x4_t evenRe = vmulq_f32(half, sumRe), evenIm = vmulq_f32(half, diffIm);
        const float32x4_t oddRe = vaddq_f32(vmulq_f32(w.val[0], sumIm), vmulq_f32(w.val[1], diffRe));
        const float32x4_t oddIm = vsubq_f32(vmulq_f32(w.val[0], diffRe), vmulq_f32(w.val[1], sumIm));
        out.Put4(k, vaddq_f32(evenRe, oddRe), vaddq_f32(evenIm, oddIm));
        out.Put4(j, Reverse(vsubq_f32(evenRe, oddRe)), Reverse(vsubq_f32(oddIm, evenIm)));
    }
    scalar::SplitRest(s, twiddles, m, k, out);
}

void Join(float *s, const float *twiddles, size_t m) {
    size_t k = 1;
    for (; k + 4 <= m / 2; k += 4) {
        float *pa = s + 2 * k, *pb = s + 2 * (m - k - 3);
        const float32x4x2_t a = vld2q_f32(pa), bq = vld2q_f32(pb), w = vld2q_f32(twiddles + 2 * k);
        const float32x4_t bRe = Reverse(bq.val[0]), bIm = Reverse(bq.val[1]);
        const float32x4_t evenRe = vaddq_f32(a.val[0], bRe), evenIm = vsubq_f32(a.val[1], bIm);
        const float32x4_t diffRe = vsubq_f32(a.val[0], bRe), diffIm = vaddq_f32(a.val[1], bIm);
        const float32x4_t oddRe = vsubq_f32(vmulq_f32(w.val[0], diffRe), vmulq_f32(w.val[1], diffIm));
        const float32x4_t oddIm = vaddq_f32(vmulq_f32(w.val[0], diffIm), vmulq_f32(w.val[1], diffRe));
        vst2q_f32(pa, float32x4x2_t{{vsubq_f32(evenRe, oddIm), vaddq_f32(evenIm, oddRe)}});
        vst2q_f32(pb, float32x4x2_t{{Reverse(vaddq_f32(evenRe, oddIm)), Reverse(vsubq_f32(oddRe, evenIm))}});
    }
    scalar::JoinRest(s, twiddles, m, k);
}

}  // namespace neon
#endif

}  // namespace

namespace {

// One entry per (size, direction, method); power-of-two sizes of an int fit many times over.
constexpr int kSlots = 64;
RealPlan gPlans[kSlots];

// Never destroyed: engines in static objects may release after other statics are gone.
std::mutex &PlannerLock() {
    static std::mutex *lock = new std::mutex;
    return *lock;
}

// Made on scratch arrays aligned for SIMD, as the engines' page-aligned
// arrays are, so that the plan is valid for them with the new-array execute.
// The scratch stays outside the counted allocations: whether a plan is made
// depends on what other engines hold.
fftwf_plan PlanOnScratch(int n, Direction direction, unsigned flags) {
    float *time = fftwf_alloc_real(static_cast<size_t>(n));
    fftwf_complex *spectrum = fftwf_alloc_complex(static_cast<size_t>(n) / 2 + 1);
    fftwf_plan plan = nullptr;
    if (time != nullptr && spectrum != nullptr)
        plan = direction == Direction::Forward ? fftwf_plan_dft_r2c_1d(n, time, spectrum, flags)
                                               : fftwf_plan_dft_c2r_1d(n, spectrum, time, flags | FFTW_DESTROY_INPUT);
    fftwf_free(spectrum);
    fftwf_free(time);
    return plan;
}

#if DQX_X86
// What the plan of this transform made from the built-in wisdom looks like, or
// null when the wisdom has none.
const char *BuiltInPlan(int n, Direction direction) {
    for (const wisdom::Plan &p : wisdom::kPlans)
        if (p.n == n && p.forward == (direction == Direction::Forward)) return p.description;
    return nullptr;
}

bool Describes(fftwf_plan plan, const char *description) {
    char *text = fftwf_sprint_plan(plan);
    const bool same = text != nullptr && strcmp(text, description) == 0;
    std::free(text);
    return same;
}

fftwf_plan PlanFromWisdom(int n, Direction direction) {
    return PlanOnScratch(n, direction, FFTW_MEASURE | FFTW_WISDOM_ONLY);
}

// The plan the built-in wisdom makes, or null. The wisdom goes in with the
// first plan and again whenever FFTW has forgotten it; FFTW refuses it where
// it does not fit (no AVX, whose codelets FFTW then does not register, or
// another FFTW build), and then it is not tried again. Should other code in
// the process hold wisdom that wins over ours for the same transform (planned
// more patiently), the plan is made from ours alone, the other wisdom set
// aside and put back.
fftwf_plan FromBuiltInWisdom(int n, Direction direction) {
    static bool refused = false;
    const char *expected = BuiltInPlan(n, direction);
    if (expected == nullptr || refused) return nullptr;
    fftwf_plan plan = PlanFromWisdom(n, direction);
    if (plan == nullptr) {
        refused = fftwf_import_wisdom_from_string(wisdom::kMeasured) == 0;
        if (!refused) plan = PlanFromWisdom(n, direction);
    }
    if (plan != nullptr && !Describes(plan, expected)) {
        fftwf_destroy_plan(plan);
        char *others = fftwf_export_wisdom_to_string();
        fftwf_forget_wisdom();
        plan = fftwf_import_wisdom_from_string(wisdom::kMeasured) != 0 ? PlanFromWisdom(n, direction) : nullptr;
        fftwf_forget_wisdom();
        if (others != nullptr) {
            fftwf_import_wisdom_from_string(others);
            std::free(others);
        }
        if (plan != nullptr && !Describes(plan, expected)) {
            fftwf_destroy_plan(plan);
            plan = nullptr;
        }
    }
    return plan;
}
#endif

// The complex DFT of n / 2 points from the even (real part) and odd (imaginary
// part) samples, out of place (in place costs FFTW a third more), made on
// scratch arrays as above. The forward one keeps its input, as the engines
// need.
fftwf_plan PlanHalfOnScratch(int n, Direction direction) {
    const size_t m = static_cast<size_t>(n) / 2;
    fftwf_complex *in = fftwf_alloc_complex(m + 1);
    fftwf_complex *out = fftwf_alloc_complex(m + 1);
    fftwf_plan plan = nullptr;
    if (in != nullptr && out != nullptr)
        plan = fftwf_plan_dft_1d(static_cast<int>(m), in, out,
                                 direction == Direction::Forward ? FFTW_FORWARD : FFTW_BACKWARD,
                                 FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    fftwf_free(out);
    fftwf_free(in);
    return plan;
}

float *Twiddles(int n, Direction direction) {
    const size_t quarter = static_cast<size_t>(n) / 4;
    float *table = fftwf_alloc_real(2 * quarter);
    if (table == nullptr) return nullptr;
    const double scale = direction == Direction::Forward ? 0.5 : 1.0;
    const double step = 2.0 * 3.14159265358979323846 / n;
    for (size_t k = 0; k < quarter; ++k) {
        table[2 * k] = static_cast<float>(scale * std::cos(step * static_cast<double>(k)));
        table[2 * k + 1] = static_cast<float>(scale * std::sin(step * static_cast<double>(k)));
    }
    return table;
}

bool HalfComplexFits(int n) { return n >= 8 && n % 4 == 0; }

// Measured plans are never made here: measuring an 8192-point plan takes about
// half a second (a minute and a half under emulation) on the thread that
// creates the instance, and the algorithm it picks, and so the rounding, would
// depend on timing. A plan comes from the built-in wisdom (WISDOM_ONLY: no
// plan rather than a measurement) or else is estimated.
fftwf_plan MakePlan(int n, Direction direction, bool &fromWisdom) {
    fftwf_plan plan = nullptr;
#if DQX_X86
    plan = FromBuiltInWisdom(n, direction);
#endif
    fromWisdom = plan != nullptr;
    if (plan == nullptr) plan = PlanOnScratch(n, direction, FFTW_ESTIMATE);
    return plan;
}

}  // namespace

Method DefaultMethod() {
#if defined(__arm__) || defined(__aarch64__)
    return Method::HalfComplex;
#else
    return Method::Real;
#endif
}

RealPlan *Acquire(int n, Direction direction) { return Acquire(n, direction, DefaultMethod()); }

RealPlan *Acquire(int n, Direction direction, Method method) {
    if (n < 2 || (n & 1) != 0) return nullptr;
    if (!HalfComplexFits(n)) method = Method::Real;
    // Counts as an allocation, so that robustness tests can make a plan fail too.
    if (!dqx::alloc::Permit()) return nullptr;
    std::lock_guard<std::mutex> guard(PlannerLock());
    RealPlan *free = nullptr;
    for (RealPlan &slot : gPlans) {
        if (slot.references > 0 && slot.size == n && slot.direction == direction && slot.method == method) {
            ++slot.references;
            return &slot;
        }
        if (slot.references == 0 && free == nullptr) free = &slot;
    }
    if (free == nullptr) return nullptr;
    bool fromWisdom = false;
    float *twiddles = nullptr;
    fftwf_plan plan = nullptr;
    if (method == Method::HalfComplex) {
        twiddles = Twiddles(n, direction);
        if (twiddles != nullptr) plan = PlanHalfOnScratch(n, direction);
    } else {
        plan = MakePlan(n, direction, fromWisdom);
    }
    if (plan == nullptr) {
        fftwf_free(twiddles);
        return nullptr;
    }
    *free = RealPlan{plan, n, direction, method, 1, fromWisdom, twiddles};
    return free;
}

void Release(RealPlan *&plan) {
    if (plan == nullptr) return;
    std::lock_guard<std::mutex> guard(PlannerLock());
    if (--plan->references == 0) {
        fftwf_destroy_plan(plan->plan);
        fftwf_free(plan->twiddles);
        *plan = RealPlan{nullptr, 0, Direction::Forward, Method::Real, 0, false, nullptr};
    }
    plan = nullptr;
}

namespace {

// The complex DFT and the split pass into `out`.
template <class Out>
void HalfComplexForward(const RealPlan *plan, float *time, float *spectrum, const Out &out) {
    fftwf_execute_dft(plan->plan, reinterpret_cast<fftwf_complex *>(time), reinterpret_cast<fftwf_complex *>(spectrum));
    const size_t m = static_cast<size_t>(plan->size) / 2;
#if DQX_FFT_NEON
    if (dqx::cpu::Has(dqx::cpu::Level::Baseline)) return neon::Split(spectrum, plan->twiddles, m, out);
#endif
    scalar::Split(spectrum, plan->twiddles, m, out);
}

}  // namespace

void Forward(const RealPlan *plan, float *time, float *spectrum) {
    if (plan->method == Method::Real)
        return fftwf_execute_dft_r2c(plan->plan, time, reinterpret_cast<fftwf_complex *>(spectrum));
    HalfComplexForward(plan, time, spectrum, InPlace{spectrum});
}

void ForwardSplit(const RealPlan *plan, float *time, float *spectrum, float *re, float *im) {
    if (plan->method == Method::HalfComplex) return HalfComplexForward(plan, time, spectrum, Apart{re, im});
    fftwf_execute_dft_r2c(plan->plan, time, reinterpret_cast<fftwf_complex *>(spectrum));
    convloops::active::SplitComplex(spectrum, re, im, static_cast<size_t>(plan->size) / 2 + 1);
}

void Inverse(const RealPlan *plan, float *spectrum, float *time) {
    fftwf_complex *bins = reinterpret_cast<fftwf_complex *>(spectrum);
    if (plan->method == Method::Real) return fftwf_execute_dft_c2r(plan->plan, bins, time);
    const size_t m = static_cast<size_t>(plan->size) / 2;
#if DQX_FFT_NEON
    if (dqx::cpu::Has(dqx::cpu::Level::Baseline))
        neon::Join(spectrum, plan->twiddles, m);
    else
#endif
        scalar::Join(spectrum, plan->twiddles, m);
    fftwf_execute_dft(plan->plan, bins, reinterpret_cast<fftwf_complex *>(time));
}

int LiveReferences() {
    std::lock_guard<std::mutex> guard(PlannerLock());
    int total = 0;
    for (const RealPlan &slot : gPlans) total += slot.references;
    return total;
}

bool FromWisdom(const RealPlan *plan) { return plan != nullptr && plan->fromWisdom; }

std::string MeasureWisdom(int n) {
    std::lock_guard<std::mutex> guard(PlannerLock());
    fftwf_forget_wisdom();
    std::string text;
    fftwf_plan forward = PlanOnScratch(n, Direction::Forward, FFTW_MEASURE);
    fftwf_plan inverse = PlanOnScratch(n, Direction::Inverse, FFTW_MEASURE);
    if (forward != nullptr && inverse != nullptr) {
        char *exported = fftwf_export_wisdom_to_string();
        if (exported != nullptr) text = exported;
        std::free(exported);
    }
    if (forward != nullptr) fftwf_destroy_plan(forward);
    if (inverse != nullptr) fftwf_destroy_plan(inverse);
    fftwf_forget_wisdom();
    return text;
}

}  // namespace fft
