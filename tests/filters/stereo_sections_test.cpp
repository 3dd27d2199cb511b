// Block runs of first-order cascades (one chain, or the three-band split)
// against the per-sample sections, at every instruction-set level, with
// coefficients over the whole int32 range so that products and sums wrap.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "filters/IIR_1st.h"
#include "support/SimdLevels.h"
#include "support/TestRandom.h"

namespace {

using dqx::test::Lcg;

// Designed sections (shift -1; -2 makes every third one a high-pass), or any
// coefficients at all (shift 0) to reach the wraps.
void Design(IIR_1st *s, int32_t count, Lcg &rng, int shift, bool lowPass) {
    // Sections are filled in index order from one generator, so the values a section gets depend
    // on the draws made before it. Adding or reordering draws changes the data of every later
    // section.
    for (int32_t i = 0; i < count; ++i) {
        if (shift < 0) {
            // With lowPass set and shift -2, sections 0, 3, 6 and 9 take the else branch as
            // high-passes. The corner grows with the index, so neighbours differ: section 2 as a
            // low-pass gets 300 + 500 * 2 = 1300, section 3 as a high-pass gets 40 + 300 * 3 =
            // 940.
            if (lowPass && (shift == -1 || i % 3 != 0)) s[i].setLPF_BW(300.0f + 500.0f * static_cast<float>(i), 44100.0f);
            else s[i].setHPF_BW(40.0f + 300.0f * static_cast<float>(i), 44100.0f);
        } else {
            s[i].b0 = rng.Next(shift);
            s[i].b1 = rng.Next(shift);
            s[i].poleCoeff = rng.Next(shift);
        }
        // Designed and random sections alike start from drawn memory, so a run must load the
        // stored z1 instead of assuming silence.
        s[i].z1 = rng.Next(8);
    }
}

// Reference path: each section's output is the next one's input. With count 0 the sample comes
// back unchanged, so an empty cascade is expected to copy input to output.
int32_t Cascade(IIR_1st *s, int32_t count, int32_t x) {
    for (int32_t i = 0; i < count; ++i) x = s[i].Process(x);
    return x;
}

void ExpectSameMemory(const IIR_1st *got, const IIR_1st *want, int32_t count) {
    // EXPECT rather than ASSERT, so one failure lists every section whose memory differs.
    for (int32_t i = 0; i < count; ++i) EXPECT_EQ(got[i].z1, want[i].z1) << "section " << i;
}

// Blocks run back to back on the same sections without a reset, so a state wrongly stored after
// one block also spoils the next. Length 0 must change neither the output nor the memories.
const int kLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 64, 333};

TEST(OptimisedStereoSections, CascadeRunsMatchThePerSampleSections) {
    struct Case {
        int coefficientShift;  // -1: designed low-passes; -2: some high-passes among them; 0: full range
        int inputShift;
        bool inPlace;
        // The default -1 keeps every bit; ~0x7FFFFF clears the low 23, leaving multiples of 2^23.
        int32_t inputMask = -1;
    };
    // Coefficients of 0 and -1 on multiples of 2^23 put products on the
    // rounding boundary from below.
    const Case cases[] = {{-1, 7, true},  {-2, 3, false}, {0, 0, false},
                          {0, 0, true},   {4, 2, false},  {31, 0, false, ~0x7FFFFF},
                          {8, 0, false}};  // every coefficient a gain, inputs anywhere
    // Everything is built inside the lambda from fixed seeds, so each level sees the same
    // coefficients, memories and inputs.
    dqx::test::ForEachLevel([&](dqx::cpu::Level) {
        for (const Case &c : cases) {
            for (int32_t count = 0; count <= 10; ++count) {
                SCOPED_TRACE(testing::Message() << count << " sections, coefficients >> " << c.coefficientShift);
                // The two cases with shifts 0 and 0 get the same seed for a given count, and so
                // the same data: they differ only in running in place or not. A negative sum, such
                // as -1 for count 0 and shift -1, wraps to a valid uint32_t.
                Lcg rng{static_cast<uint32_t>(count * 7919 + c.coefficientShift)};
                // The spare element keeps data() pointing at a real section when count is 0; it is
                // neither designed nor compared.
                std::vector<IIR_1st> left(count + 1), right(count + 1);
                Design(left.data(), count, rng, c.coefficientShift, true);
                Design(right.data(), count, rng, c.coefficientShift, true);
                // Must follow Design and precede the first run, so both sides start from equal
                // coefficients and memories.
                std::vector<IIR_1st> refLeft = left, refRight = right;
                for (int frames : kLengths) {
                    // Left and right samples alternate, hence two per frame; the one extra element
                    // is a guard behind the block.
                    std::vector<int32_t> in(2 * static_cast<size_t>(frames) + 1);
                    for (auto &v : in) v = rng.Next(c.inputShift) & c.inputMask;
                    // Working on a copy leaves the input intact for the reference even in place.
                    // Otherwise the fill pattern exposes samples the run fails to write.
                    std::vector<int32_t> got = c.inPlace ? in : std::vector<int32_t>(in.size(), 0x5A5A5A5A);
                    // Copied before the run, so its last element keeps the guard value that got
                    // had then.
                    std::vector<int32_t> want = got;
                    RunStereoSections(left.data(), right.data(), count, c.inPlace ? got.data() : in.data(),
                                      got.data(), static_cast<uint32_t>(frames));
                    for (int n = 0; n < frames; ++n) {
                        want[2 * n] = Cascade(refLeft.data(), count, in[2 * n]);
                        want[2 * n + 1] = Cascade(refRight.data(), count, in[2 * n + 1]);
                    }
                    // A failed ASSERT returns from the lambda, which skips the remaining lengths,
                    // counts and cases of that call.
                    ASSERT_EQ(got, want) << "block of " << frames;  // the sample past the block untouched
                }
                ExpectSameMemory(left.data(), refLeft.data(), count);
                ExpectSameMemory(right.data(), refRight.data(), count);
            }
        }
    });
}

