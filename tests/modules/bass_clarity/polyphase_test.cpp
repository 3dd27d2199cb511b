#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/BassGainTestUtil.h"
#include "buffers/FixedPoint.h"
#include "modules/bass_clarity/FIR.h"
#include "modules/bass_clarity/Polyphase.h"
#include "platform/Alloc.h"

namespace {

const int32_t *const kTable = Polyphase::kBassCutTable;

std::vector<int32_t> Convolve(const std::vector<int32_t> &x, unsigned channels, unsigned channel) {
    return bgtest::BassCut(x, channels, channel, kTable);
}

TEST(Polyphase, TableEnds) {
    EXPECT_EQ(kTable[0], -39241);
    EXPECT_EQ(kTable[31], 10457591);
    EXPECT_EQ(kTable[62], -43251);
    EXPECT_EQ(*std::max_element(kTable, kTable + 63), 10457591);  // tap 31, about 0.623
}

// An impulse in the left channel comes back as the 63 taps in order at once;
// the right channel stays silent.
TEST(Polyphase, ImpulseResponseInTheFirstBlock) {
    Polyphase p(2);
    ASSERT_TRUE(p.ready);
    EXPECT_EQ(p.GetLatency(), 63);
    std::vector<int32_t> buf(2 * 1008, 0);
    buf[0] = q24::kOne;
    ASSERT_EQ(p.Process(buf.data(), 1008), 1008);
    for (int k = 0; k < 63; ++k) EXPECT_EQ(buf[2 * k], kTable[k]) << k;
    for (int k = 63; k < 1008; ++k) EXPECT_EQ(buf[2 * k], 0) << k;
    for (int k = 0; k < 1008; ++k) EXPECT_EQ(buf[2 * k + 1], 0) << k;
}

// Output comes only in whole 1008-frame blocks: which calls return it depends
// on the call size, and the returned frames always continue the filtered
// stream. With calls of 100 the lag of 1000 frames after the first output is
// below one block, so one later call (the 131st) starves once more.
TEST(Polyphase, BlockTimingByCallSize) {
    struct Case {
        unsigned channels;
        int callFrames;
        int calls;
        std::vector<int> starved;  // 0-based calls that return 0; all others return output
    };
    const Case cases[] = {
        {1, 1008, 6, {}},
        {2, 2016, 4, {}},
        {1, 100, 200, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 130}},
        {2, 256, 40, {0, 1, 2, 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.callFrames);
        const std::vector<int32_t> input =
            bgtest::Noise(static_cast<size_t>(c.calls) * c.callFrames * c.channels, 1 << 22);
        Polyphase p(2);
        p.SetChannels(static_cast<int>(c.channels));
        std::vector<int32_t> delivered;
        for (int k = 0; k < c.calls; ++k) {
            std::vector<int32_t> buf(input.begin() + static_cast<ptrdiff_t>(k) * c.callFrames * c.channels,
                                     input.begin() + static_cast<ptrdiff_t>(k + 1) * c.callFrames * c.channels);
            const std::vector<int32_t> before = buf;
            const int got = p.Process(buf.data(), c.callFrames);
            const bool starved = std::find(c.starved.begin(), c.starved.end(), k) != c.starved.end();
            EXPECT_EQ(got, starved ? 0 : c.callFrames) << "call " << k;
            if (got == 0)
                EXPECT_EQ(buf, before) << "a starved call leaves the buffer as it came";
            else
                delivered.insert(delivered.end(), buf.begin(), buf.end());
        }
        ASSERT_FALSE(delivered.empty());
        for (unsigned ch = 0; ch < c.channels; ++ch) {
            const std::vector<int32_t> want = Convolve(input, c.channels, ch);
            for (size_t n = 0; n < delivered.size() / c.channels; ++n)
                ASSERT_EQ(delivered[n * c.channels + ch], want[n]) << "channel " << ch << " frame " << n;
        }
    }
}

TEST(Polyphase, ResetRestartsTheBufferingDelay) {
    Polyphase p(2);
    std::vector<int32_t> buf(2 * 256, 12345);
    for (int k = 0; k < 5; ++k) p.Process(buf.data(), 256);
    p.Reset();
    EXPECT_EQ(p.inputFifo->GetBufferOffset(), 0u);
    EXPECT_EQ(p.outputFifo->GetBufferOffset(), 0u);
    std::vector<int32_t> impulse(2 * 1008, 0);
    impulse[1] = q24::kOne;  // right channel
    ASSERT_EQ(p.Process(impulse.data(), 1008), 1008);
    for (int k = 0; k < 63; ++k) EXPECT_EQ(impulse[2 * k + 1], kTable[k]) << k;  // no history left
}

TEST(Polyphase, PassesThroughWhenItCannotFilter) {
    const std::vector<int32_t> signal = bgtest::Noise(3 * 1008, 1 << 20);
    {
        Polyphase inert(1);  // a table no module uses
        EXPECT_FALSE(inert.ready);
        std::vector<int32_t> buf = signal;
        EXPECT_EQ(inert.Process(buf.data(), 1008), 1008);
        EXPECT_EQ(buf, signal);
    }
    {
        Polyphase p(2);
        p.SetChannels(3);
        std::vector<int32_t> buf = signal;
        EXPECT_EQ(p.Process(buf.data(), 1008), 1008);
        EXPECT_EQ(buf, signal);
    }
}

// Every allocation of construction and of a reset may fail: the object then
// passes audio through and never touches freed or missing memory.
TEST(Polyphase, AllocationFailures) {
    const std::vector<int32_t> signal = bgtest::Noise(2 * 2016, 1 << 20);
    for (unsigned long n = 1; n <= 12; ++n) {
        SCOPED_TRACE(n);
        dqx::alloc::FailAfter(n);
        Polyphase p(2);
        dqx::alloc::FailAfter(0);
        std::vector<int32_t> buf = signal;
        const int got = p.Process(buf.data(), 2016);
        EXPECT_EQ(got, 2016);
        if (!p.ready) {
            EXPECT_EQ(buf, signal);
        }
    }
    // A reset that keeps the layout empties the queues in place; one that
    // changes it makes them again, and a failure there leaves a pass-through.
    {
        Polyphase p(2);
        const unsigned long before = dqx::alloc::Count();
        p.Reset();
        EXPECT_EQ(dqx::alloc::Count(), before) << "a reset of the same layout allocates";
    }
    const std::vector<int32_t> mono(signal.begin(), signal.begin() + 2016);
    for (unsigned long n = 1; n <= 4; ++n) {
        Polyphase p(2);
        dqx::alloc::FailAfter(n);
        p.SetChannels(1);
        dqx::alloc::FailAfter(0);
        std::vector<int32_t> buf = mono;
        EXPECT_EQ(p.Process(buf.data(), 2016), 2016);
        EXPECT_EQ(buf, mono) << "after failed reset allocation " << n;
    }
}

TEST(FIR, ShortCountIsPaddedWithZerosThatEnterTheHistory) {
    FIR f;
    ASSERT_EQ(f.LoadCoefficients(kTable, 63, 1008), 1);
    std::vector<int32_t> s(2 * 1008, 777);  // stride 2: odd positions must stay untouched
    s[0] = q24::kOne;
    for (int i = 1; i < 10; ++i) s[2 * i] = 0;
    f.FilterSamplesInterleaved(s.data(), 10, 2);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(s[2 * k], kTable[k]);
    for (int k = 10; k < 1008; ++k) EXPECT_EQ(s[2 * k], 777) << "only count samples are written";
    for (int k = 0; k < 1008; ++k) EXPECT_EQ(s[2 * k + 1], 777);
    // The impulse's tail went out with the padding: the next block starts from zeros.
    std::vector<int32_t> zeros(1008, 0);
    f.FilterSamplesInterleaved(zeros.data(), 1008, 1);
    for (int32_t v : zeros) ASSERT_EQ(v, 0);
}

// Blocks shorter than the filter carry the history just as long blocks do.
TEST(FIR, BlocksShorterThanTheFilterContinueTheStream) {
    const std::vector<int32_t> x = bgtest::Noise(630, 1 << 23, 7);
    const std::vector<int32_t> want = Convolve(x, 1, 0);
    for (int block : {1, 10, 62, 63, 100}) {
        FIR f;
        ASSERT_EQ(f.LoadCoefficients(kTable, 63, block), 1);
        std::vector<int32_t> y = x;
        for (size_t at = 0; at < y.size(); at += block)
            f.FilterSamplesInterleaved(y.data() + at, static_cast<int>(std::min<size_t>(block, y.size() - at)), 1);
        EXPECT_EQ(y, want) << block;
    }
}

TEST(FIR, LoadFailures) {
    FIR f;
    ASSERT_EQ(f.LoadCoefficients(kTable, 63, 16), 1);
    // Bad arguments change nothing.
    EXPECT_EQ(f.LoadCoefficients(kTable, 0, 16), 0);
    EXPECT_EQ(f.LoadCoefficients(kTable, 63, 0), 0);
    EXPECT_EQ(f.LoadCoefficients(nullptr, 63, 16), 0);
    EXPECT_TRUE(f.ready);
    EXPECT_EQ(f.taps, 63);
    // A failed allocation leaves it not ready, and filtering then does nothing.
    for (unsigned long n = 1; n <= 5; ++n) {
        dqx::alloc::FailAfter(n);
        EXPECT_EQ(f.LoadCoefficients(kTable, 63, 16), 0);
        dqx::alloc::FailAfter(0);
        EXPECT_FALSE(f.ready);
        std::vector<int32_t> s(16, 99);
        f.FilterSamplesInterleaved(s.data(), 16, 1);
        EXPECT_EQ(s, std::vector<int32_t>(16, 99));
        f.Reset();
    }
    // Counts beyond the block are cut to the block.
    ASSERT_EQ(f.LoadCoefficients(kTable, 63, 16), 1);
    std::vector<int32_t> s(32, 5);
    f.FilterSamplesInterleaved(s.data(), 32, 1);
    for (int i = 16; i < 32; ++i) EXPECT_EQ(s[i], 5);
}

}  // namespace
