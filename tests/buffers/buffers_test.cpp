/*
 * Pins the Q24 and float sample arithmetic, and the sample queues that use it, to worked numbers.
 * The first tests fix the scalar rules for rounding, wrapping and saturation; the block converters
 * are then held to those same rules, and the queue tests read the storage directly to see what a
 * push, a pop or a scaling left there. Tests of failed growth arm the allocator with FailAfter
 * just before the push and disarm it right after, because that switch is not tied to one queue.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "buffers/AdaptiveBuffer_FPI32.h"
#include "buffers/ExactQ24.h"
#include "buffers/FixedPoint.h"
#include "buffers/SampleConvert.h"
#include "buffers/WaveBuffer.h"
#include "platform/Alloc.h"
#include "support/TestRandom.h"

namespace {

// The expected values follow from adding 256, shifting right by 9 and limiting to 16 bits: 256
// gives 512 >> 9 = 1, while -257 gives -1 >> 9 = -1. The largest inputs matter because adding 256
// to 0x7FFFFFFF in 32 bits would wrap to a negative number before any limit applied.
TEST(FixedPoint, ExitRuleWorkedValues) {
    struct Case { int32_t in; int16_t out; } cases[] = {
        {0xFFFE00, 32767}, {0x1000000, 32767}, {0x7FFFFFFF, 32767}, {-0x1000000, -32768}, {INT32_MIN, -32768},
        {255, 0}, {256, 1}, {-256, 0}, {-257, -1}, {0x2000000, 32767}, {-0x3000000, -32768},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(q24::To16(c.in), c.out) << c.in;
        int16_t vec = 0;
        convert::Q24ToShort(&c.in, &vec, 1);
        EXPECT_EQ(vec, c.out) << c.in;
    }
}

TEST(FixedPoint, ProductWorkedValues) {
    // Q24 has 0x1000000 as one, so this is 1.0 times 0.5. The product is rounded by adding 2^23
    // before the shift by 24, which is why 1.5 gives 2 below but -0.5 gives 0.
    EXPECT_EQ(q24::Mul(0x1000000, 0x800000), 0x800000);
    EXPECT_EQ(q24::Mul(1, 0x800000), 1);   // halves round up
    EXPECT_EQ(q24::Mul(-1, 0x800000), 0);
    EXPECT_EQ(q24::Mul(3, 0x800000), 2);
    EXPECT_EQ(q24::Add(INT32_MAX, 1), INT32_MIN);  // sums wrap
    EXPECT_EQ(q24::FromDouble(0.5), 8388608);
    EXPECT_EQ(q24::FromDouble(-1.0), -16777215);  // +0.5 then toward zero
    EXPECT_EQ(q24::FromDouble(1e12), INT32_MAX);  // out of range saturates
}

// The fused multiply-add form of the product over the edges of its ranges:
// exact halves of both signs, the range limits, and random pairs.
TEST(FixedPoint, ExactProductThroughOneFusedMultiplyAdd) {
    using namespace q24::exact;
    // Both limits are exclusive at the top, so these are the largest sample and the largest
    // coefficient that the fused form accepts.
    const int32_t top = kSampleLimit - 1, ctop = kCoefficientLimit - 1;
    const int32_t pairs[][2] = {
        {1 << 23, 1},       {-(1 << 23), 1}, {1, 1 << 23},   {-1, 1 << 23},   {3, 1 << 23},    {-3, 1 << 23},
        {-kSampleLimit, 1}, {top, ctop},     {top, -ctop},   {-kSampleLimit, ctop}, {-kSampleLimit, -ctop},
        {0, ctop},          {top, 0},        {1, -1},        {-1, -1},        {12345, 10457591}, {-(1 << 25), 3 << 22},
    };
    // One fma adds the magic constant to the product with a single rounding, and the result is
    // checked in two ways: as a double less Offset(c), and as raw bits less OffsetBits(c). The
    // second works because neighbouring doubles near the sum have neighbouring bit patterns, so
    // the difference is already the integer. A failed range assertion leaves only this lambda, and
    // the remaining pairs still run.
    auto check = [](int32_t x, int32_t c) {
        ASSERT_TRUE(SampleFits(x) && CoefficientFits(c));
        const double s = std::fma(Operand(x), Coefficient(c), kMagic);
        EXPECT_EQ(s - Offset(c), static_cast<double>(q24::Mul(x, c))) << x << " * " << c;
        int64_t bits;
        std::memcpy(&bits, &s, sizeof bits);
        EXPECT_EQ(bits - OffsetBits(c), q24::Mul(x, c)) << x << " * " << c;
    };
    for (const auto &p : pairs) check(p[0], p[1]);
    dqx::test::Lcg rng{7};
    for (int i = 0; i < 200000; ++i) {
        const int32_t x = rng.Next(6), c = rng.Next(6 + (i & 15));
        // Every eighth pair an exact half: x c = 2^23 (mod 2^24) for odd c.
        int32_t y = x;
        if ((i & 7) == 0 && (c & 1)) {
            // Only odd numbers have an inverse modulo 2^32. Starting from c itself is right to 3
            // bits, as c * c = 1 (mod 8), and each step doubles that: 6, 12, 24, then past 32.
            uint32_t inverse = static_cast<uint32_t>(c);  // c^-1 mod 2^32 by Newton steps
            for (int k = 0; k < 5; ++k) inverse *= 2u - static_cast<uint32_t>(c) * inverse;
            // Replaces the low 24 bits of x so that the product lands on a half, keeps the bits
            // above them, then sign-extends from 26 bits to stay within the sample range. With c =
            // 3 and nothing above the low bits, y = 0x800000 and y * c = 0x1800000, exactly 1.5 in
            // units of 2^24.
            y = static_cast<int32_t>((((0x800000u * inverse) & 0xFFFFFFu) | (static_cast<uint32_t>(x) & ~0xFFFFFFu)) << 6) >> 6;
        }
        check(y, c);
    }
    // The sample range is half open, so -kSampleLimit itself fits, while the coefficient range
    // leaves out both of its ends.
    EXPECT_FALSE(SampleFits(kSampleLimit));
    EXPECT_FALSE(SampleFits(-kSampleLimit - 1));
    EXPECT_FALSE(CoefficientFits(kCoefficientLimit));
    EXPECT_FALSE(CoefficientFits(-kCoefficientLimit));
}

TEST(FixedPoint, FloatScale) {
    uint32_t bits;
    memcpy(&bits, &fscale::kShortToFloat, 4);
    // The scale is 1/32767 rather than 1/32768, so 32767 maps to exactly 1.0 and -32768 lands
    // slightly below -1.0. The bits are compared because a nearby constant would shift results by
    // a step.
    EXPECT_EQ(bits, 0x38000100u);
    EXPECT_EQ(fscale::Short2Float(32767), 1.0f);
    EXPECT_EQ(fscale::Float2Short(1.5f), 32767);
    EXPECT_EQ(fscale::Float2Short(-2.0f), -32768);
    // 0.99999 * 32767 is about 32766.67, and the fraction is dropped rather than rounded.
    EXPECT_EQ(fscale::Float2Short(0.99999f), 32766);
    EXPECT_EQ(fscale::Float2Int(1e10f), INT32_MAX);
    EXPECT_EQ(fscale::Float2Int(-1e10f), INT32_MIN);
    // A plain C++ cast of NaN to an integer is undefined, so the conversion has to give a fixed
    // result of its own.
    EXPECT_EQ(fscale::Float2Int(NAN), 0);
    // 16-bit -> float -> Q24, unprocessed
    struct Case { int16_t s; int32_t q; } cases[] = {{32767, 0x1000000}, {1, 512}, {16384, 0x800100}, {-32768, -0x1000200}};
    // The float path differs from the integer path at full scale: 32767 becomes 0x1000000 here but
    // 0xFFFE00 by a shift of 9, and -32768 goes past minus one to -0x1000200.
    for (const Case &c : cases) EXPECT_EQ(fscale::Float2Int(fscale::Short2Float(c.s)), c.q) << c.s;
}

// Vector and scalar paths agree for every length, and nothing beyond is touched.
TEST(SampleConvert, BlockLoopsMatchScalarRuleForOddLengths) {
    // None of these lengths is a multiple of four, so a loop working on four or more samples at a
    // time has a remainder to handle.
    for (size_t n : {1u, 7u, 25u, 33u, 882u}) {
        std::vector<int16_t> s(n);
        // The step spreads the values over the 16-bit range, starting at -32768 and then -24849;
        // the cast keeps the low 16 bits once the product grows past them.
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>((i * 7919u) - 32768u);
        // Each output has one element more than n, filled with a marker that has to survive the
        // conversion.
        std::vector<int32_t> q(n + 1, 0x5A5A5A5A);
        convert::ShortToQ24(s.data(), q.data(), n);
        std::vector<float> f(n + 1, 7.0f);
        convert::ShortToFloat(s.data(), f.data(), n);
        std::vector<int32_t> g(n + 1, 0x5A5A5A5A);
        convert::FloatToQ24(f.data(), g.data(), n);
        std::vector<int16_t> back(n + 1, 0x1234);
        convert::Q24ToShort(q.data(), back.data(), n);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(q[i], q24::From16(s[i]));
            EXPECT_EQ(f[i], fscale::Short2Float(s[i]));
            EXPECT_EQ(g[i], fscale::Float2Int(fscale::Short2Float(s[i])));
            EXPECT_EQ(back[i], s[i]);
        }
        EXPECT_EQ(q[n], 0x5A5A5A5A);
        EXPECT_EQ(f[n], 7.0f);
        EXPECT_EQ(g[n], 0x5A5A5A5A);
        EXPECT_EQ(back[n], 0x1234);
        std::vector<int32_t> scaled = q;
        convert::ScaleQ24(scaled.data(), n, 0x800000);
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(scaled[i], q24::Mul(q[i], 0x800000));
        EXPECT_EQ(scaled[n], 0x5A5A5A5A);
    }
}

TEST(AdaptiveBuffer, PushPopRoundTripAndSaturation) {
    AdaptiveBuffer_FPI32 b(1, 16);
    const int16_t in[4] = {32767, -32768, 1, -1};
    ASSERT_EQ(b.PushFrames(in, 4), 1);
    // A push multiplies by 512, so 32767 becomes 0xFFFE00, just short of one, and the pop recovers
    // each 16-bit value exactly.
    EXPECT_EQ(b.frameData[0], 0xFFFE00);
    EXPECT_EQ(b.frameData[1], -0x1000000);
    EXPECT_EQ(b.frameData[2], 512);
    EXPECT_EQ(b.frameData[3], -512);
    int16_t out[4] = {};
    ASSERT_EQ(b.PopFrames(out, 4), 1);
    EXPECT_EQ(0, memcmp(in, out, sizeof in));
    EXPECT_EQ(b.GetBufferOffset(), 0u);
}

TEST(AdaptiveBuffer, PartialPopKeepsOrderAndOverPopTouchesNothing) {
    AdaptiveBuffer_FPI32 b(2, 16);
    std::vector<int16_t> in(32);
    std::iota(in.begin(), in.end(), 0);
    ASSERT_EQ(b.PushFrames(in.data(), 16), 1);
    std::vector<int16_t> out(40, -7);
    // A pop is all or nothing: 17 frames are asked for and 16 are held, so neither the output nor
    // the queue may change.
    EXPECT_EQ(b.PopFrames(out.data(), 17), 0);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == -7; }));
    EXPECT_EQ(b.GetBufferOffset(), 16u);
    EXPECT_EQ(b.PopFrames(out.data(), 10), 1);
    EXPECT_EQ(b.GetBufferOffset(), 6u);
    // Ten stereo frames took samples 0 to 19, so the remaining six frames must now start at the
    // front with sample 20.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(b.frameData[i], (20 + i) * 512);
}

TEST(AdaptiveBuffer, GrowsExactlyAndKeepsContentWhenGrowthFails) {
    AdaptiveBuffer_FPI32 b(2, 4096);
    std::vector<int16_t> in(2 * 5000, 3);
    ASSERT_EQ(b.PushFrames(in.data(), 5000), 1);
    // The storage grows to the 5000 frames needed, not to a rounded or doubled size.
    EXPECT_EQ(b.GetBufferLength(), 5000u);
    b.FlushBuffer();
    EXPECT_EQ(b.GetBufferLength(), 5000u);  // never shrinks

    AdaptiveBuffer_FPI32 c(1, 4);
    const int16_t four[4] = {1, 2, 3, 4};
    ASSERT_EQ(c.PushFrames(four, 4), 1);
    // The queue is full at four frames, so one more needs new storage; with that allocation
    // refused, the old block and its count must remain in use.
    dqx::alloc::FailAfter(1);
    EXPECT_EQ(c.PushZero(1), 0);
    dqx::alloc::FailAfter(0);
    EXPECT_EQ(c.GetBufferOffset(), 4u);
    EXPECT_EQ(c.GetBufferLength(), 4u);
    EXPECT_EQ(c.frameData[3], 4 * 512);
}

TEST(AdaptiveBuffer, ScaleAndPanTouchOnlyHeldFrames) {
    AdaptiveBuffer_FPI32 b(2, 8);
    const int16_t in[4] = {3, 3, -3, -3};
    b.PushFrames(in, 2);
    // Two stereo frames hold samples 0 to 3. Index 4 is still inside the storage for 8 frames, so
    // it can carry a marker.
    b.frameData[4] = 999;  // beyond the held frames
    b.frameData[0] = 3;    // an odd sample shows the rounding
    // The left gain is a half and the right gain is one: 3 * 0.5 = 1.5 rounds up to 2, and -1536
    // becomes -768.
    b.PanFrames(0x800000, 0x1000000);
    EXPECT_EQ(b.frameData[0], 2);
    EXPECT_EQ(b.frameData[1], 3 * 512);
    EXPECT_EQ(b.frameData[2], -3 * 256);
    EXPECT_EQ(b.frameData[3], -3 * 512);
    b.ScaleFrames(0x1000000);
    EXPECT_EQ(b.frameData[1], 3 * 512);
    b.ScaleFrames(0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.frameData[i], 0);
    EXPECT_EQ(b.frameData[4], 999);

    AdaptiveBuffer_FPI32 mono(1, 4);
    const int16_t m[2] = {100, 100};
    mono.PushFrames(m, 2);
    mono.PanFrames(0, 0);
    // Panning has no effect on a mono queue, even with both gains at zero.
    EXPECT_EQ(mono.frameData[0], 100 * 512);
}

TEST(AdaptiveBuffer, ZeroChannelsHasNoStorage) {
    AdaptiveBuffer_FPI32 b(0, 4096);
    const int16_t s[1] = {1};
    EXPECT_EQ(b.frameData, nullptr);
    EXPECT_EQ(b.PushFrames(s, 1), 0);
    EXPECT_EQ(b.PushZero(1), 0);
}

TEST(WaveBuffer, FloatQueueConversionsAndGrowth) {
    WaveBuffer_R32 q(2, 4);
    std::vector<int16_t> in = {32767, -32768, 0, 1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(q.PushSamples(in.data(), 5), 1);
    // sampleCapacity counts single samples while GetBufferOffset counts frames: five stereo frames
    // need 10 samples, more than the 8 allotted at first.
    EXPECT_EQ(q.sampleCapacity, 10u);
    EXPECT_EQ(q.GetBufferOffset(), 5u);
    EXPECT_EQ(q.sampleData[0], 1.0f);
    EXPECT_FLOAT_EQ(q.sampleData[1], -1.0000305f);
    int32_t out[10];
    EXPECT_EQ(q.PopSamples(out, 1, false), 1u);
    EXPECT_EQ(out[0], 0x1000000);
    EXPECT_EQ(out[1], -0x1000200);
    EXPECT_EQ(q.GetBufferOffset(), 4u);
    EXPECT_EQ(q.sampleData[0], 0.0f);  // the rest moved to the front
}

TEST(WaveBuffer, PopShortOfFramesPartialAndWhole) {
    WaveBuffer_I32 q(2, 8);
    const int32_t in[4] = {1, 2, 3, 4};
    q.PushSamples(in, 2);
    int32_t out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(q.PopSamples(out, 3, false), 0u);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(q.GetBufferOffset(), 2u);
    // With the last argument true, a pop returns what is there: two frames, so out[3] is the last
    // sample written and out[4] keeps its marker.
    EXPECT_EQ(q.PopSamples(out, 3, true), 2u);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(out[4], 9);
    EXPECT_EQ(q.GetBufferOffset(), 0u);

    WaveBuffer_R32 odd(2, 8);
    const float seven[7] = {1, 2, 3, 4, 5, 6, 7};
    odd.PushSamples(seven, 3);
    odd.sampleCount = 7;  // an odd sample count, as after a stray push
    // Seven samples make three whole stereo frames; the pop reports those three and clears the odd
    // sample too, so it cannot shift the channels of later pushes.
    EXPECT_EQ(odd.PopSamples(4u, true), 3u);
    EXPECT_EQ(odd.sampleCount, 0u);
}

TEST(WaveBuffer, OffsetZerosAndFailedGrowth) {
    WaveBuffer_I32 q(2, 4);
    // Both calls return the capacity of 4 frames, whether or not the offset was taken, so a caller
    // has to read GetBufferOffset to find out. An offset beyond the capacity leaves the old one in
    // place.
    EXPECT_EQ(q.SetBufferOffset(5), 4u);
    EXPECT_EQ(q.GetBufferOffset(), 0u);
    EXPECT_EQ(q.SetBufferOffset(3), 4u);
    EXPECT_EQ(q.GetBufferOffset(), 3u);
    q.Reset();
    unsigned long before = dqx::alloc::Count();
    EXPECT_EQ(q.PushZeros(0), 1);
    EXPECT_EQ(dqx::alloc::Count(), before);  // no temporary block for nothing

    const int32_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    q.PushSamples(in, 4);
    dqx::alloc::FailAfter(1);
    EXPECT_EQ(q.PushSamples(in, 1), 0);
    dqx::alloc::FailAfter(0);
    EXPECT_EQ(q.GetBufferOffset(), 4u);
    EXPECT_EQ(q.sampleData[7], 8);
    float f[2] = {1.5f, -3.0f};
    WaveBuffer_R32 r(1, 2);
    r.PushSamples(f, 2);
    int16_t s[2];
    EXPECT_EQ(r.PopSamples(s, 2, false), 2u);
    EXPECT_EQ(s[0], 32767);
    EXPECT_EQ(s[1], -32768);
}

// Pushes and pops of several block sizes against a model queue: the held
// samples always start at the data pointer in order, the room it shows never
// runs past the storage, and no push that fits the storage allocates.
TEST(WaveBuffer, StreamingKeepsOrderWithoutGrowing) {
    // The peak content is held plus push, and it fits in each case; the last two fill the storage
    // exactly, with 0 + 16 = 16 and 31 + 9 = 40 frames.
    struct Case { uint32_t channels, frames, push, pop, held; } cases[] = {
        {1, 64, 16, 16, 20}, {2, 64, 7, 7, 3}, {2, 32, 13, 13, 5}, {1, 16, 16, 16, 0}, {2, 40, 9, 9, 31},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.push);
        WaveBuffer_I32 q(c.channels, c.frames);
        std::vector<int32_t> model;
        int32_t next = 1;
        auto push = [&](uint32_t frames) {
            std::vector<int32_t> block(static_cast<size_t>(frames) * c.channels);
            // Every sample gets a new number, so a lost, repeated or shifted one shows up in the
            // comparison with the model.
            for (int32_t &v : block) v = next++;
            ASSERT_EQ(q.PushSamples(block.data(), frames), 1);
            model.insert(model.end(), block.begin(), block.end());
        };
        push(c.held);
        const unsigned long before = dqx::alloc::Count();
        for (int round = 0; round < 50; ++round) {
            push(c.push);
            std::vector<int32_t> out(static_cast<size_t>(c.pop) * c.channels);
            ASSERT_EQ(q.PopSamples(out.data(), c.pop, false), c.pop);
            ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin()));
            model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(out.size()));
            ASSERT_EQ(q.sampleCount, model.size());
            ASSERT_TRUE(std::equal(model.begin(), model.end(), q.sampleData));
            ASSERT_LE(q.sampleCount, q.sampleCapacity);
            ASSERT_EQ(q.GetBufferSize(), c.frames);
            // Seven of the 50 rounds drop one extra frame without reading it, so the held amount
            // shrinks, for example from 20 to 13, and the positions drift against the block size.
            if (round % 7 == 3 && !model.empty()) {
                ASSERT_EQ(q.PopSamples(1u, false), 1u);
                model.erase(model.begin(), model.begin() + c.channels);
            }
        }
        EXPECT_EQ(dqx::alloc::Count(), before);
        // Emptied, the queue offers its whole storage again.
        EXPECT_EQ(q.PopSamples(c.frames, true), model.size() / c.channels);
        EXPECT_EQ(q.sampleCapacity, c.frames * c.channels);
    }
}

}  // namespace