TEST(OptimisedStereoSections, ChainOfScatteredSectionsMatchesInOrder) {
    dqx::test::ForEachLevel([&](dqx::cpu::Level) {
        for (int32_t count : {1, 4, 8, 9}) {
            Lcg rng{static_cast<uint32_t>(count)};
            std::vector<IIR_1st> left(count), right(count);
            Design(left.data(), count, rng, 0, true);
            Design(right.data(), count, rng, 0, true);
            std::vector<IIR_1st> refLeft = left, refRight = right;
            // Stage s is section count - 1 - s, so the order is the pointers' one.
            std::vector<IIR_1st *> l(count), r(count);
            for (int32_t s = 0; s < count; ++s) {
                // With 4 sections, l[0] points to left[3] and l[3] to left[0]. Code that walked
                // the array from the first pointer, instead of following each pointer, would use
                // the wrong sections.
                l[s] = &left[count - 1 - s];
                r[s] = &right[count - 1 - s];
            }
            for (int frames : kLengths) {
                std::vector<int32_t> got(2 * static_cast<size_t>(frames));
                for (auto &v : got) v = rng.Next();
                std::vector<int32_t> want = got;
                RunStereoChain(l.data(), r.data(), count, got.data(), got.data(), static_cast<uint32_t>(frames));
                // Counting s down from count - 1 visits the sections in the order of the pointer
                // lists. The samples are updated in want itself, since got has already been
                // overwritten.
                for (int n = 0; n < frames; ++n)
                    for (int32_t s = count - 1; s >= 0; --s) {
                        want[2 * n] = refLeft[s].Process(want[2 * n]);
                        want[2 * n + 1] = refRight[s].Process(want[2 * n + 1]);
                    }
                ASSERT_EQ(got, want) << count << " sections, block of " << frames;
            }
            ExpectSameMemory(left.data(), refLeft.data(), count);
            ExpectSameMemory(right.data(), refRight.data(), count);
        }
    });
}

