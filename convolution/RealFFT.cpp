#include "convolution/RealFFT.h"

#include <fftw3.h>

#include <mutex>

#include "platform/Alloc.h"

struct fft::RealPlan {
    fftwf_plan plan;
    int size;
    Direction direction;
    int references;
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

fftwf_plan MakePlan(int n, Direction direction) {
    // The plan is made on scratch arrays aligned for SIMD, as the engines'
    // page-aligned arrays are, so it is valid for them with the new-array
    // execute. The scratch stays outside the counted allocations: whether a
    // plan is made depends on what other engines hold.
    float *time = fftwf_alloc_real(static_cast<size_t>(n));
    fftwf_complex *spectrum = fftwf_alloc_complex(static_cast<size_t>(n) / 2 + 1);
    fftwf_plan plan = nullptr;
    if (time != nullptr && spectrum != nullptr) {
        // Estimated, not measured: measuring an 8192-point plan takes about half
        // a second here and a minute and a half under emulation, on the thread
        // that creates the instance, and makes the chosen algorithm (and so the
        // rounding) depend on timing.
        // A measured plan runs some 20% faster, which the block path does not need.
        unsigned flags = FFTW_ESTIMATE;
        plan = direction == Direction::Forward ? fftwf_plan_dft_r2c_1d(n, time, spectrum, flags)
                                               : fftwf_plan_dft_c2r_1d(n, spectrum, time, flags | FFTW_DESTROY_INPUT);
    }
    fftwf_free(spectrum);
    fftwf_free(time);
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
    fftwf_plan plan = MakePlan(n, direction);
    if (plan == nullptr) return nullptr;
    *free = RealPlan{plan, n, direction, 1};
    return free;
}

void Release(RealPlan *&plan) {
    if (plan == nullptr) return;
    std::lock_guard<std::mutex> guard(PlannerLock());
    if (--plan->references == 0) {
        fftwf_destroy_plan(plan->plan);
        *plan = RealPlan{nullptr, 0, Direction::Forward, 0};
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

}  // namespace fft
