// The three-band clarity stage's block runs of its cascades against the
// per-sample cascades and band delays written out here.
#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "buffers/FixedPoint.h"
#include "filters/IIR_1st.h"
#include "modules/bass_clarity/HiFi.h"
#include "support/SimdLevels.h"

namespace {

// Reference for one audio channel. It takes one sample per call, so filter state and delay lines
// run on across block boundaries, and stereo needs two of these. Both lines start with as many
// zeros as the delay and keep that length between steps.
struct Channel {
    IIR_NOrder_BW_LH low{1}, high{3};
    IIR_NOrder_BW_BP band{3};
    std::deque<int32_t> midLine, lowLine;

    Channel(float rate, uint32_t midDelay, uint32_t lowDelay) : midLine(midDelay, 0), lowLine(lowDelay, 0) {
        low.setLPF(120.0f, rate);
        high.setHPF(1200.0f, rate);
        band.setBPF(120.0f, 1200.0f, rate);
    }
    int32_t Step(int32_t x, int32_t highGain, int32_t midGain) {
        const int32_t h = high.Process(x);
        // Pushing before taking the front makes the delay equal to the starting length: with 110
        // zeros, the 111th call returns the first sample, and a delay of 0 would return the
        // current one.
        midLine.push_back(band.Process(x));
        lowLine.push_back(low.Process(x));
        const int32_t m = midLine.front(), l = lowLine.front();
        midLine.pop_front();
        lowLine.pop_front();
        return q24::Add(q24::Mul(highGain, h), q24::Mul(midGain, m), l);
    }
};

// The stage and the references persist through the whole list of lengths, so a block that leaves
// wrong state behind also shows up in later blocks. A failed ASSERT ends only this helper, not the
// loops that call it.
void CheckAgainstPerSample(int rate, float clarity, int shift, uint32_t seed, int channels) {
    HiFi hifi;
    hifi.SetChannels(channels);
    hifi.SetSamplingRate(rate);
    hifi.SetClarity(clarity);
    const float r = static_cast<float>(rate);
    Channel left(r, HiFi::MidDelayFrames(rate), HiFi::LowDelayFrames(rate));
    Channel right(r, HiFi::MidDelayFrames(rate), HiFi::LowDelayFrames(rate));
    const int32_t highGain = q24::FromDouble(static_cast<double>(clarity) * sqrt(2.0));
    const int32_t midGain = q24::FromDouble(static_cast<double>(clarity));
    uint32_t state = seed;
    // Lengths of 1 to 7 and odd ones such as 333 leave remainders for loops that take several
    // frames at once.
    const int lengths[] = {1, 2, 3, 4, 5, 6, 1024, 333, 1500, 7, 4000, 9};  // 4000: past the queues' room
    for (int frames : lengths) {
        std::vector<int32_t> got(static_cast<size_t>(channels) * static_cast<size_t>(frames)), want;
        for (auto &v : got) {
            state = state * 1664525u + 1013904223u;
            v = static_cast<int32_t>(state) >> shift;
        }
        // Process works in place, so the input is copied first and then turned into the expected
        // output frame by frame.
        want = got;
        ASSERT_EQ(hifi.Process(got.data(), frames), frames);
        for (int n = 0; n < frames; ++n) {
            int32_t *frame = want.data() + static_cast<size_t>(channels) * static_cast<size_t>(n);
            frame[0] = left.Step(frame[0], highGain, midGain);
            if (channels == 2) frame[1] = right.Step(frame[1], highGain, midGain);
        }
        ASSERT_EQ(got, want) << "block of " << frames;
    }
}

TEST(OptimisedClarityBands, BlockRunsMatchThePerSampleCascades) {
    struct Case {
        int rate;
        float clarity;
        int shift;  // 0: full-scale inputs, whose band sums wrap
        int channels;
    };
    // A negative clarity gives negative gains to the recombination.
    const Case cases[] = {{44100, 0.8f, 7, 2},  {48000, 0.9999f, 0, 2}, {96000, 0.5f, 3, 2},
                          {44100, 0.9999f, 0, 1}, {44100, -0.7f, 2, 2},   {22050, -0.3f, 0, 1}};
    dqx::test::ForEachLevel([&](dqx::cpu::Level) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
            CheckAgainstPerSample(c.rate, c.clarity, c.shift, static_cast<uint32_t>(c.rate + c.shift), c.channels);
        }
    });
}

}  // namespace