TEST(OptimisedStereoSections, BandSplitMatchesThePerSampleCascades) {
    struct Case {
        // The high count serves both channels; only the low and band counts can differ between
        // left and right.
        int low, high, band;        // sections of the left cascades
        int rightLow, rightBand;    // of the right ones where they differ
        int coefficientShift;
        int inputShift;
    };
    // For example, {1, 3, 3, 2, 3, 0, 0} gives the left low cascade 1 section and the right one 2,
    // while {1, 3, 3, 1, 2, 0, 0} pairs band cascades of 3 and 2.
    const Case cases[] = {
        {1, 3, 3, 1, 3, -1, 7}, {1, 3, 3, 1, 3, 0, 0}, {1, 3, 3, 1, 3, 3, 1},
        {2, 1, 4, 2, 4, 0, 0},  {1, 3, 3, 2, 3, 0, 0}, {1, 3, 3, 1, 2, 0, 0},
        {1, 3, 3, 1, 3, 8, 0},  // every coefficient a gain, inputs anywhere
    };
    dqx::test::ForEachLevel([&](dqx::cpu::Level) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.low << "/" << c.high << "/" << c.band << " sections, right "
                                            << c.rightLow << "/" << c.rightBand << ", coefficients >> "
                                            << c.coefficientShift);
            // The first case seeds with 100 + 30 + 3 - 1 = 132.
            Lcg rng{static_cast<uint32_t>(c.low * 100 + c.band * 10 + c.rightBand + c.coefficientShift)};
            IIR_NOrder_BW_LH lowL(c.low), lowR(c.rightLow), highL(c.high), highR(c.high);
            IIR_NOrder_BW_BP bandL(c.band), bandR(c.rightBand);
            IIR_NOrder_BW_LH refLowL(c.low), refLowR(c.rightLow), refHighL(c.high), refHighR(c.high);
            IIR_NOrder_BW_BP refBandL(c.band), refBandR(c.rightBand);
            for (IIR_NOrder_BW_LH *f : {&lowL, &lowR}) Design(f->sections, f->sectionCount, rng, c.coefficientShift, true);
            for (IIR_NOrder_BW_LH *f : {&highL, &highR})
                Design(f->sections, f->sectionCount, rng, c.coefficientShift, false);
            for (IIR_NOrder_BW_BP *f : {&bandL, &bandR}) {
                // A band filter holds sectionCount low-pass and as many high-pass sections, so
                // both arrays are filled.
                Design(f->lowSections, f->sectionCount, rng, c.coefficientShift, true);
                Design(f->highSections, f->sectionCount, rng, c.coefficientShift, false);
            }
            // Copies section by section into the arrays the reference filters already have, so the
            // two sides never share memory. The count passed must match the one both filters were
            // constructed with.
            auto copy = [](const IIR_1st *from, IIR_1st *to, int32_t count) {
                for (int32_t i = 0; i < count; ++i) to[i] = from[i];
            };
            copy(lowL.sections, refLowL.sections, c.low);
            copy(lowR.sections, refLowR.sections, c.rightLow);
            copy(highL.sections, refHighL.sections, c.high);
            copy(highR.sections, refHighR.sections, c.high);
            copy(bandL.lowSections, refBandL.lowSections, c.band);
            copy(bandL.highSections, refBandL.highSections, c.band);
            copy(bandR.lowSections, refBandR.lowSections, c.rightBand);
            copy(bandR.highSections, refBandR.highSections, c.rightBand);

            for (int frames : kLengths) {
                const size_t n2 = 2 * static_cast<size_t>(frames);
                std::vector<int32_t> in(n2);
                for (auto &v : in) v = rng.Next(c.inputShift);
                // Each output has one sample more than the block, and its 7 must survive; for
                // length 0 that guard is all there is to compare.
                std::vector<int32_t> low(n2 + 1, 7), high(n2 + 1, 7), band(n2 + 1, 7);
                RunStereoBandSplit(lowL, lowR, highL, highR, bandL, bandR, in.data(), low.data(), high.data(),
                                   band.data(), static_cast<uint32_t>(frames));
                std::vector<int32_t> wantLow(n2 + 1, 7), wantHigh(n2 + 1, 7), wantBand(n2 + 1, 7);
                for (int n = 0; n < frames; ++n) {
                    // All three references read the same input sample, as the bands are parallel
                    // branches and not a chain.
                    wantLow[2 * n] = refLowL.Process(in[2 * n]);
                    wantLow[2 * n + 1] = refLowR.Process(in[2 * n + 1]);
                    wantHigh[2 * n] = refHighL.Process(in[2 * n]);
                    wantHigh[2 * n + 1] = refHighR.Process(in[2 * n + 1]);
                    wantBand[2 * n] = refBandL.Process(in[2 * n]);
                    wantBand[2 * n + 1] = refBandR.Process(in[2 * n + 1]);
                }
                // Comparing each band on its own makes the failure name the branch that went
                // wrong.
                ASSERT_EQ(low, wantLow) << "block of " << frames;
                ASSERT_EQ(high, wantHigh) << "block of " << frames;
                ASSERT_EQ(band, wantBand) << "block of " << frames;
            }
            // Checked after the last block, as equal outputs alone do not show that the final
            // memories were written back.
            ExpectSameMemory(lowL.sections, refLowL.sections, c.low);
            ExpectSameMemory(lowR.sections, refLowR.sections, c.rightLow);
            ExpectSameMemory(highR.sections, refHighR.sections, c.high);
            ExpectSameMemory(bandL.highSections, refBandL.highSections, c.band);
            ExpectSameMemory(bandR.lowSections, refBandR.lowSections, c.rightBand);
            ExpectSameMemory(bandR.highSections, refBandR.highSections, c.rightBand);
        }
    });
}

}  // namespace
