#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "buffers/FixedPoint.h"
#include "modules/eq_gain/SoftwareLimiter.h"
#include "tests/support/EffectLibrary.h"
#include "tests/support/SimdLevels.h"

namespace {

TEST(SoftwareLimiter, DelaysBy255AndSettlesJustBelowUnity) {
    SoftwareLimiter l;
    for (int n = 0; n < 255; ++n) EXPECT_EQ(l.Process(1000 + n), 0) << n;
    EXPECT_EQ(l.appliedGain, 16743704);  // fixed point of smoothing and release at target 1.0
    EXPECT_NE(l.Process(5), 0);          // the first input comes out now

    SoftwareLimiter fresh;
    fresh.Process(0);
    EXPECT_EQ(fresh.appliedGain, 16773861);
}

TEST(SoftwareLimiter, NoOutputAboveTheGate) {
    for (float gate : {1.0f, 0.5f, 0.1f}) {
        SoftwareLimiter l;
        l.SetGate(gate);
        uint32_t seed = 12345;
        int32_t worst = 0;
        for (int n = 0; n < 20000; ++n) {
            seed = seed * 1664525u + 1013904223u;
            // loud noise with isolated spikes well above full scale
            int32_t x = static_cast<int32_t>(seed >> 8) - (1 << 23);
            if (n % 997 == 0) x = (n & 1) ? 0x7000000 : -0x7000000;
            int32_t y = l.Process(x * 3);
            worst = std::max(worst, std::abs(y));
        }
        EXPECT_LE(worst, l.gateLevel) << gate;
    }
}

TEST(SoftwareLimiter, LimitingWindowIs256Calls) {
    SoftwareLimiter l;
    l.Process(16777216);  // full scale is above the default gate
    EXPECT_TRUE(l.limiting);
    for (int n = 1; n < 256; ++n) l.Process(100);
    EXPECT_TRUE(l.limiting);  // 256 calls, the peak's included
    l.Process(100);
    EXPECT_FALSE(l.limiting);
}

TEST(SoftwareLimiter, GateValuesAndReset) {
    SoftwareLimiter l;
    EXPECT_EQ(l.gateLevel, 16777215);
    l.SetGate(0.5f);
    EXPECT_EQ(l.gateLevel, 8388608);
    l.SetGate(1.0f);
    EXPECT_EQ(l.gateLevel, 16777216);
    l.SetGate(-0.3f);
    EXPECT_EQ(l.gateLevel, 0);
    for (int n = 0; n < 300; ++n) EXPECT_EQ(l.Process(n % 2 ? 5000 : 0), 0);  // gate 0 silences, never divides by 0
    l.SetGate(1.0f);
    l.ResetLimiter();
    EXPECT_EQ(l.appliedGain, 16777216);
    EXPECT_FALSE(l.limiting);
    EXPECT_EQ(l.gateLevel, 16777216);
    EXPECT_EQ(l.Process(999), 0);
}

}  // namespace

namespace {

// The limiter written plainly, sample by sample: the peak is found by scanning
// the magnitudes seen since limiting started, at most the last 256.
struct PlainLimiter {
    explicit PlainLimiter(const SoftwareLimiter &settings) : k(settings) {}

