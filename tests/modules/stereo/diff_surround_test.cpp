/*
 * Runs 16-bit noise through DiffSurround and checks that the left channel passes while the right
 * one comes out late by the set delay. Most tests go through EnabledDiff, which sets rate, delay
 * and enable, and then look straight into the two FIFOs as well as at the output. The state they
 * rely on is that between blocks the left FIFO is empty and the right one holds exactly the
 * delay's samples. Later tests cover what resets that state, the bounds of the delay, and failed
 * allocations, which are armed just before the call under test and disarmed after it.
 */
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/ModuleTestUtil.h"
#include "modules/stereo/DiffSurround.h"
#include "modules/stereo/Tuning.h"
#include "platform/Alloc.h"

namespace {

// Setting the rate first means the delay is worked out for the tested rate, and enabling comes
// last, so the FIFOs start from the final settings.
struct EnabledDiff : DiffSurround {
    explicit EnabledDiff(float ms, unsigned rate = 44100) {
        SetSamplingRate(rate);
        SetDelayTime(ms);
        SetEnable(true);
    }
};

TEST(DiffSurround, DelayInSamplesPerRate) {
    struct Case {
        float ms;
        unsigned rate;
        uint32_t samples;
    };
    // The count is ms * rate / 1000 with the fraction dropped: 3.33 ms at 96000 Hz is 319.68 and
    // gives 319, and 0.01 ms at 44100 Hz is 0.441 and gives no delay.
    const Case cases[] = {
        {10.0f, 44100, 441}, {0.5f, 44100, 22}, {10.0f, 22050, 220}, {10.0f, 48000, 480},
        {3.33f, 96000, 319}, {0.0f, 48000, 0},  {0.01f, 44100, 0},
    };
    for (const Case &c : cases) {
        EnabledDiff d(c.ms, c.rate);
        EXPECT_EQ(d.DelaySamples(), c.samples) << c.ms << " ms at " << c.rate;
        // The delay exists as samples already waiting in the right FIFO before the first block,
        // while the left FIFO starts empty.
        EXPECT_EQ(d.rightFifo->sampleCount, c.samples);
        EXPECT_EQ(d.leftFifo->sampleCount, 0u);
    }
}

// Runs `input` through in blocks and checks: left unchanged, right late by
// exactly `delay` frames with zeros first, and the FIFO invariant after each block.
void ExpectDelayedRight(DiffSurround &d, const std::vector<int32_t> &input, const std::vector<unsigned> &blocks,
                        uint32_t delay) {
    std::vector<int32_t> buf = input;
    size_t done = 0;
    for (unsigned block : blocks) {
        // Samples are interleaved, so a position in frames is doubled to index the buffer.
        d.Process(buf.data() + 2 * done, block);
        done += block;
        ASSERT_EQ(d.leftFifo->sampleCount, 0u);
        ASSERT_EQ(d.rightFifo->sampleCount, delay);
    }
    for (size_t n = 0; n < done; ++n) {
        ASSERT_EQ(buf[2 * n], input[2 * n]) << n;
        // With a delay of 44, the right sample of frame 50 must be that of input frame 6,
        // input[13]; frames 0 to 43 are zero.
        ASSERT_EQ(buf[2 * n + 1], n < delay ? 0 : input[2 * (n - delay) + 1]) << n;
    }
}

TEST(DiffSurround, RightChannelRunsLateByTheDelay) {
    const std::vector<int32_t> input = modtest::Noise16(2 * 3000, 13);
    EnabledDiff d(10.0f);
    // blocks shorter and longer than the delay
    ExpectDelayedRight(d, input, {1, 100, 440, 441, 442, 1000, 576}, 441);
}

TEST(DiffSurround, ZeroDelayPassesBothChannels) {
    const std::vector<int32_t> input = modtest::Noise16(2 * 500, 14);
    EnabledDiff d(0.0f);
    std::vector<int32_t> buf = input;
    d.Process(buf.data(), 500);
    EXPECT_EQ(buf, input);
}

TEST(DiffSurround, UntouchedWhenDisabledOrNotStereo) {
    const std::vector<int32_t> input = modtest::Noise16(1000, 15);
    DiffSurround off;
    off.SetDelayTime(5.0f);
    std::vector<int32_t> buf = input;
    off.Process(buf.data(), 500);
    EXPECT_EQ(buf, input);
    for (unsigned channels : {1u, 3u}) {
        EnabledDiff d(5.0f);
        d.SetChannels(channels);
        buf = input;
        // The 1000 values make 1000 mono frames or 333 frames of three channels (999 values), so
        // neither call runs past the buffer.
        d.Process(buf.data(), channels == 1 ? 1000 : 333);
        EXPECT_EQ(buf, input) << channels;
    }
}

TEST(DiffSurround, ResetsExactlyOnChanges) {
    const std::vector<int32_t> input = modtest::Noise16(2 * 100, 16);
    std::vector<int32_t> block = input;
    EnabledDiff d(2.0f);  // 88 samples, less than a block
    d.Process(block.data(), 100);
    // 88 zeros plus 100 pushed samples less 100 popped leave input frames 12 to 99 queued, so the
    // front is frame 12's right sample. A reset puts zeros back, which is how wasReset tells the
    // two apart.
    const int32_t held = d.rightFifo->sampleData[0];
    ASSERT_NE(held, 0);  // an input sample waits at the front
    auto wasReset = [&] { return d.rightFifo->sampleData[0] == 0; };

    // Repeating the current values must not reset, or a caller that resends its settings would cut
    // the delayed sound.
    d.SetDelayTime(2.0f);
    d.SetSamplingRate(44100);
    d.SetChannels(2);
    EXPECT_EQ(d.SetEnable(true), 0);
    EXPECT_FALSE(wasReset());
    EXPECT_EQ(d.SetEnable(false), 1);
    EXPECT_FALSE(wasReset());  // disabling keeps the state
    // SetEnable returns 1 when the state changes and 0 when it doesn't; the reset comes with the
    // step from off to on.
    EXPECT_EQ(d.SetEnable(true), 1);
    EXPECT_TRUE(wasReset());

    struct Change {
        const char *what;
        void (*apply)(DiffSurround &);
        uint32_t delay;
    };
    // Each change clears the queue and refills it for the new settings: 3 ms at 44100 Hz is 132
    // samples, 2 ms at 48000 Hz is 96, and a channel change keeps the 88.
    const Change changes[] = {
        {"delay", [](DiffSurround &s) { s.SetDelayTime(3.0f); }, 132},
        {"rate", [](DiffSurround &s) { s.SetSamplingRate(48000); }, 96},
        {"channels", [](DiffSurround &s) { s.SetChannels(1); }, 88},
    };
    for (const Change &c : changes) {
        EnabledDiff e(2.0f);
        block = input;
        e.Process(block.data(), 100);
        ASSERT_NE(e.rightFifo->sampleData[0], 0);
        c.apply(e);
        EXPECT_EQ(e.rightFifo->sampleData[0], 0) << c.what;
        EXPECT_EQ(e.rightFifo->sampleCount, c.delay) << c.what;
    }
}

TEST(DiffSurround, DelaySettingIsBounded) {
    struct Case {
        float set;
        float stored;
    };
    const Case cases[] = {
        {-5.0f, 0.0f},
        {-0.01f, 0.0f},
        {std::nanf(""), 0.0f},
        {-INFINITY, 0.0f},
        {1000.0f, 1000.0f},
        {5000.0f, 1000.0f},
        {21474836.0f, 1000.0f},
        {INFINITY, 1000.0f},
    };
    for (const Case &c : cases) {
        DiffSurround d;
        // Starting from 7 ms shows that a bad value is replaced by a bound, not ignored with the
        // old setting left in place.
        d.SetDelayTime(7.0f);
        d.SetDelayTime(c.set);
        EXPECT_EQ(d.delayTime, c.stored) << c.set;
        EXPECT_LE(d.rightFifo->sampleCount, 44100u) << c.set;
    }
    // A clamped value equal to the stored one is no change: no reset.
    EnabledDiff d(0.0f);
    std::vector<int32_t> block = modtest::Noise16(2 * 8, 3);
    d.SetDelayTime(-3.0f);
    EXPECT_EQ(d.rightFifo->sampleCount, 0u);
    d.Process(block.data(), 8);
    EXPECT_EQ(d.rightFifo->sampleCount, 0u);
}

TEST(DiffSurround, FailedPushResetsAndLeavesTheBlock) {
    // A block longer than the queues have ever held makes both grow: the left
    // growth fails (1) or the right one (2).
    const unsigned frames = tuning::diff_surround::kFifoSamples + 100;
    const std::vector<int32_t> input = modtest::Noise16(2 * frames, 17);
    for (unsigned failing : {1u, 2u}) {
        EnabledDiff d(1.0f);  // 44 samples
        std::vector<int32_t> warm = input;
        // The warm-up leaves a non-zero sample at the front, so a zero there after the failure
        // proves a reset.
        d.Process(warm.data(), 100);
        ASSERT_NE(d.rightFifo->sampleData[0], 0);
        std::vector<int32_t> buf = input;
        // The test's own buffers are built before the failure is armed, so the count applies to
        // allocations made inside Process.
        dqx::alloc::FailAfter(failing);
        d.Process(buf.data(), frames);
        dqx::alloc::FailAfter(0);
        EXPECT_EQ(buf, input) << failing;
        EXPECT_EQ(d.leftFifo->sampleCount, 0u) << failing;
        EXPECT_EQ(d.rightFifo->sampleCount, 44u) << failing;
        EXPECT_EQ(d.rightFifo->sampleData[0], 0) << failing;  // started afresh
        // The first 60 frames outrun the 44-sample delay, so this checks both the fresh zeros and
        // the first delayed input after recovery.
        ExpectDelayedRight(d, input, {60, 40}, 44);
    }
}

TEST(DiffSurround, SteadyBlocksAllocateNothing) {
    EnabledDiff d(10.0f);
    std::vector<int32_t> buf = modtest::Noise16(2 * 1024, 19);
    // The first block lets the queues grow to what 1024 frames need; the count is taken after it,
    // so only steady running is measured.
    d.Process(buf.data(), 1024);
    const unsigned long before = dqx::alloc::Count();
    for (int i = 0; i < 8; ++i) d.Process(buf.data(), 1024);
    EXPECT_EQ(dqx::alloc::Count(), before);
}

TEST(DiffSurround, MissingFifosMakeAnInertModule) {
    for (unsigned failing : {1u, 2u}) {
        // The failure is armed around the constructor alone, hitting its first or second
        // allocation; the setters and Process must then cope with an incomplete pair of FIFOs.
        dqx::alloc::FailAfter(failing);
        DiffSurround d;
        dqx::alloc::FailAfter(0);
        d.SetDelayTime(3.0f);
        d.SetEnable(true);
        const std::vector<int32_t> input = modtest::Noise16(64, 18);
        std::vector<int32_t> buf = input;
        d.Process(buf.data(), 32);
        EXPECT_EQ(buf, input) << failing;
    }
}

}  // namespace
