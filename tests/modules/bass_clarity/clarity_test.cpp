/*
 * Checks the three clarity modes against models built from the same fixed-point operations, or
 * against gains in decibels. Enabled() sets up a DrelmClarity, noise or a sine goes through
 * Process in place, and the result is compared with the input or a sample-by-sample model. Mode 0
 * sharpens and smooths, mode 1 runs a high shelf, and mode 2 sums three bands through HiFi, two of
 * them delayed. The exact comparisons need the models to keep the order of operations, because q24
 * products round. Other tests read public state to check refused settings, resets and allocation
 * failures.
 */
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/BassGainTestUtil.h"
#include "buffers/FixedPoint.h"
#include "filters/IIR_1st.h"
#include "modules/bass_clarity/DrelmClarity.h"
#include "platform/Alloc.h"

namespace {

// Processing is turned on last, once rate, channels, mode and clarity are in place, so the first
// block already runs with the final settings.
DrelmClarity *Enabled(DrelmClarity &c, int mode, float clarity, unsigned channels = 2, unsigned rate = 44100) {
    c.SetSamplingRate(rate);
    c.SetChannels(channels);
    c.SetProcessMode(mode);
    c.SetClarity(clarity);
    c.SetEnable(true);
    return &c;
}

// Mode 0: x + gain x (x - previous input), then the low-pass 1000 Hz below Nyquist.
// Mono carries the sharpened last sample into the next block, stereo the input.
TEST(NoiseSharpening, SharpensThenSmoothsAcrossBlocks) {
    for (unsigned channels : {1u, 2u}) {
        for (float clarity : {0.0f, 0.7f}) {
            DrelmClarity c;
            Enabled(c, 0, clarity, channels);
            const std::vector<int32_t> in = bgtest::Noise(3 * 100 * channels, 1 << 22, 21);
            const std::vector<int32_t> out = bgtest::InBlocks(in, channels, 100, [&](int32_t *p, size_t n) {
                EXPECT_EQ(c.Process(p, static_cast<int>(n)), static_cast<int>(n));
            });
            IIR_1st smooth[2];
            for (IIR_1st &s : smooth) s.setLPF_BW(21050.0f, 44100.0f);
            const int32_t gain = q24::FromFloat(clarity);
            int32_t prev[2] = {0, 0};
            for (size_t n = 0; n < in.size() / channels; ++n) {
                for (unsigned ch = 0; ch < channels; ++ch) {
                    const int32_t x = in[n * channels + ch];
                    const int32_t sharp = q24::Add(x, q24::Mul(gain, q24::Sub(x, prev[ch])));
                    // The 99 is tied to the block length of 100 used above: frames 99, 199 and 299
                    // end a block, and changing one number without the other breaks the mono
                    // comparison. The update has to follow the line above, which still needs the
                    // previous value.
                    prev[ch] = (channels == 1 && n % 100 == 99) ? sharp : x;
                    ASSERT_EQ(out[n * channels + ch], smooth[ch].Process(sharp)) << channels << " " << clarity << " " << n;
                }
            }
        }
    }
}

// The upper gain is 20 log10(1 + clarity): clarity 1 doubles the highs, +6.02 dB, and -0.5 halves
// them, -6.02 dB. The probes at 200 Hz and 20 kHz lie well below and above the 12288 Hz corner,
// and the pair's second value picks which expected gain applies.
TEST(HighShelf, ZeroDbIsFlatAndPlus6AboveTheCorner) {
    const struct {
        float clarity;
        double lowDb, highDb;
    } cases[] = {{0.0f, 0.0, 0.0}, {1.0f, 0.0, 6.02}, {-0.5f, 0.0, -6.02}};
    for (const auto &k : cases) {
        for (const auto &probe : {std::pair{200.0, 0}, std::pair{20000.0, 1}}) {
            DrelmClarity c;
            Enabled(c, 1, k.clarity, 1);
            const std::vector<int32_t> in = bgtest::Sine(20000, 1, probe.first, 44100.0, 0.1 * q24::kOne);
            std::vector<int32_t> out = in;
            c.Process(out.data(), 20000);
            EXPECT_NEAR(bgtest::GainDb(in, out, 1, 2000), probe.second ? k.highDb : k.lowDb, 0.1)
                << k.clarity << " at " << probe.first;
        }
    }
    DrelmClarity c;
    Enabled(c, 1, 1.0f);
    EXPECT_FLOAT_EQ(c.leftShelf.frequency, 12288.0f);
    EXPECT_NEAR(c.leftShelf.gainDb, 6.0206, 1e-4);
    // Dividing 2^48 by a Q24 number gives its reciprocal in Q24: an a0 of 2^25, meaning 2.0, gives
    // 2^23, meaning 0.5. The dividend needs 64 bits.
    EXPECT_EQ(c.leftShelf.a0Reciprocal, static_cast<int32_t>((int64_t{1} << 48) / c.leftShelf.a0));
}

// In mode 1 a new clarity redesigns the shelves and clears them; in mode 0
// and 2 it takes effect without clearing anything.
TEST(DrelmClarity, ClarityChangesPerMode) {
    DrelmClarity c;
    Enabled(c, 1, 0.5f);
    std::vector<int32_t> buf = bgtest::Noise(2 * 64, 1 << 22);
    c.Process(buf.data(), 64);
    // Without a non-zero history here, the zero check after the change would prove nothing.
    ASSERT_NE(c.leftShelf.y1, 0);
    c.SetClarity(0.6f);
    EXPECT_EQ(c.leftShelf.y1, 0);
    EXPECT_NEAR(c.leftShelf.gainDb, 20.0 * log10(1.6), 1e-4);

    DrelmClarity s;
    Enabled(s, 0, 0.5f);
    s.Process(buf.data(), 64);
    const int32_t prev = s.sharpening.previousLeft;
    s.SetClarity(0.25f);
    EXPECT_EQ(s.sharpening.previousLeft, prev);
    // The sharpening gain is clarity itself, 0.25 x 2^24 = 4194304, whereas HiFi is handed 1 +
    // clarity. That is why clarity 0 still gives a mid gain of one in mode 2.
    EXPECT_EQ(s.sharpening.gain, 4194304);
    EXPECT_FLOAT_EQ(s.hifi.clarity, 1.25f);
}

// Clarity -1 or less (and NaN) has no shelf logarithm: refused, the shelves stay designed.
TEST(DrelmClarity, RefusesClarityAtOrBelowMinusOne) {
    // The logarithm is taken of 1 + clarity, so -1 means the log of zero and lower values a
    // negative argument. NaN needs its own case because a test such as clarity <= -1 is false for
    // it.
    for (float bad : {-1.0f, -1.5f, -100.0f, NAN}) {
        DrelmClarity c;
        Enabled(c, 1, 0.3f);
        c.SetClarity(bad);
        EXPECT_FLOAT_EQ(c.clarity, 0.3f) << bad;
        EXPECT_GT(c.leftShelf.a0, 0);
        std::vector<int32_t> buf = bgtest::Noise(2 * 500, 1 << 22);
        c.Process(buf.data(), 500);
    }
    DrelmClarity c;
    Enabled(c, 1, -0.99f);
    EXPECT_FLOAT_EQ(c.clarity, -0.99f);
    EXPECT_NEAR(c.leftShelf.gainDb, -40.0, 0.01);
}

// Below 24576 Hz the 12288 Hz corner is not below half the rate: the design
// is still computed, but such a shelf would be unstable, so mode 1 passes the
// signal through there.
TEST(HighShelf, CornerAboveHalfTheRatePassesThrough) {
    // 24576 is exactly twice 12288, so the corner sits on half the rate and still counts as too
    // high; at 24577 half the rate is 12288.5 and the shelf runs.
    const struct {
        unsigned rate;
        bool passes;
    } cases[] = {{22050, true}, {24000, true}, {24576, true}, {24577, false}, {32000, false}};
    for (const auto &k : cases) {
        DrelmClarity c;
        Enabled(c, 1, 0.5f, 1, k.rate);
        EXPECT_EQ(c.leftShelf.aboveNyquist, k.passes) << k.rate;
        EXPECT_GT(c.leftShelf.a0, 0);
        EXPECT_NE(c.leftShelf.b1, 0) << "designed from the same formulas";
        const std::vector<int32_t> in = bgtest::Noise(50000, 1 << 22, 2);
        std::vector<int32_t> out = in;
        c.Process(out.data(), 50000);
        if (k.passes) {
            EXPECT_EQ(out, in) << k.rate;
        }
        int32_t peak = 0;
        for (int32_t v : out) peak = std::max(peak, q24::Abs(v));
        // An unstable filter would have 50000 samples in which to grow; the limit of 2^23 is 0.5
        // in Q24.
        EXPECT_LT(peak, 2 * (1 << 22)) << k.rate;
    }
}

TEST(DrelmClarity, ModeAndReadiness) {
    DrelmClarity c;
    Enabled(c, 2, 0.0f);
    c.SetProcessMode(3);
    c.SetProcessMode(-1);
    EXPECT_EQ(c.processMode, 2);
    // 900 samples are 300 frames of three channels, and more than the later stereo call needs. The
    // full frame count comes back even when nothing is processed.
    const std::vector<int32_t> in = bgtest::Noise(3 * 300, 1 << 22);
    std::vector<int32_t> out = in;
    c.SetChannels(3);
    EXPECT_FALSE(c.ready);
    EXPECT_EQ(c.Process(out.data(), 300), 300);
    EXPECT_EQ(out, in);
    c.SetChannels(2);
    c.SetEnable(false);
    EXPECT_EQ(c.Process(out.data(), 300), 300);
    EXPECT_EQ(out, in);
}

// The expected delays are rate / 400 and rate / 200 rounded down: 44100 gives 110.25 and 220.5, so
// 110 and 220. The queues already hold these amounts before any audio runs.
TEST(HiFi, BandDelaysPerRate) {
    const struct {
        int rate;
        uint32_t mid, low;
    } cases[] = {{44100, 110, 220}, {48000, 120, 240}, {22050, 55, 110}, {96000, 240, 480}};
    for (const auto &c : cases) {
        EXPECT_EQ(HiFi::MidDelayFrames(c.rate), c.mid) << c.rate;
        EXPECT_EQ(HiFi::LowDelayFrames(c.rate), c.low) << c.rate;
        HiFi h;
        h.SetSamplingRate(c.rate);
        EXPECT_EQ(h.highDelay->GetBufferOffset(), 0u);
        EXPECT_EQ(h.midDelay->GetBufferOffset(), c.mid);
        EXPECT_EQ(h.lowDelay->GetBufferOffset(), c.low);
    }
}

// Clarity 0 in mode 2: low band 5 ms late + mid band 2.5 ms late + high band x sqrt(2).
TEST(HiFi, RecombinesDelayedBands) {
    for (unsigned rate : {44100u, 48000u}) {
        for (unsigned channels : {1u, 2u}) {
            DrelmClarity c;
            Enabled(c, 2, 0.0f, channels, rate);
            const std::vector<int32_t> in = bgtest::Noise(7 * 256 * channels, 1 << 22, 33);
            const std::vector<int32_t> out = bgtest::InBlocks(in, channels, 256, [&](int32_t *p, size_t n) {
                EXPECT_EQ(c.Process(p, static_cast<int>(n)), static_cast<int>(n));
            });
            const size_t midDelay = HiFi::MidDelayFrames(static_cast<int>(rate));
            const size_t lowDelay = HiFi::LowDelayFrames(static_cast<int>(rate));
            const int32_t highGain = q24::FromDouble(sqrt(2.0)), midGain = q24::kOne;
            for (unsigned ch = 0; ch < channels; ++ch) {
                IIR_NOrder_BW_LH lp(1), hp(3);
                IIR_NOrder_BW_BP bp(3);
                lp.setLPF(120.0f, static_cast<float>(rate));
                hp.setHPF(1200.0f, static_cast<float>(rate));
                bp.setBPF(120.0f, 1200.0f, static_cast<float>(rate));
                std::vector<int32_t> low, mid, high;
                const size_t frames = in.size() / channels;
                for (size_t n = 0; n < frames; ++n) {
                    const int32_t x = in[n * channels + ch];
                    low.push_back(lp.Process(x));
                    high.push_back(hp.Process(x));
                    mid.push_back(bp.Process(x));
                }
                for (size_t n = 0; n < frames; ++n) {
                    // Until a delay has filled, its band adds silence: at 44100 Hz, frame 219 has
                    // no low band yet and frame 220 gets low[0].
                    const int32_t l = n >= lowDelay ? low[n - lowDelay] : 0;
                    const int32_t m = n >= midDelay ? mid[n - midDelay] : 0;
                    const int32_t want = q24::Add(q24::Mul(highGain, high[n]), q24::Mul(midGain, m), l);
                    ASSERT_EQ(out[n * channels + ch], want) << rate << " ch " << ch << " frame " << n;
                }
            }
        }
    }
}

// A failed allocation of a FIFO or of the work arrays never crashes; audio
// then passes untouched or is delivered once memory is back.
TEST(HiFi, AllocationFailures) {
    const std::vector<int32_t> in = bgtest::Noise(2 * 512, 1 << 22);
    for (unsigned long n = 1; n <= 12; ++n) {
        // The failure is armed only while HiFi is constructed and switched off before Process,
        // which then has to cope with whatever could not be made. Raising n moves the failure to a
        // later allocation.
        dqx::alloc::FailAfter(n);
        HiFi h;
        dqx::alloc::FailAfter(0);
        std::vector<int32_t> out = in;
        const int got = h.Process(out.data(), 512);
        EXPECT_TRUE(got == 512 || got == 0) << n;
        if (got == 0) {
            EXPECT_EQ(out, in);
        }
    }
    // The work arrays are made with the queues; a block longer than they hold
    // makes them grow, and where that fails nothing is delivered yet.
    HiFi h;
    EXPECT_EQ(h.workCapacity, static_cast<int32_t>(2 * HiFi::kFifoFrames));
    const unsigned long before = dqx::alloc::Count();
    std::vector<int32_t> out = in;
    EXPECT_EQ(h.Process(out.data(), 512), 512);
    EXPECT_EQ(dqx::alloc::Count(), before) << "a block within the reserve allocates";
    const uint32_t longer = HiFi::kFifoFrames + 512;
    const std::vector<int32_t> longIn = bgtest::Noise(2 * longer, 1 << 22);
    out = longIn;
    dqx::alloc::FailAfter(3, true);  // the input queue grows, then the work arrays cannot
    EXPECT_EQ(h.Process(out.data(), static_cast<int>(longer)), 0);
    dqx::alloc::FailAfter(0);
    EXPECT_EQ(out, longIn);
    // The earlier 512 frames have left the queue, so only the long block is counted. A return of 0
    // does not mean the input was dropped here: the frames are already queued although the
    // caller's buffer is unchanged.
    EXPECT_EQ(h.inputFifo->GetBufferOffset(), longer) << "the input stays queued";
}

}  // namespace