    int32_t Process(int32_t x) {
        const uint32_t gate = static_cast<uint32_t>(k.gateLevel);
        const uint32_t mag = static_cast<uint32_t>(x < 0 ? -static_cast<int64_t>(x) : x);
        if (mag > gate) {
            if (!limiting) since.clear();
            limiting = true;
        }
        int32_t target = k.idleTarget;
        if (limiting) {
            since.push_back(mag);
            uint32_t peak = 0;
            for (size_t i = since.size() > 256 ? since.size() - 256 : 0; i < since.size(); ++i)
                peak = std::max(peak, since[i]);
            if (peak <= gate) limiting = false;
            else target = static_cast<int32_t>(static_cast<int64_t>(k.gateLevel) * 16777216 / peak);
        }
        delay.push_back(x);
        const int32_t y = delay.size() > 255 ? delay[delay.size() - 256] : 0;
        smoothed = Mul(smoothed, k.smoothKeep) + Mul(target, k.smoothTake);
        gain = std::min(smoothed, k.releaseStep + Mul(gain, k.releaseKeep));
        int32_t out = Mul(gain, y);
        const uint32_t absY = static_cast<uint32_t>(y < 0 ? -static_cast<int64_t>(y) : y);
        if (static_cast<uint32_t>(std::abs(static_cast<int64_t>(out))) > gate && absY != 0) {
            gain = static_cast<int32_t>(static_cast<int64_t>(k.gateLevel) * 16777216 / absY);
            out = Mul(gain, y);
        }
        return out;
    }

    static int32_t Mul(int32_t a, int32_t b) { return static_cast<int32_t>((static_cast<int64_t>(a) * b + (1 << 23)) >> 24); }

