#include "convolution/RealFFT.h"

#include <fftw3.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "convolution/data/FftWisdom.h"
#include "platform/Alloc.h"
#include "platform/Cpu.h"

struct fft::RealPlan {
    fftwf_plan plan;
    int size;
    Direction direction;
    int references;
    bool fromWisdom;
};

namespace fft {

namespace {

// One entry per (size, direction); power-of-two sizes of an int fit many times over.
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

RealPlan *Acquire(int n, Direction direction) {
    if (n < 2 || (n & 1) != 0) return nullptr;
    // Counts as an allocation, so that robustness tests can make a plan fail too.
    if (!dqx::alloc::Permit()) return nullptr;
    std::lock_guard<std::mutex> guard(PlannerLock());
    RealPlan *free = nullptr;
    for (RealPlan &slot : gPlans) {
        if (slot.references > 0 && slot.size == n && slot.direction == direction) {
            ++slot.references;
            return &slot;
        }
        if (slot.references == 0 && free == nullptr) free = &slot;
    }
    if (free == nullptr) return nullptr;
    bool fromWisdom = false;
    fftwf_plan plan = MakePlan(n, direction, fromWisdom);
    if (plan == nullptr) return nullptr;
    *free = RealPlan{plan, n, direction, 1, fromWisdom};
    return free;
}

void Release(RealPlan *&plan) {
    if (plan == nullptr) return;
    std::lock_guard<std::mutex> guard(PlannerLock());
    if (--plan->references == 0) {
        fftwf_destroy_plan(plan->plan);
        *plan = RealPlan{nullptr, 0, Direction::Forward, 0, false};
    }
    plan = nullptr;
}

void Forward(const RealPlan *plan, float *time, float *spectrum) {
    fftwf_execute_dft_r2c(plan->plan, time, reinterpret_cast<fftwf_complex *>(spectrum));
}

void Inverse(const RealPlan *plan, float *spectrum, float *time) {
    fftwf_execute_dft_c2r(plan->plan, reinterpret_cast<fftwf_complex *>(spectrum), time);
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
