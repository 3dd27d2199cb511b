// Every lane type of the vector layer against the fixed-point rules, on the
// values where a wrong sign correction or rounding shows: the int32 limits,
// exact halves of the rounding and random operands.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "buffers/FixedPoint.h"
#include "buffers/Q24Lanes.h"
#include "support/TestRandom.h"

namespace {

// One pass of each operation over whole registers: out[k][i] for op k.
#define DQX_LANE_OPS_KERNEL                                                                  \
    template <class L>                                                                       \
    void RunOps(const int32_t *a, const int32_t *b, const int32_t *g, size_t n, int32_t *mul, \
                int32_t *add, int32_t *sub, int32_t *shift, int32_t *gain) {                 \
        for (size_t i = 0; i + L::kLanes <= n; i += L::kLanes) {                             \
            const typename L::V x = L::Load(a + i), y = L::Load(b + i);                      \
            L::Store(mul + i, L::Mul(x, y));                                                 \
            L::Store(add + i, L::Add(x, y));                                                 \
            L::Store(sub + i, L::Sub(L::Sub(L::Zero(), x), L::Splat(b[0])));                 \
            L::Store(shift + i, L::template ShiftRight<7>(x));                               \
            L::Store(gain + i, L::MulGain(x, L::Gain(L::Load(g + i))));                      \
        }                                                                                    \
    }

// The moves between layouts: a square of kLanes registers transposed, and
// kLanes interleaved frames split into channels (each channel reversed in time
// on the way, so that a swapped channel or order shows) and put back.
#define DQX_LANE_MOVES_KERNEL                                                              \
    template <class L>                                                                     \
    void RunMoves(const int32_t *a, int32_t *transposed, int32_t *restereo) {              \
        using V = typename L::V;                                                           \
        constexpr int K = L::kLanes;                                                       \
        V rows[K];                                                                         \
        for (int r = 0; r < K; ++r) rows[r] = L::Load(a + K * r);                          \
        L::Transpose(rows);                                                                \
        for (int r = 0; r < K; ++r) L::Store(transposed + K * r, rows[r]);                 \
        V left, right;                                                                     \
        L::LoadStereo(a, left, right);                                                     \
        int32_t l[K], r[K];                                                                \
        L::Store(l, left);                                                                 \
        L::Store(r, right);                                                                \
        for (int i = 0; i < K / 2; ++i) {                                                  \
            std::swap(l[i], l[K - 1 - i]);                                                 \
            std::swap(r[i], r[K - 1 - i]);                                                 \
        }                                                                                  \
        L::StoreStereo(restereo, L::Load(r), L::Load(l));                                  \
    }

DQX_LANE_OPS_KERNEL
DQX_LANE_MOVES_KERNEL

#if DQX_X86
DQX_BEGIN_AVX2
namespace avx2 {
DQX_LANE_OPS_KERNEL
DQX_LANE_MOVES_KERNEL
}
DQX_END_AVX2
#endif

struct Operands {
    std::vector<int32_t> a, b, gains;
};

Operands MakeOperands() {
    const int32_t edges[] = {0, 1, -1, INT32_MAX, INT32_MIN, INT32_MIN + 1, q24::kOne, -q24::kOne, q24::kHalf,
                             -q24::kHalf, 3, -3, 0x7FFFFF, -0x800000, 0x1000001, 123456789,
                             q24::kOne - 1, 1 - q24::kOne};
    Operands o;
    for (int32_t x : edges)
        for (int32_t y : edges) {
            o.a.push_back(x);
            o.b.push_back(y);
        }
    // 324 pairs of edges and 4092 of random values: whole registers of every type.
    dqx::test::Lcg rng{42};
    for (int i = 0; i < 4092; ++i) {
        o.a.push_back(dqx::test::EdgeValue(rng));
        o.b.push_back(rng.Next());
    }
    // The gains: b folded into (-1, 1), keeping the ends of that range.
    for (int32_t y : o.b) o.gains.push_back(y % q24::kOne);
    return o;
}

using Runner = void (*)(const int32_t *, const int32_t *, const int32_t *, size_t, int32_t *, int32_t *, int32_t *,
                        int32_t *, int32_t *);

void Check(const char *name, Runner run) {
    SCOPED_TRACE(name);
    const Operands o = MakeOperands();
    const size_t n = o.a.size();
    std::vector<int32_t> mul(n), add(n), sub(n), shift(n), gain(n);
    run(o.a.data(), o.b.data(), o.gains.data(), n, mul.data(), add.data(), sub.data(), shift.data(), gain.data());
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(mul[i], q24::Mul(o.a[i], o.b[i])) << o.a[i] << " * " << o.b[i];
        ASSERT_EQ(add[i], q24::Add(o.a[i], o.b[i]));
        ASSERT_EQ(sub[i], q24::Sub(q24::Neg(o.a[i]), o.b[0]));
        ASSERT_EQ(shift[i], o.a[i] >> 7);
        ASSERT_TRUE(q24::lanes::IsGain(o.gains[i]));
        ASSERT_EQ(gain[i], q24::Mul(o.a[i], o.gains[i])) << o.a[i] << " * gain " << o.gains[i];
    }
}

}  // namespace

TEST(Q24Lanes, EveryLaneTypeFollowsTheFixedPointRules) {
    Check("scalar", RunOps<q24::lanes::Scalar>);
#if DQX_LANES_NEON
    Check("neon", RunOps<q24::lanes::Neon>);
#endif
#if DQX_X86
    Check("sse2", RunOps<q24::lanes::Sse2>);
    if (dqx::cpu::Detected() >= dqx::cpu::Level::Avx2) Check("avx2", avx2::RunOps<q24::lanes::Avx2>);
#endif
}

namespace {

using MovesRunner = void (*)(const int32_t *, int32_t *, int32_t *);

void CheckMoves(const char *name, int lanes, MovesRunner run) {
    SCOPED_TRACE(name);
    // The square of lanes and, at least, the stereo frames (two words for one lane).
    std::vector<int32_t> a(static_cast<size_t>(lanes * (lanes > 2 ? lanes : 2)));
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int32_t>(1000 * i + 7);
    std::vector<int32_t> transposed(static_cast<size_t>(lanes * lanes)), restereo(2 * static_cast<size_t>(lanes));
    run(a.data(), transposed.data(), restereo.data());
    for (int r = 0; r < lanes; ++r)
        for (int c = 0; c < lanes; ++c) ASSERT_EQ(transposed[lanes * r + c], a[lanes * c + r]) << r << ", " << c;
    // Frame f of the output: the right sample of frame lanes-1-f as its left, and the other way round.
    for (int f = 0; f < lanes; ++f) {
        ASSERT_EQ(restereo[2 * f], a[2 * (lanes - 1 - f) + 1]) << "frame " << f;
        ASSERT_EQ(restereo[2 * f + 1], a[2 * (lanes - 1 - f)]) << "frame " << f;
    }
}

}  // namespace

TEST(Q24Lanes, EveryLaneTypeTransposesAndSplitsStereoFrames) {
    CheckMoves("scalar", 1, RunMoves<q24::lanes::Scalar>);
#if DQX_LANES_NEON
    CheckMoves("neon", 4, RunMoves<q24::lanes::Neon>);
#endif
#if DQX_X86
    CheckMoves("sse2", 4, RunMoves<q24::lanes::Sse2>);
    if (dqx::cpu::Detected() >= dqx::cpu::Level::Avx2) CheckMoves("avx2", 8, avx2::RunMoves<q24::lanes::Avx2>);
#endif
}
