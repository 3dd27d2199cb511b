/*
 * Checks the stereo stages one by one and then together: Crossfeed, which mixes a low-passed part
 * of each channel into the other; PassFilter, which limits the band with a high-pass and a
 * low-pass cascade per side; and Cure, which runs the first and then the second in place.
 * Crossfeed takes its design from one preset word, with the feedback in tenths of a dB in the
 * upper 16 bits and the cutoff in Hz in the lower 16. Coefficients are compared exactly in Q24,
 * and levels through measured RMS. Several cases also fix which changes clear the filter states,
 * and which inputs must come back untouched.
 */
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/ModuleTestUtil.h"
#include "filters/IIR_1st.h"
#include "modules/stereo/Cure.h"
#include "platform/Alloc.h"

namespace {

TEST(Crossfeed, ReferenceCoefficientsOfThePresets) {
    struct Case {
        unsigned word;
        int32_t a0Lo, b1Lo, a0Hi, a1Hi, b1Hi, gain;
    };
    // The words split as 6226570 = 95 * 65536 + 650, 3932860 = 60 * 65536 + 700 and 2949820 = 45 *
    // 65536 + 700, that is 9.5 dB at 650 Hz, then 6 dB and 4.5 dB at 700 Hz. The last two share a
    // cutoff and so the same b1Lo.
    const Case cases[] = {
        {6226570, 422266, 15293264, 16475010, -14769116, 14769117, 14793918},
        {3932860, 633990, 15184705, 16329685, -14601266, 14601267, 14069706},
        {2949820, 732120, 15184705, 16271292, -14560276, 14560277, 13623194},
    };
    for (const Case &c : cases) {
        Crossfeed f;
        f.SetPreset(c.word);
        EXPECT_EQ(f.a0Lo, c.a0Lo) << c.word;
        EXPECT_EQ(f.b1Lo, c.b1Lo) << c.word;
        EXPECT_EQ(f.a0Hi, c.a0Hi) << c.word;
        EXPECT_EQ(f.a1Hi, c.a1Hi) << c.word;
        EXPECT_EQ(f.b1Hi, c.b1Hi) << c.word;
        EXPECT_EQ(f.outputGain, c.gain) << c.word;
    }
    // A new object is already designed for the 4.5 dB preset, without a SetPreset call.
    Crossfeed def;
    EXPECT_EQ(def.GetPreset(), 2949820u);
    EXPECT_EQ(def.a0Lo, 732120);
}

TEST(Crossfeed, PresetWordParts) {
    Crossfeed f;
    EXPECT_EQ(f.GetCutoff(), 700);
    EXPECT_FLOAT_EQ(f.GetFeedback(), 4.5f);
    // Each setter replaces its own half of the word and keeps the other: 9.5 becomes 95 = 0x5F
    // above 0x2BC = 700, and the cutoff of 650 then leaves the 0x5F in place.
    f.SetFeedback(9.5f);
    EXPECT_EQ(f.GetPreset(), 0x005F02BCu);
    f.SetCutoff(650);
    EXPECT_EQ(f.GetPreset(), 6226570u);
    EXPECT_EQ(f.a0Lo, 422266);  // the setters redesign
    f.SetFeedback(6.07f);       // tenths truncated
    EXPECT_EQ(f.GetPreset() >> 16, 60u);

    struct Delay {
        int cutoff;
        float expect;
    };
    // The delay is 18700 / cutoff * 10, so 2000 Hz gives 93.5. It holds from 300 to 2000 Hz with
    // both ends included; 299 and 2001 give 0.
    for (const Delay &d : {Delay{700, 18700.0f / 700.0f * 10.0f}, Delay{650, 18700.0f / 650.0f * 10.0f},
                           Delay{300, 623.3333f}, Delay{2000, 93.5f}, Delay{2001, 0.0f}, Delay{299, 0.0f}}) {
        f.SetPreset(0x003C0000u | static_cast<unsigned>(d.cutoff));
        EXPECT_FLOAT_EQ(f.GetLevelDelay(), d.expect) << d.cutoff;
    }
    f.SetPreset(2949820);
    EXPECT_NEAR(f.GetLevelDelay(), 267.1, 0.05);
}

TEST(Crossfeed, OneSidedSignalAtLowFrequency) {
    Crossfeed f;  // 700 Hz, 4.5 dB
    const size_t frames = 30000;
    std::vector<int32_t> buf = modtest::StereoSine(frames, 40.0, 44100.0, 0.5, 0.0);
    const std::vector<int32_t> in = buf;
    f.ProcessFrames(buf.data(), static_cast<int>(frames));
    const double inRms = modtest::Rms(in, 2, 0, frames / 2);
    // At 40 Hz the gains are close to those at DC. The fed side has a0Lo / (1 - b1Lo) = 732120 /
    // 1592511 = 0.460, times the output gain of 0.812 = 0.373. The own side has 1711016 / 2216939
    // = 0.772, times 0.812 = 0.627. Their ratio of 1.68 is the preset's 4.5 dB.
    EXPECT_NEAR(modtest::Rms(buf, 2, 1, frames / 2) / inRms, 0.373, 0.005);
    EXPECT_NEAR(modtest::Rms(buf, 2, 0, frames / 2) / inRms, 0.627, 0.005);
    // the own channel rises toward high frequencies, the fed one falls
    Crossfeed g;
    // A second object starts with cleared states, so nothing of the 40 Hz run leaks into this
    // measurement. Both outputs are related to the left input, as the right one is silent.
    std::vector<int32_t> hi = modtest::StereoSine(frames, 8000.0, 44100.0, 0.5, 0.0);
    const std::vector<int32_t> hiIn = hi;
    g.ProcessFrames(hi.data(), static_cast<int>(frames));
    EXPECT_GT(modtest::Rms(hi, 2, 0, frames / 2) / modtest::Rms(hiIn, 2, 0, frames / 2), 0.75);
    EXPECT_LT(modtest::Rms(hi, 2, 1, frames / 2) / modtest::Rms(hiIn, 2, 0, frames / 2), 0.05);
}

TEST(Crossfeed, CentredSignalKeepsItsLevel) {
    for (unsigned word : {6226570u, 3932860u, 2949820u}) {
        Crossfeed f;
        f.SetPreset(word);
        std::vector<int32_t> buf(2 * 20000);
        // A level of 0.25 in Q24 that flips its sign after 10000 frames. With equal channels the
        // own and fed gains add up to one at DC (0.627 + 0.373), so each plateau must settle back
        // to its input level.
        for (size_t n = 0; n < 20000; ++n) buf[2 * n] = buf[2 * n + 1] = (n < 10000 ? 1 : -1) * 0x400000;
        std::vector<int32_t> noise = modtest::Noise16(2 * 5000, 5);
        // The right sample is overwritten with the left one, which keeps the noise part centred as
        // well.
        for (size_t n = 0; n < 5000; ++n) noise[2 * n + 1] = noise[2 * n];
        buf.insert(buf.end(), noise.begin(), noise.end());
        f.ProcessFrames(buf.data(), static_cast<int>(buf.size() / 2));
        // Equal inputs must stay equal bit for bit, since both sides go through the same
        // arithmetic from the same zero states.
        for (size_t n = 0; n < buf.size() / 2; ++n) ASSERT_EQ(buf[2 * n], buf[2 * n + 1]) << word << " " << n;
        // Frames 9999 and 19999 are the last of each plateau, where the step response has died
        // away; the 64 units allow for rounding in the recursive filters.
        EXPECT_NEAR(buf[2 * 9999], 0x400000, 64) << word;
        EXPECT_NEAR(buf[2 * 19999], -0x400000, 64) << word;
    }
}

TEST(Crossfeed, MonoIsUntouchedAndChangesClearTheStates) {
    Crossfeed f;
    f.SetChannels(1);
    const std::vector<int32_t> input = modtest::Noise16(300, 1);
    std::vector<int32_t> buf = input;
    f.ProcessFrames(buf.data(), 300);
    EXPECT_EQ(buf, input);

    // The OR of the six states is 0 only if each of them is 0, whatever their signs.
    auto quiet = [](const Crossfeed &c) {
        return (c.prevLeft | c.prevRight | c.lowLeft | c.lowRight | c.highLeft | c.highRight) == 0;
    };
    struct Change {
        const char *what;
        void (*apply)(Crossfeed &);
        bool clears;
    };
    // Setting the rate or channel count already in use keeps the states, while SetPreset clears
    // them even when given the current word.
    const Change changes[] = {
        {"same rate", [](Crossfeed &c) { c.SetSamplingRate(44100); }, false},
        {"same channels", [](Crossfeed &c) { c.SetChannels(2); }, false},
        {"rate", [](Crossfeed &c) { c.SetSamplingRate(48000); }, true},
        {"channels", [](Crossfeed &c) { c.SetChannels(1); }, true},
        {"preset", [](Crossfeed &c) { c.SetPreset(c.GetPreset()); }, true},
    };
    for (const Change &c : changes) {
        Crossfeed g;
        buf = input;
        g.ProcessFrames(buf.data(), 150);
        // The states must be nonzero before the change, or a cleared result would prove nothing.
        ASSERT_FALSE(quiet(g));
        c.apply(g);
        EXPECT_EQ(quiet(g), c.clears) << c.what;
    }
}

TEST(PassFilter, CutoffPerRate) {
    struct Case {
        int rate;
        float cutoff;
    };
    // The two lower rates give half the rate minus 50 Hz: 22050 / 2 - 50 = 10975 and 32000 / 2 -
    // 50 = 15950. From 44100 up, the tested rates all give 18000.
    for (const Case &c : {Case{22050, 10975.0f}, Case{32000, 15950.0f}, Case{44100, 18000.0f}, Case{48000, 18000.0f},
                          Case{192000, 18000.0f}}) {
        PassFilter p;
        p.SetSamplingRate(c.rate);
        EXPECT_EQ(p.sampleRate, c.rate);
        EXPECT_EQ(p.LowPassCutoff(), c.cutoff) << c.rate;
        // Single first-order filters designed with the same cutoff supply the expected
        // coefficients; each of the three low-pass sections repeats that one design.
        IIR_1st lp, hp;
        lp.setLPF_BW(c.cutoff, static_cast<float>(c.rate));
        hp.setHPF_BW(10.0f, static_cast<float>(c.rate));
        ASSERT_EQ(p.lowPassLeft->sectionCount, 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(p.lowPassRight->sections[i].b0, lp.b0) << c.rate;
            EXPECT_EQ(p.lowPassRight->sections[i].poleCoeff, lp.poleCoeff) << c.rate;
        }
        EXPECT_EQ(p.highPassLeft->sections[0].b1, hp.b1) << c.rate;
    }
    PassFilter p;
    // A rate of 100 leaves 44100 in force, while 101 is accepted, so the lower limit lies between
    // them.
    p.SetSamplingRate(100);
    EXPECT_EQ(p.sampleRate, 44100);
    p.SetSamplingRate(101);
    EXPECT_EQ(p.sampleRate, 101);
}

TEST(PassFilter, MonoUsesTheLeftFiltersStereoBoth) {
    const std::vector<int32_t> input = modtest::Noise16(2 * 400, 2);
    // The high-pass has one section and the low-pass three. Each channel needs its own pair
    // because the sections carry memory from sample to sample.
    IIR_NOrder_BW_LH lp(3), hp(1), lp2(3), hp2(1);
    for (IIR_NOrder_BW_LH *l : {&lp, &lp2}) l->setLPF(18000.0f, 44100.0f);
    for (IIR_NOrder_BW_LH *h : {&hp, &hp2}) h->setHPF(10.0f, 44100.0f);

    PassFilter stereo;
    std::vector<int32_t> buf = input;
    stereo.ProcessFrames(buf.data(), 400);
    for (size_t n = 0; n < 400; ++n) {
        ASSERT_EQ(buf[2 * n], lp.Process(hp.Process(input[2 * n]))) << n;
        ASSERT_EQ(buf[2 * n + 1], lp2.Process(hp2.Process(input[2 * n + 1]))) << n;
    }
    PassFilter mono;
    mono.SetChannels(1);
    // The references still hold the states of the stereo run; muting clears these but keeps the
    // coefficients, so they start level with the new mono filter.
    lp.Mute();
    hp.Mute();
    buf = input;
    mono.ProcessFrames(buf.data(), 800);
    // In mono the 800 words are consecutive samples of one channel, all through the same pair of
    // cascades.
    for (size_t n = 0; n < 800; ++n) ASSERT_EQ(buf[n], lp.Process(hp.Process(input[n]))) << n;

    PassFilter three;
    // Three channels are passed over without filtering, and frame counts of 0 and -5 must also
    // return with the buffer unchanged.
    three.SetChannels(3);
    buf = input;
    three.ProcessFrames(buf.data(), 200);
    three.ProcessFrames(buf.data(), 0);
    three.ProcessFrames(buf.data(), -5);
    EXPECT_EQ(buf, input);
}

TEST(PassFilter, MissingFiltersLeaveTheBufferAlone) {
    for (unsigned failing = 1; failing <= 8; ++failing) {
        dqx::alloc::FailAfter(failing);
        PassFilter p;
        dqx::alloc::FailAfter(0);
        const std::vector<int32_t> input = modtest::Noise16(64, 4);
        std::vector<int32_t> buf = input;
        p.ProcessFrames(buf.data(), 32);
        // A forced failure need not leave one of these four pointers null, so the buffer is
        // compared only when one is missing; otherwise the call just has to return.
        const bool complete = p.lowPassLeft && p.lowPassRight && p.highPassLeft && p.highPassRight;
        if (!complete) {
            EXPECT_EQ(buf, input) << failing;
        }
    }
}

TEST(Cure, EveryEnableChangeResetsBothStages) {
    Cure c;
    EXPECT_FALSE(c.isEnabled);
    const std::vector<int32_t> input = modtest::Noise16(2 * 300, 6);
    std::vector<int32_t> buf = input;
    c.Process(buf.data(), 300);
    EXPECT_EQ(buf, input);  // disabled

    EXPECT_EQ(c.SetEnable(true), 1);
    // The disabled call left buf equal to the input, so this is the first run to put anything into
    // the filter states.
    c.Process(buf.data(), 300);
    EXPECT_NE(buf, input);
    EXPECT_NE(c.crossfeed.lowLeft, 0);
    EXPECT_NE(c.passFilter.lowPassLeft->sections[0].z1, 0);
    // A repeated enable returns 0 and keeps the states. Disabling returns 1 and clears both stages
    // at once, unlike the reverb, which keeps its tail until the next enable.
    EXPECT_EQ(c.SetEnable(true), 0);
    EXPECT_NE(c.crossfeed.lowLeft, 0);
    EXPECT_EQ(c.SetEnable(false), 1);
    EXPECT_EQ(c.crossfeed.lowLeft, 0);
    EXPECT_EQ(c.passFilter.lowPassLeft->sections[0].z1, 0);

    // Enabled output is the crossfeed, then the band limits.
    Cure d;
    d.SetEnable(true);
    d.SetPreset(3932860);
    EXPECT_EQ(d.GetPreset(), 3932860u);
    Crossfeed f;
    f.SetPreset(3932860);
    PassFilter p;
    buf = input;
    std::vector<int32_t> ref = input;
    // The separate stages run over the whole block one after the other, and the combined call must
    // give the same words, rounding included.
    d.Process(buf.data(), 300);
    f.ProcessFrames(ref.data(), 300);
    p.ProcessFrames(ref.data(), 300);
    EXPECT_EQ(buf, ref);
}

TEST(Cure, MonoIsBandLimitedButNotCrossfed) {
    Cure c;
    c.SetChannels(1);
    c.SetEnable(true);
    const std::vector<int32_t> input = modtest::Noise16(500, 7);
    std::vector<int32_t> buf = input, ref = input;
    c.Process(buf.data(), 500);
    // The reference is the band limit alone, so equality shows that the crossfeed leaves mono
    // input out, while the difference from the input shows that filtering still took place.
    PassFilter p;
    p.SetChannels(1);
    p.ProcessFrames(ref.data(), 500);
    EXPECT_EQ(buf, ref);
    EXPECT_NE(buf, input);
}

}  // namespace