    const SoftwareLimiter &k;
    std::vector<uint32_t> since;
    std::vector<int32_t> delay;
    int32_t smoothed = 16777216;
    int32_t gain = 16777216;
    bool limiting = false;
};

struct Signal {
    const char *name;
    float gate;
    std::vector<int32_t> samples;
    size_t gateChangeAt = SIZE_MAX;  // then the gate becomes lowerGate
    float lowerGate = 0.0f;
};

std::vector<int32_t> Noise(size_t n, int32_t amplitude, uint32_t seed) {
    std::vector<int32_t> v(n);
    for (auto &x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<int32_t>(static_cast<int64_t>(static_cast<int32_t>(seed)) * amplitude >> 31);
    }
    return v;
}

std::vector<Signal> Signals() {
    const int32_t one = 1 << 24;
    std::vector<Signal> s;
    s.push_back({"silence", 1.0f, std::vector<int32_t>(3000, 0)});
    s.push_back({"below the gate", 1.0f, Noise(3000, one / 2, 1)});
    {
        // a level sweeping through the gate and back, with gaps that end the
        // limiting and start it again
        std::vector<int32_t> v;
        for (int n = 0; n < 6000; ++n) {
            double level = 0.2 + 1.8 * (n < 3000 ? n : 6000 - n) / 3000.0;
            v.push_back(static_cast<int32_t>(level * one * std::sin(n * 0.05)));
        }
        for (int gap : {100, 255, 256, 257, 600}) {
            v.push_back(one + gap);
            v.insert(v.end(), static_cast<size_t>(gap), gap);
            v.push_back(-one - 3 * gap);
        }
        s.push_back({"crossing the gate", 1.0f, v});
    }
    s.push_back({"sustained over the gate", 1.0f, Noise(5000, one * 4, 2)});
    {
        std::vector<int32_t> v = Noise(3000, one, 3);
        for (size_t n = 0; n < v.size(); n += 37) v[n] = (n / 37) % 2 ? INT32_MIN : INT32_MAX;
        v.insert(v.end(), 400, INT32_MIN);
        v.insert(v.end(), 400, 7);
        s.push_back({"int32 extremes", 1.0f, v});
    }
    s.push_back({"gate 0", 0.0f, Noise(3000, one / 8, 4)});
    {
        std::vector<int32_t> v = Noise(3000, one / 4, 5);
        for (size_t n = 700; n < v.size(); n += 500) v[n] = 3 * one;
        s.push_back({"low gate, spikes", 0.1f, v});
    }
    {
        // settled and idle, then the gate drops below samples still in the delay
        std::vector<int32_t> v = Noise(3000, one / 100, 6);
        const std::vector<int32_t> loud = Noise(200, one / 2, 7);
        std::copy(loud.begin(), loud.end(), v.begin() + 1300);
        s.push_back({"gate lowered", 1.0f, v, 1500, 0.05f});
    }
    {
        // a run of limiting ends on samples just under the gate; under a lower
        // gate the next run must not see them
        std::vector<int32_t> v = Noise(500, one / 100, 8);
        v.push_back(one + one / 2);
        for (int n = 0; n < 300; ++n) v.push_back(n % 2 ? one - one / 10 : -(one - one / 10));
        v.insert(v.end(), 50, one / 2 + one / 10);
        const std::vector<int32_t> tail = Noise(1000, one / 100, 9);
        v.insert(v.end(), tail.begin(), tail.end());
        s.push_back({"gate lowered between runs", 1.0f, v, 801, 0.5f});
    }
    s.push_back({"gate far above", 10.0f, Noise(3000, one * 8, 7)});
    for (size_t before : {0, 100, 255}) {
        // one peak, then exact silence: the window empties to all zeros
        // (at some ring position), then a square
        std::vector<int32_t> v = Noise(before, one / 4, 11);
        v.push_back(before == 100 ? -one : one + one / 3);
        v.insert(v.end(), 400, 0);
        for (int n = 0; n < 1000; ++n) v.push_back((n / 221) % 2 ? 32767 * 512 : -32767 * 512);
        s.push_back({before == 0 ? "peak then silence" : before == 100 ? "peak then silence, later" : "peak then silence, lap end",
                     1.0f, v});
    }
    {
        // loud, with a new largest magnitude every few samples and the old
        // ones leaving the window: the peak changes all the time
        std::vector<int32_t> v = Noise(4000, one, 10);
        for (size_t n = 0; n < v.size(); n += 5)
            v[n] = (n % 2 ? -1 : 1) * (one + static_cast<int32_t>((n * 7919) % 4096) * 4096);
        // then a peak falling to exactly the gate, which ends the limiting
        v.push_back(one + 1000);
        for (int n = 0; n < 300; ++n) v.push_back(n % 2 ? one : -one);
        v.insert(v.end(), 300, 5);
        s.push_back({"peaks changing often", 1.0f, v});
    }
    return s;
}

// Runs `run(offset, count)` over the signal's samples in blocks of the given
// lengths in turn, the gate changed where the signal asks for it (on each
// limiter given).
template <class Run>
void InBlocks(const Signal &sig, const std::vector<size_t> &lengths, std::vector<SoftwareLimiter *> limiters,
              Run run) {
    for (SoftwareLimiter *l : limiters) l->SetGate(sig.gate);
    size_t at = 0;
    for (size_t b = 0; at < sig.samples.size(); ++b) {
        size_t n = std::min(lengths[b % lengths.size()], sig.samples.size() - at);
        if (at < sig.gateChangeAt && at + n > sig.gateChangeAt) n = sig.gateChangeAt - at;
        if (at == sig.gateChangeAt)
            for (SoftwareLimiter *l : limiters) l->SetGate(sig.lowerGate);
        run(at, n);
        at += n;
    }
}

std::vector<int32_t> SingleCalls(const Signal &sig, SoftwareLimiter &l) {
    std::vector<int32_t> v = sig.samples;
    InBlocks(sig, {1}, {&l}, [&](size_t at, size_t) { v[at] = l.Process(v[at]); });
    return v;
}

void ExpectSameState(const SoftwareLimiter &a, const SoftwareLimiter &b) {
    EXPECT_EQ(a.appliedGain, b.appliedGain);
    EXPECT_EQ(a.smoothedTarget, b.smoothedTarget);
    EXPECT_EQ(a.limiting, b.limiting);
    EXPECT_EQ(a.writePos, b.writePos);
}

std::vector<int32_t> Interleave(const std::vector<int32_t> &left, const std::vector<int32_t> &right) {
    std::vector<int32_t> v(2 * left.size());
    for (size_t n = 0; n < left.size(); ++n) {
        v[2 * n] = left[n];
        v[2 * n + 1] = right[n];
    }
    return v;
}

// The frames through ProcessStereo(l, r) and, in the same blocks, through
// the channel calls of apartL and apartR: the same samples and the same state.
void ExpectStereoAsApart(const Signal &gates, const std::vector<int32_t> &in, const std::vector<size_t> &lengths,
                         SoftwareLimiter &l, SoftwareLimiter &r, SoftwareLimiter &apartL, SoftwareLimiter &apartR) {
    std::vector<int32_t> v = in, apart = in;
    InBlocks(gates, lengths, {&l, &r, &apartL, &apartR}, [&](size_t at, size_t n) {
        SoftwareLimiter::ProcessStereo(l, r, v.data() + 2 * at, static_cast<uint32_t>(n));
        apartL.Process(apart.data() + 2 * at, static_cast<uint32_t>(n), 2);
        apartR.Process(apart.data() + 2 * at + 1, static_cast<uint32_t>(n), 2);
    });
    ASSERT_EQ(v, apart);
    for (const auto &[a, b] : {std::pair{&l, &apartL}, std::pair{&r, &apartR}}) {
        ExpectSameState(*a, *b);
        EXPECT_EQ(a->lapPeak, b->lapPeak);
        EXPECT_TRUE(std::equal(std::begin(a->delayLine), std::end(a->delayLine), std::begin(b->delayLine)));
        EXPECT_TRUE(std::equal(std::begin(a->peakWindow), std::end(a->peakWindow), std::begin(b->peakWindow)));
    }
}

TEST(SoftwareLimiter, TheLibraryReferenceMatchesTheScanningModel) {
    for (const Signal &sig : Signals()) {
        SCOPED_TRACE(sig.name);
        SoftwareLimiter settings;  // only its constants and gate, read by the model
        PlainLimiter plain(settings);
        PlainSoftwareLimiter reference;
        for (size_t at = 0; at < sig.samples.size(); ++at) {
            if (at == 0 || at == sig.gateChangeAt) {
                reference.SetGate(at == 0 ? sig.gate : sig.lowerGate);
                settings.SetGate(at == 0 ? sig.gate : sig.lowerGate);
            }
            const int32_t x = sig.samples[at];
            ASSERT_EQ(reference.Process(x), plain.Process(x)) << at;
            ASSERT_EQ(reference.appliedGain, plain.gain) << at;
            ASSERT_EQ(reference.smoothedTarget, plain.smoothed) << at;
            ASSERT_EQ(reference.limiting, plain.limiting) << at;
        }
    }
}

TEST(SoftwareLimiter, MatchesThePlainLimiterSampleBySample) {
    for (const Signal &sig : Signals()) {
        SCOPED_TRACE(sig.name);
        SoftwareLimiter l;
        PlainLimiter plain(l);
        InBlocks(sig, {1}, {&l}, [&](size_t at, size_t) {
            const int32_t x = sig.samples[at];
            const int32_t expected = plain.Process(x);
            ASSERT_EQ(l.Process(x), expected) << at;
            ASSERT_EQ(l.appliedGain, plain.gain) << at;
            ASSERT_EQ(l.smoothedTarget, plain.smoothed) << at;
            ASSERT_EQ(l.limiting, plain.limiting) << at;
        });
    }
}

TEST(SoftwareLimiter, BlocksEqualSingleCalls) {
    const std::vector<std::vector<size_t>> patterns = {{1, 2, 3, 5, 8, 13}, {7}, {64}, {255}, {256}, {257, 1},
                                                       {300, 211}, {1024}, {100000}};
    for (const Signal &sig : Signals()) {
        SCOPED_TRACE(sig.name);
        SoftwareLimiter single;
        const std::vector<int32_t> expected = SingleCalls(sig, single);
        for (const auto &lengths : patterns) {
            SCOPED_TRACE(lengths.front());
            SoftwareLimiter l;
            std::vector<int32_t> v = sig.samples;
            InBlocks(sig, lengths, {&l},
                     [&](size_t at, size_t n) { l.Process(v.data() + at, static_cast<uint32_t>(n), 1); });
            EXPECT_EQ(v, expected);
            ExpectSameState(l, single);
        }
    }
}

TEST(SoftwareLimiter, InterleavedChannelsEqualSingleCalls) {
    for (const Signal &left : Signals()) {
        SCOPED_TRACE(left.name);
        // the other channel a little later, so that the two differ
        Signal right = left;
        right.samples.insert(right.samples.begin(), 100, 0);
        right.samples.resize(left.samples.size());
        SoftwareLimiter singleLeft, singleRight;
        const std::vector<int32_t> expectedLeft = SingleCalls(left, singleLeft);
        const std::vector<int32_t> expectedRight = SingleCalls(right, singleRight);

        const size_t frames = left.samples.size();
        // Short blocks end the buffer right after a few frames of both channels.
        for (const std::vector<size_t> &lengths : std::vector<std::vector<size_t>>{{300, 1024, 1}, {4}, {5, 8}}) {
            SCOPED_TRACE(lengths.front());
            std::vector<int32_t> v(2 * frames);
            for (size_t n = 0; n < frames; ++n) {
                v[2 * n] = left.samples[n];
                v[2 * n + 1] = right.samples[n];
            }
            SoftwareLimiter l, r;
            InBlocks(left, lengths, {&l, &r}, [&](size_t at, size_t n) {
                // each block in a buffer of its own, exactly as long as it
                std::vector<int32_t> block(v.begin() + static_cast<std::ptrdiff_t>(2 * at),
                                           v.begin() + static_cast<std::ptrdiff_t>(2 * (at + n)));
                l.Process(block.data(), static_cast<uint32_t>(n), 2);
                r.Process(block.data() + 1, static_cast<uint32_t>(n), 2);
                std::copy(block.begin(), block.end(), v.begin() + static_cast<std::ptrdiff_t>(2 * at));
            });
            for (size_t n = 0; n < frames; ++n) {
                ASSERT_EQ(v[2 * n], expectedLeft[n]) << n;
                ASSERT_EQ(v[2 * n + 1], expectedRight[n]) << n;
            }
            ExpectSameState(l, singleLeft);
            ExpectSameState(r, singleRight);
        }
    }
}

TEST(SoftwareLimiter, StereoFormEqualsTwoChannelRuns) {
    const std::vector<Signal> all = Signals();
    const auto Find = [&](const char *name) {
        for (const Signal &sig : all)
            if (std::string(sig.name) == name) return sig;
        ADD_FAILURE() << name;
        return all.front();
    };
    // left and right: one limiting and one not, both limiting with different
    // peaks, runs starting and stopping at different times
    const std::vector<std::pair<const char *, const char *>> pairs = {
        {"sustained over the gate", "below the gate"},
        {"below the gate", "sustained over the gate"},
        {"sustained over the gate", "peaks changing often"},
        {"peaks changing often", "crossing the gate"},
        {"crossing the gate", "int32 extremes"},
        {"int32 extremes", "sustained over the gate"},
        {"gate 0", "sustained over the gate"},
        {"low gate, spikes", "peaks changing often"},
        {"gate lowered", "sustained over the gate"},
        {"gate lowered between runs", "crossing the gate"},
        {"gate far above", "silence"},
    };
    const std::vector<std::vector<size_t>> patterns = {{1, 2, 3, 5, 8, 13}, {255, 1}, {256}, {1024}, {100000}};
    dqx::test::ForEachLevel([&](dqx::cpu::Level) {
        for (const auto &[leftName, rightName] : pairs) {
            SCOPED_TRACE(std::string(leftName) + " / " + rightName);
            // the left signal's gates on both channels
            const Signal left = Find(leftName);
            Signal right = Find(rightName);
            right.samples.resize(left.samples.size(), 3);
            const std::vector<int32_t> in = Interleave(left.samples, right.samples);
            for (const auto &lengths : patterns) {
                SCOPED_TRACE(lengths.front());
                SoftwareLimiter l, r, apartL, apartR;
                ExpectStereoAsApart(left, in, lengths, l, r, apartL, apartR);
            }
        }
    });
}

// Limiters whose windows stand at different slots (the right one ran alone
// first, limiting): each channel's lap ends on a frame of its own.
TEST(SoftwareLimiter, StereoFormWithTheChannelsAtDifferentSlots) {
    const std::vector<Signal> all = Signals();
    const Signal &left = all[3];
    Signal right = all.back();
    ASSERT_EQ(std::string(left.name), "sustained over the gate");
    ASSERT_EQ(std::string(right.name), "peaks changing often");
    const size_t frames = left.samples.size();
    right.samples.resize(frames, 3);
    const std::vector<int32_t> in = Interleave(left.samples, right.samples);
    dqx::test::ForEachLevel([&](dqx::cpu::Level) {
        for (uint32_t lead : {1u, 37u, 255u}) {
            SCOPED_TRACE(lead);
            SoftwareLimiter l, r, apartL, apartR;
            for (SoftwareLimiter *s : {&r, &apartR}) {
                std::vector<int32_t> head = Noise(lead, 1 << 26, 13);
                s->Process(head.data(), lead, 1);
            }
            ExpectStereoAsApart(left, in, {1000, 7}, l, r, apartL, apartR);
        }
    });
}

}  // namespace

