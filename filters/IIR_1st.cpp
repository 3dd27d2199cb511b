#include "filters/IIR_1st.h"

#include <cmath>

#include "buffers/FixedPoint.h"
#include "platform/Alloc.h"

namespace {
constexpr double kPi = 3.141592653589793;

// A section with its state in locals for a run over a block.
struct SectionRun {
    int32_t b0, b1, pole, z1;

    int32_t Step(int32_t x) {
        const int32_t y = q24::Add(z1, q24::Mul(b0, x));
        z1 = q24::Add(q24::Mul(pole, y), q24::Mul(b1, x));
        return y;
    }
};

template <int kSections>
void RunGroup(IIR_1st *left, IIR_1st *right, const int32_t *src, int32_t *dst, uint32_t frames) {
    SectionRun l[kSections], r[kSections];
    for (int s = 0; s < kSections; ++s) {
        l[s] = {left[s].b0, left[s].b1, left[s].poleCoeff, left[s].z1};
        r[s] = {right[s].b0, right[s].b1, right[s].poleCoeff, right[s].z1};
    }
    for (uint32_t i = 0; i < frames; ++i) {
        int32_t x = src[2 * i], y = src[2 * i + 1];
        for (int s = 0; s < kSections; ++s) {
            x = l[s].Step(x);
            y = r[s].Step(y);
        }
        dst[2 * i] = x;
        dst[2 * i + 1] = y;
    }
    for (int s = 0; s < kSections; ++s) {
        left[s].z1 = l[s].z1;
        right[s].z1 = r[s].z1;
    }
}

}  // namespace

void RunStereoSections(IIR_1st *left, IIR_1st *right, int32_t count, const int32_t *src, int32_t *dst,
                       uint32_t frames) {
    if (count <= 0) {
        if (dst != src)
            for (uint64_t i = 0; i < 2 * static_cast<uint64_t>(frames); ++i) dst[i] = src[i];
        return;
    }
    for (int32_t done = 0; done < count;) {
        const int32_t group = count - done >= 3 ? 3 : count - done;
        const int32_t *from = done == 0 ? src : dst;
        if (group == 3) RunGroup<3>(left + done, right + done, from, dst, frames);
        else if (group == 2) RunGroup<2>(left + done, right + done, from, dst, frames);
        else RunGroup<1>(left + done, right + done, from, dst, frames);
        done += group;
    }
}

// Coefficients are zero until designed, so an undesigned section is silent
// rather than undefined.
IIR_1st::IIR_1st() : poleCoeff(0), b0(0), b1(0), z1(0) { Mute(); }

void IIR_1st::Mute() { z1 = 0; }

void IIR_1st::setLPF_BW(float frequency, float sampleRate) {
    const double t = tan(kPi * static_cast<double>(frequency) / static_cast<double>(sampleRate));
    b0 = q24::FromDouble(t / (1.0 + t));
    b1 = b0;
    poleCoeff = q24::FromDouble((1.0 - t) / (1.0 + t));
}

void IIR_1st::setHPF_BW(float frequency, float sampleRate) {
    const double t = tan(kPi * static_cast<double>(frequency) / static_cast<double>(sampleRate));
    b0 = q24::FromDouble(1.0 / (1.0 + t));
    b1 = q24::TruncToInt32(0.5 - (1.0 / (1.0 + t)) * 16777216.0);
    poleCoeff = q24::FromDouble((1.0 - t) / (1.0 + t));
}

int IIR_1st::Process(int x) {
    const int32_t y = q24::Add(z1, q24::Mul(b0, x));
    z1 = q24::Add(q24::Mul(poleCoeff, y), q24::Mul(b1, x));
    return y;
}

IIR_NOrder_BW_LH::IIR_NOrder_BW_LH(int order) : sections(nullptr), sectionCount(0) {
    if (order <= 0) return;
    sections = dqx::NewArray<IIR_1st>(static_cast<size_t>(order));
    if (sections == nullptr) return;
    sectionCount = order;
    Mute();
}

IIR_NOrder_BW_LH::~IIR_NOrder_BW_LH() { dqx::DeleteArray(sections); }

void IIR_NOrder_BW_LH::Mute() {
    for (int32_t i = 0; i < sectionCount; ++i) sections[i].Mute();
}

void IIR_NOrder_BW_LH::setLPF(float frequency, float sampleRate) {
    for (int32_t i = 0; i < sectionCount; ++i) sections[i].setLPF_BW(frequency, sampleRate);
}

void IIR_NOrder_BW_LH::setHPF(float frequency, float sampleRate) {
    for (int32_t i = 0; i < sectionCount; ++i) sections[i].setHPF_BW(frequency, sampleRate);
}

int IIR_NOrder_BW_LH::Process(int x) {
    for (int32_t i = 0; i < sectionCount; ++i) x = sections[i].Process(x);
    return x;
}

IIR_NOrder_BW_BP::IIR_NOrder_BW_BP(int order) : lowSections(nullptr), highSections(nullptr), sectionCount(0) {
    if (order <= 0) return;
    lowSections = dqx::NewArray<IIR_1st>(static_cast<size_t>(order));
    highSections = dqx::NewArray<IIR_1st>(static_cast<size_t>(order));
    if (lowSections == nullptr || highSections == nullptr) {
        dqx::DeleteArray(lowSections);
        dqx::DeleteArray(highSections);
        return;
    }
    sectionCount = order;
    Mute();
}

IIR_NOrder_BW_BP::~IIR_NOrder_BW_BP() {
    dqx::DeleteArray(lowSections);
    dqx::DeleteArray(highSections);
}

void IIR_NOrder_BW_BP::Mute() {
    for (int32_t i = 0; i < sectionCount; ++i) {
        lowSections[i].Mute();
        highSections[i].Mute();
    }
}

void IIR_NOrder_BW_BP::setBPF(float lowEdge, float highEdge, float sampleRate) {
    for (int32_t i = 0; i < sectionCount; ++i) {
        lowSections[i].setLPF_BW(highEdge, sampleRate);
        highSections[i].setHPF_BW(lowEdge, sampleRate);
    }
}

int IIR_NOrder_BW_BP::Process(int x) {
    for (int32_t i = 0; i < sectionCount; ++i) x = lowSections[i].Process(x);
    for (int32_t i = 0; i < sectionCount; ++i) x = highSections[i].Process(x);
    return x;
}
