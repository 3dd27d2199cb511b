// First-order Q24 section (bilinear low-pass or high-pass) and the cascades
// built from it: N identical sections as a low/high-pass, N low-pass then N
// high-pass sections as a band-pass.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"

class IIR_1st {
public:
    IIR_1st();

    // Clears the memory; the design stays.
    void Mute();
    // Design only: the memory is kept.
    void setLPF_BW(float frequency, float sampleRate);
    void setHPF_BW(float frequency, float sampleRate);

    int Process(int x);

    dqx::q24 poleCoeff;
    dqx::q24 b0;
    dqx::q24 b1;
    int32_t z1;
};

// count sections of a left and a right cascade, in series, over frames of
// interleaved stereo from src into dst (which may be src); no sections copy.
// Sections in series only feed forward, so up to eight of them run together
// over the whole block with their states in registers, both sides and every
// stage as vector lanes where the processor allows (stage s a frame behind
// stage s - 1); the result is the per-sample one.
void RunStereoSections(IIR_1st *left, IIR_1st *right, int32_t count, const int32_t *src, int32_t *dst,
                       uint32_t frames);

// The same for a cascade whose sections need not be adjacent: left[s] and
// right[s] are section s of each side.
void RunStereoChain(IIR_1st *const *left, IIR_1st *const *right, int32_t count, const int32_t *src, int32_t *dst,
                    uint32_t frames);

class IIR_NOrder_BW_LH {
public:
    explicit IIR_NOrder_BW_LH(int order);
    ~IIR_NOrder_BW_LH();
    IIR_NOrder_BW_LH(const IIR_NOrder_BW_LH &) = delete;
    IIR_NOrder_BW_LH &operator=(const IIR_NOrder_BW_LH &) = delete;

    void Mute();
    void setLPF(float frequency, float sampleRate);
    void setHPF(float frequency, float sampleRate);
    // Passes x unchanged when there are no sections.
    int Process(int x);

    IIR_1st *sections;
    int32_t sectionCount;
};

class IIR_NOrder_BW_BP {
public:
    explicit IIR_NOrder_BW_BP(int order);
    ~IIR_NOrder_BW_BP();
    IIR_NOrder_BW_BP(const IIR_NOrder_BW_BP &) = delete;
    IIR_NOrder_BW_BP &operator=(const IIR_NOrder_BW_BP &) = delete;

    void Mute();
    // The lower edge (the high-pass corner) comes first.
    void setBPF(float lowEdge, float highEdge, float sampleRate);
    int Process(int x);

    IIR_1st *lowSections;
    IIR_1st *highSections;
    int32_t sectionCount;
};

// A left and a right low-pass, high-pass and band-pass cascade, all fed by
// the same frames of interleaved stereo, into three stereo blocks (none of
// them src). The result is each cascade's per-sample one.
void RunStereoBandSplit(IIR_NOrder_BW_LH &lowLeft, IIR_NOrder_BW_LH &lowRight, IIR_NOrder_BW_LH &highLeft,
                        IIR_NOrder_BW_LH &highRight, IIR_NOrder_BW_BP &bandLeft, IIR_NOrder_BW_BP &bandRight,
                        const int32_t *src, int32_t *low, int32_t *high, int32_t *band, uint32_t frames);