namespace {

// The library's plain reference over a whole signal, one call per sample,
// with the gates the signal asks for.
struct ReferenceRun {
    std::vector<int32_t> out;
    PlainSoftwareLimiter end;
};

ReferenceRun Reference(const Signal &gates, const std::vector<int32_t> &samples) {
    ReferenceRun run{samples, {}};
    for (size_t at = 0; at < samples.size(); ++at) {
        if (at == 0) run.end.SetGate(gates.gate);
        if (at == gates.gateChangeAt) run.end.SetGate(gates.lowerGate);
        run.out[at] = run.end.Process(samples[at]);
    }
    return run;
}

void ExpectStateOf(const SoftwareLimiter &l, const PlainSoftwareLimiter &reference) {
    EXPECT_EQ(l.appliedGain, reference.appliedGain);
    EXPECT_EQ(l.smoothedTarget, reference.smoothedTarget);
    EXPECT_EQ(l.limiting, reference.limiting);
    EXPECT_EQ(l.writePos, reference.writePos);
}

// Every block form at every instruction-set level against the reference, with
// a first call of each length from 0 to 255 and calls of 256 after it, so
// that calls begin and end at every position of the window and at every
// moment a signal's window empties.
TEST(SoftwareLimiter, EveryFormFollowsTheReferenceAtEveryCallBoundary) {
    std::vector<Signal> chosen;
    for (const Signal &sig : Signals()) {
        const std::string name = sig.name;
        if (name.rfind("peak then silence", 0) == 0 || name == "peaks changing often" ||
            name == "gate lowered between runs")
            chosen.push_back(sig);
    }
    ASSERT_EQ(chosen.size(), 5u);
    dqx::test::ForEachLevel([&](dqx::cpu::Level) {
        for (const Signal &sig : chosen) {
            SCOPED_TRACE(sig.name);
            const size_t frames = sig.samples.size();
            const ReferenceRun left = Reference(sig, sig.samples);
            // Partners for the stereo form: both channels emptying together,
            // one frame and 100 frames apart, and a channel that never limits.
            struct Partner {
                const char *name;
                std::vector<int32_t> samples;
            };
            std::vector<Partner> partners{{"same", sig.samples}, {"1 later", sig.samples},
                                          {"100 later", sig.samples}, {"silent", std::vector<int32_t>(frames, 0)}};
            partners[1].samples.insert(partners[1].samples.begin(), 1, 0);
            partners[2].samples.insert(partners[2].samples.begin(), 100, 0);
            for (Partner &p : partners) p.samples.resize(frames);
            std::vector<ReferenceRun> partnerRuns;
            for (const Partner &p : partners) partnerRuns.push_back(Reference(sig, p.samples));
            const std::vector<int32_t> other = Noise(frames, 1 << 26, 12);  // never touched by one channel's form

            for (size_t first = 0; first < 256; ++first) {
                SCOPED_TRACE(first);
                const std::vector<size_t> lengths{first, 256};
                {
                    SoftwareLimiter l;
                    std::vector<int32_t> v = sig.samples;
                    InBlocks(sig, lengths, {&l},
                             [&](size_t at, size_t n) { l.Process(v.data() + at, static_cast<uint32_t>(n), 1); });
                    ASSERT_EQ(v, left.out) << "mono blocks";
                    ExpectStateOf(l, left.end);
                }
                {
                    SoftwareLimiter l;
                    std::vector<int32_t> v = Interleave(sig.samples, other);
                    InBlocks(sig, lengths, {&l}, [&](size_t at, size_t n) {
                        l.Process(v.data() + 2 * at, static_cast<uint32_t>(n), 2);
                    });
                    ASSERT_EQ(v, Interleave(left.out, other)) << "one channel of pairs";
                    ExpectStateOf(l, left.end);
                }
                for (size_t k = 0; k < partners.size(); ++k) {
                    SCOPED_TRACE(partners[k].name);
                    SoftwareLimiter l, r;
                    std::vector<int32_t> v = Interleave(sig.samples, partners[k].samples);
                    InBlocks(sig, lengths, {&l, &r}, [&](size_t at, size_t n) {
                        SoftwareLimiter::ProcessStereo(l, r, v.data() + 2 * at, static_cast<uint32_t>(n));
                    });
                    ASSERT_EQ(v, Interleave(left.out, partnerRuns[k].out)) << "stereo form";
                    ExpectStateOf(l, left.end);
                    ExpectStateOf(r, partnerRuns[k].end);
                }
            }
        }
    });
}

// Through the exported record, the way the framework drives it: a full-scale
// sample on the left, silence in calls of one frame until long after the
// window has emptied, then a square in calls of 1000 frames. With every
// module off, the output is the two limiters' and nothing else.
TEST(SoftwareLimiter, ThroughTheLibraryTheOutputFollowsTheReference) {
    fxtest::Instance inst;
    ASSERT_EQ(inst.Configure(44100, 2), 0);
    ASSERT_EQ(inst.Simple(EFFECT_CMD_ENABLE), 0);
    ASSERT_EQ(inst.SetParam(0x10001, {1}), 0);

    std::vector<int16_t> in;
    in.push_back(-32768);
    in.push_back(0);
    in.insert(in.end(), 2 * 400, 0);
    for (int n = 0; n < 2000; ++n) {
        const int16_t s = (n / 220) % 2 ? -16384 : 16384;  // 100 Hz at 44100 Hz
        in.push_back(s);
        in.push_back(s);
    }
    std::vector<int16_t> out = in;
    size_t at = 0;
    const auto Call = [&](size_t frames) {
        ASSERT_EQ(inst.ProcessInPlace(out.data() + 2 * at, frames), 0);
        at += frames;
    };
    for (int n = 0; n < 401; ++n) Call(1);
    Call(1000);
    Call(1000);

    PlainSoftwareLimiter left, right;
    for (size_t n = 0; n < in.size() / 2; ++n) {
        ASSERT_EQ(out[2 * n], q24::To16(left.Process(q24::From16(in[2 * n])))) << n;
        ASSERT_EQ(out[2 * n + 1], q24::To16(right.Process(q24::From16(in[2 * n + 1])))) << n;
    }
}

}  // namespace
