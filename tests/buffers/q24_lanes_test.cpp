// Every lane type of the vector layer against the fixed-point rules, on the
// values where a wrong sign correction or rounding shows: the int32 limits,
// exact halves of the rounding and random operands.
#include <gtest/gtest.h>

#include <cstddef>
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
    void RunOps(const int32_t *a, const int32_t *b, size_t n, int32_t *mul, int32_t *add,    \
                int32_t *sub, int32_t *shift, int32_t *min, int32_t *max) {                  \
        for (size_t i = 0; i + L::kLanes <= n; i += L::kLanes) {                             \
            const typename L::V x = L::Load(a + i), y = L::Load(b + i);                      \
            L::Store(mul + i, L::Mul(x, y));                                                 \
            L::Store(add + i, L::Add(x, y));                                                 \
            L::Store(sub + i, L::Sub(L::Sub(L::Zero(), x), L::Splat(b[0])));                 \
            L::Store(shift + i, L::template ShiftRight<7>(x));                               \
            L::Store(min + i, L::Min(x, y));                                                 \
            L::Store(max + i, L::Max(x, y));                                                 \
        }                                                                                    \
    }

// The lane moves: pairs apart and back (swapped, so that a no-op fails),
// each register shifted in behind the one before, its last lane, reversed.
#define DQX_LANE_MOVES_KERNEL                                                                          \
    template <class L>                                                                                 \
    void RunMoves(const int32_t *a, size_t n, int32_t *even, int32_t *odd, int32_t *swapped,           \
                  int32_t *shifted, int32_t *last, int32_t *reversed) {                                \
        constexpr size_t k = L::kLanes;                                                                \
        for (size_t i = 0; i + 2 * k <= n; i += 2 * k) {                                               \
            typename L::V e, o;                                                                        \
            L::LoadPairs(a + i, e, o);                                                                 \
            L::Store(even + i / 2, e);                                                                 \
            L::Store(odd + i / 2, o);                                                                  \
            L::StorePairs(swapped + i, o, e);                                                          \
        }                                                                                              \
        for (size_t i = k; i + k <= n; i += k) {                                                       \
            const typename L::V v = L::Load(a + i);                                                    \
            L::Store(shifted + i, L::ShiftIn(L::Load(a + i - k), v));                                  \
            last[i / k] = L::Last(v);                                                                  \
            L::Store(reversed + i, L::Reverse(v));                                                     \
        }                                                                                              \
    }

// Kept as a macro so that the same body can be expanded a second time between DQX_BEGIN_AVX2 and
// DQX_END_AVX2. A change to the kernel text therefore reaches both copies, and callers pick one by
// naming RunOps or avx2::RunOps.
DQX_LANE_OPS_KERNEL
DQX_LANE_MOVES_KERNEL

#if DQX_X86
DQX_BEGIN_AVX2
namespace avx2 {
// A namespace of its own is needed because the template has the same name and signature as the one
// expanded above; in one scope the second definition would be an error.
DQX_LANE_OPS_KERNEL
DQX_LANE_MOVES_KERNEL
}
DQX_END_AVX2
#endif

struct Operands {
    // Three columns of equal length, read by the same index. The remainder that makes gains takes
    // the sign of b and stays below kOne in size: kOne and -kOne become 0, while kOne - 1 and 1 -
    // kOne pass unchanged.
    std::vector<int32_t> a, b, gains;
};

// Builds the same operands on each call, since the generator starts from a fixed seed, so the
// checks can each ask for their own copy. The length is 18 * 18 + 4092 = 4416, which is 276 * 16:
// the kernels have no tail loop, and a length that left one would leave zeros in the results that
// Check compares.
Operands MakeOperands() {
    // Crossing the list with itself puts each edge on both sides of an operation, INT32_MIN *
    // INT32_MIN and the equal pairs included. Adding or removing an edge changes the total length,
    // so the number of random pairs has to be adjusted with it.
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

using Runner = void (*)(const int32_t *, const int32_t *, size_t, int32_t *, int32_t *, int32_t *, int32_t *, int32_t *,
                        int32_t *);

// Runs one kernel over the operands and compares it, value by value, with the plain q24 functions.
// A failed ASSERT leaves only this function, so the test goes on to its next lane type, and the
// trace tells which type failed.
void Check(const char *name, Runner run) {
    SCOPED_TRACE(name);
    const Operands o = MakeOperands();
    const size_t n = o.a.size();
    std::vector<int32_t> mul(n), add(n), sub(n), shift(n), min(n), max(n);
    run(o.a.data(), o.b.data(), n, mul.data(), add.data(), sub.data(), shift.data(), min.data(), max.data());
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(mul[i], q24::Mul(o.a[i], o.b[i])) << o.a[i] << " * " << o.b[i];
        ASSERT_EQ(add[i], q24::Add(o.a[i], o.b[i]));
        // The kernel negates by subtracting from zero, so that subtraction has to agree with
        // q24::Neg on INT32_MIN too, which has no positive counterpart in 32 bits.
        ASSERT_EQ(sub[i], q24::Sub(q24::Neg(o.a[i]), o.b[0]));
        // An arithmetic shift is expected, rounding down and not towards zero: -3 >> 7 is -1,
        // where a division by 128 would give 0 and a logical shift a large positive number.
        ASSERT_EQ(shift[i], o.a[i] >> 7);
        // The comparison is signed. With a = -1 and b = 1 the minimum is -1; an unsigned one would
        // take 1, because -1 is then the largest value there is.
        ASSERT_EQ(min[i], o.a[i] < o.b[i] ? o.a[i] : o.b[i]);
        ASSERT_EQ(max[i], o.a[i] > o.b[i] ? o.a[i] : o.b[i]);
    }
}

using MoveRunner = void (*)(const int32_t *, size_t, int32_t *, int32_t *, int32_t *, int32_t *, int32_t *,
                            int32_t *);

// Checks the lane moves of one type. The caller passes the lane count because the expected place
// of a value in last and reversed depends on the register width; it has to equal kLanes of the
// type behind run.
void CheckMoves(const char *name, size_t lanes, MoveRunner run) {
    SCOPED_TRACE(name);
    const std::vector<int32_t> a = MakeOperands().a;
    const size_t n = a.size();
    // Only the first n / lanes entries of last are filled, one for each register. The first
    // register's entries in shifted, last and reversed stay 0, as the kernel starts at the second
    // one.
    std::vector<int32_t> even(n / 2), odd(n / 2), swapped(n), shifted(n), last(n), reversed(n);
    run(a.data(), n, even.data(), odd.data(), swapped.data(), shifted.data(), last.data(), reversed.data());
    for (size_t j = 0; j < n / 2; ++j) {
        // Within a register the order has to hold as well: with four lanes, the first load covers
        // a[0] to a[7], and even receives a[0], a[2], a[4], a[6] in that order.
        ASSERT_EQ(even[j], a[2 * j]) << j;
        ASSERT_EQ(odd[j], a[2 * j + 1]) << j;
        // The kernel stores the odd register first, so each pair comes back with its two values
        // exchanged.
        ASSERT_EQ(swapped[2 * j], a[2 * j + 1]) << j;
        ASSERT_EQ(swapped[2 * j + 1], a[2 * j]) << j;
    }
    // Starts at the second register because ShiftIn needs the one before it.
    for (size_t i = lanes; i < n; ++i) {
        const size_t start = i - i % lanes;
        // Holds across the register border too: with four lanes, shifted[4] is a[3], the last lane
        // of the previous register, and shifted[5] is a[4] from the register itself.
        ASSERT_EQ(shifted[i], a[i - 1]) << i;
        // Traced for four lanes and i = 6: start is 4, i % lanes is 2, so the value expected is
        // a[4 + 3 - 2] = a[5].
        ASSERT_EQ(reversed[i], a[start + lanes - 1 - i % lanes]) << i;
        if (i % lanes == 0) {
            // For four lanes and i = 4 this reads last[1], which has to be a[7].
            ASSERT_EQ(last[i / lanes], a[i + lanes - 1]) << i;
        }
    }
}

#if DQX_LANES_NEON || DQX_X86
// One frame twice in a four-lane register, and its first two lanes back.
template <class L>
void CheckPairOps(const char *name) {
    SCOPED_TRACE(name);
    const std::vector<int32_t> a = MakeOperands().a;
    for (size_t i = 0; i + 2 <= a.size(); i += 2) {
        // The 7s mark what StorePair must leave alone: it may write the first two entries and no
        // more.
        int32_t lanes[4], pair[4] = {7, 7, 7, 7};
        L::Store(lanes, L::LoadPair(a.data() + i));
        // LoadPair gives f0 f1 f0 f1 and Reverse turns that into f1 f0 f1 f0, so the lower half
        // stored here is the frame with its channels exchanged.
        L::template StorePair<0>(pair, L::Reverse(L::LoadPair(a.data() + i)));
        ASSERT_EQ(lanes[0], a[i]);
        ASSERT_EQ(lanes[1], a[i + 1]);
        ASSERT_EQ(lanes[2], a[i]);
        ASSERT_EQ(lanes[3], a[i + 1]);
        ASSERT_EQ(pair[0], a[i + 1]);
        ASSERT_EQ(pair[1], a[i]);
        ASSERT_EQ(pair[2], 7);
    }
}
#endif

// The frame pairs of a four-lane type: every half of every join, and the
// pair loads and stores (which touch two values only).
template <class L>
void CheckPairs(const char *name) {
    // Join<i, j> is expected to put half i of its first operand in front of half j of its second.
    // The eight inputs all differ, so a wrong half or a wrong order shows in the comparison.
    SCOPED_TRACE(name);
    const int32_t a[4] = {1, -2, INT32_MAX, INT32_MIN}, b[4] = {5, 6, -7, 8};
    const typename L::V va = L::Load(a), vb = L::Load(b);
    int32_t out[6];
    // Stores into the shared out array before copying it, so each call overwrites the first four
    // entries.
    const auto join = [&](typename L::V v) {
        L::Store(out, v);
        return std::vector<int32_t>(out, out + 4);
    };
    EXPECT_EQ(join(L::template Join<0, 0>(va, vb)), (std::vector<int32_t>{1, -2, 5, 6}));
    EXPECT_EQ(join(L::template Join<0, 1>(va, vb)), (std::vector<int32_t>{1, -2, -7, 8}));
    EXPECT_EQ(join(L::template Join<1, 0>(va, vb)), (std::vector<int32_t>{INT32_MAX, INT32_MIN, 5, 6}));
    EXPECT_EQ(join(L::template Join<1, 1>(va, vb)), (std::vector<int32_t>{INT32_MAX, INT32_MIN, -7, 8}));
    // Reads the last two values of the array, so a load of four lanes from here would run past its
    // end.
    EXPECT_EQ(join(L::LoadPair(a + 2)), (std::vector<int32_t>{INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN}));
    // Refilled because the joins above left their values here. After the two stores, out[0] and
    // out[5] must still be 99, which shows that nothing was written before the first pair or after
    // the second.
    for (int32_t &v : out) v = 99;
    // The upper half of va goes to out[1] and out[2], an address that is not a multiple of the
    // register size.
    L::template StorePair<1>(out + 1, va);
    L::template StorePair<0>(out + 3, vb);
    EXPECT_EQ(std::vector<int32_t>(out, out + 6), (std::vector<int32_t>{99, INT32_MAX, INT32_MIN, 5, 6, 99}));
}

}  // namespace

TEST(Q24Lanes, EveryLaneTypeMovesLanesAsSaid) {
    // With a single lane the moves shrink to plain copies: Reverse and Last give the value itself
    // and ShiftIn gives the one before it.
    CheckMoves("scalar", 1, RunMoves<q24::lanes::Scalar>);
#if DQX_LANES_NEON
    CheckMoves("neon", 4, RunMoves<q24::lanes::Neon>);
    CheckPairOps<q24::lanes::Neon>("neon");
#endif
#if DQX_X86
    CheckMoves("sse2", 4, RunMoves<q24::lanes::Sse2>);
    CheckPairOps<q24::lanes::Sse2>("sse2");
    // The AVX2 kernel is compiled into each x86 build, so the processor has to be asked before it
    // is called; on one without AVX2 it would stop the test program with an illegal instruction.
    if (dqx::cpu::Detected() >= dqx::cpu::Level::Avx2) CheckMoves("avx2", 8, avx2::RunMoves<q24::lanes::Avx2>);
#endif
}

TEST(Q24Lanes, FourLaneTypesMoveStereoFramesInPairs) {
#if DQX_LANES_NEON
    CheckPairs<q24::lanes::Neon>("neon");
#endif
#if DQX_X86
    CheckPairs<q24::lanes::Sse2>("sse2");
#endif
}

// Check needs no lane count, unlike CheckMoves: each result depends only on the operands at the
// same index, whatever the register width.
TEST(Q24Lanes, EveryLaneTypeFollowsTheFixedPointRules) {
    Check("scalar", RunOps<q24::lanes::Scalar>);
#if DQX_LANES_NEON
    Check("neon", RunOps<q24::lanes::Neon>);
    Check("neon half", RunOps<q24::lanes::NeonHalf>);
#endif
#if DQX_X86
    Check("sse2", RunOps<q24::lanes::Sse2>);
    if (dqx::cpu::Detected() >= dqx::cpu::Level::Avx2) Check("avx2", avx2::RunOps<q24::lanes::Avx2>);
#endif
}

// The pair types of the 64-bit recurrences: each operation against q24's
// rules on values where the narrow forms are exact, the NEON guard failing
// exactly where a kept value reaches a 32-bit limit, and the sticky one
// where a kept value goes beyond.
TEST(Q24Lanes, PairTypesFollowTheWideRules) {
    using P = q24::lanes::Pair2;
    dqx::test::Lcg rng{7};
    for (int i = 0; i < 2000; ++i) {
        const int32_t x[2] = {dqx::test::EdgeValue(rng), dqx::test::EdgeValue(rng)};
        const int32_t c[2] = {dqx::test::EdgeValue(rng), rng.Next()};
        // Lane 1 is x[1] * 256, which goes past 32 bits as soon as x[1] is 2^23 or more, so the
        // wide type has to carry a kept value whole.
        const int64_t w[2] = {static_cast<int64_t>(x[0]) * rng.Next(3), static_cast<int64_t>(x[1]) << 8};
        const int64_t acc[2] = {static_cast<int64_t>(rng.Next()) << 20, rng.Next()};
        const P::W product = P::Product(P::Load(x), P::Load(c));
        // Lane 0 steps back to the other lane's value and lane 1 to a fresh edge value, so
        // differences that need 33 bits can occur: INT32_MAX - INT32_MIN is 4294967295.
        const int32_t back[2] = {x[1], dqx::test::EdgeValue(rng)};
        const P::W difference = P::StepProduct(P::Step(P::Load(x), P::Load(back)), P::Load(c));
        const P::W added = P::AddMul(P::LoadWide(acc), P::Keep(P::LoadWide(w)), P::Load(c));
        const P::W taken = P::SubMul(P::LoadWide(acc), P::Keep(P::LoadWide(w)), P::Load(c));
        const P::W rounded = P::Round(P::LoadWide(w));
        for (int l = 0; l < 2; ++l) {
            ASSERT_EQ(product.v[l], static_cast<int64_t>(x[l]) * c[l]);
            // The expected value is x * c - back * c, which equals (x - back) * c without ever
            // forming the 33-bit difference. The subtraction is done on unsigned values, where
            // wrapping is defined.
            ASSERT_EQ(static_cast<uint64_t>(difference.v[l]),
                      static_cast<uint64_t>(static_cast<int64_t>(x[l]) * c[l]) -
                          static_cast<uint64_t>(static_cast<int64_t>(back[l]) * c[l]));
            // The product with the coefficient goes through q24::Mul64 on its own before it meets
            // the accumulator, so AddMul and SubMul have to round the product and not the sum.
            ASSERT_EQ(added.v[l], acc[l] + q24::Mul64(w[l], c[l]));
            ASSERT_EQ(taken.v[l], acc[l] - q24::Mul64(w[l], c[l]));
            ASSERT_EQ(rounded.v[l], q24::Round64(w[l]));
        }
        ASSERT_EQ(P::Total(P::LoadWide(acc)), acc[0] + acc[1]);
#if DQX_LANES_NEON
        // The same operations on NEON, for kept values within 32 bits.
        using Q = q24::lanes::PairNeon;
        // The NEON type is compared on kept values that fit in 32 bits, so Keep gets x widened
        // here and not w, whose lanes can be larger.
        const int64_t narrow[2] = {x[0], x[1]};
        int64_t got[2], want[2];
        // Writes both results into the shared got and want, then compares them. Pair2 has just
        // been checked against the q24 functions in this same round, so it can serve as the
        // reference.
        const auto same = [&](Q::W q, P::W p) {
            Q::StoreWide(got, q);
            P::StoreWide(want, p);
            return got[0] == want[0] && got[1] == want[1];
        };
        ASSERT_TRUE(same(Q::Product(Q::Load(x), Q::Load(c)), product));
        ASSERT_TRUE(same(Q::AddMul(Q::LoadWide(acc), Q::Keep(Q::LoadWide(narrow)), Q::Load(c)),
                         P::AddMul(P::LoadWide(acc), P::Keep(P::LoadWide(narrow)), P::Load(c))));
        ASSERT_TRUE(same(Q::SubMul(Q::LoadWide(acc), Q::Keep(Q::LoadWide(narrow)), Q::Load(c)),
                         P::SubMul(P::LoadWide(acc), P::Keep(P::LoadWide(narrow)), P::Load(c))));
        // Round works on the wide register itself, with no Keep in between, so the full 64-bit w
        // is used here.
        ASSERT_TRUE(same(Q::Round(Q::LoadWide(w)), rounded));
        ASSERT_TRUE(same(Q::Value(Q::Keep(Q::LoadWide(narrow))), P::LoadWide(narrow)));
        ASSERT_EQ(Q::Total(Q::LoadWide(acc)), P::Total(P::LoadWide(acc)));
        // A guard is opened, shown each kept register through Track, and asked once at the end
        // through Fits whether the narrow results can be used.
        Q::Guard guard = Q::Open();
        Q::Track(guard, Q::Keep(Q::LoadWide(narrow)));
        // A value equal to a limit counts as a failure, although it fits in 32 bits: {INT32_MAX,
        // 5} has to fail and {INT32_MAX - 1, 5} has to pass.
        const bool atLimit = x[0] == INT32_MAX || x[0] == INT32_MIN || x[1] == INT32_MAX || x[1] == INT32_MIN;
        ASSERT_EQ(Q::Fits(guard), !atLimit) << x[0] << " " << x[1];
        // Only lane 1 leaves the range, by 1 to 65536: the mask keeps the low 16 bits, so the
        // value lies between 2147483648 and 2147549183. One lane out of two has to be enough to
        // fail the guard.
        const int64_t beyond[2] = {narrow[0], static_cast<int64_t>(INT32_MAX) + 1 + (narrow[1] & 0xFFFF)};
        Q::Track(guard, Q::Keep(Q::LoadWide(beyond)));
        ASSERT_FALSE(Q::Fits(guard));
        // The sticky guard passes values at the limits (they narrow exactly)
        // and fails once one was beyond, until it is opened again. As in a
        // kernel, the values are read after Open and written out before Fits
        // (here through volatile copies, which the compiler keeps in order).
        using S = q24::lanes::PairNeonSticky;
        // Keep is not handed the guard, unlike Track above, so no argument ties the narrowing to
        // Open and Fits. The volatile reads and writes supply the order that the test depends on.
        volatile int64_t in[2], out[2];
        // Sends two values through Keep and Value and returns lane 1, the lane that beyond pushes
        // out of range. It opens no guard itself; whichever was opened last sees the result.
        const auto narrowed = [&](const int64_t(&v)[2]) {
            in[0] = v[0];
            in[1] = v[1];
            const int64_t read[2] = {in[0], in[1]};
            int64_t kept[2];
            S::StoreWide(kept, S::Value(S::Keep(S::LoadWide(read))));
            out[0] = kept[0];
            out[1] = kept[1];
            return kept[1];
        };
        // Its step, exact where it fits in 32 bits, failing the guard where not.
        int64_t stepped[2];
        // Opened before the operands are read through in, so that the step cannot be moved ahead
        // of it.
        S::Guard stepGuard = S::Open();
        in[0] = x[0];
        in[1] = x[1];
        const int32_t now[2] = {static_cast<int32_t>(in[0]), static_cast<int32_t>(in[1])};
        S::StoreWide(stepped, S::StepProduct(S::Step(S::Load(now), S::Load(back)), S::Load(c)));
        out[0] = stepped[0];
        out[1] = stepped[1];
        bool stepFits = true;
        for (int l = 0; l < 2; ++l) {
            // Worked out in 64 bits to learn whether the narrow step can be exact: INT32_MAX -
            // (-1) is 2147483648, one too large, so the guard has to fail for it.
            const int64_t d = static_cast<int64_t>(x[l]) - back[l];
            stepFits &= d >= INT32_MIN && d <= INT32_MAX;
        }
        ASSERT_EQ(S::Fits(stepGuard), stepFits);
        // The product is compared only when both lanes fit; otherwise the narrow step has lost the
        // true difference, and the failed guard is the result that counts.
        if (stepFits) {
            ASSERT_TRUE(same(S::LoadWide(stepped), difference));
        }
        // Opened afresh because the step above may have left a failure recorded, which would make
        // the next Fits fail for values that are in range.
        S::Guard sticky = S::Open();
        ASSERT_EQ(narrowed(narrow), x[1]);
        ASSERT_TRUE(S::Fits(sticky)) << x[0] << " " << x[1];
        // A value beyond the range is clipped to the limit instead of wrapping, so the result
        // alone looks like a valid INT32_MAX and only the guard tells them apart.
        ASSERT_EQ(narrowed(beyond), INT32_MAX);
        ASSERT_FALSE(S::Fits(sticky));
        // Values in range still narrow correctly after a failure, yet the guard stays failed: a
        // later good value must not hide an earlier clipped one.
        ASSERT_EQ(narrowed(narrow), x[1]);
        ASSERT_FALSE(S::Fits(sticky));
        sticky = S::Open();
        ASSERT_TRUE(S::Fits(sticky));
#endif
    }
}

// Transpose swaps lane j of row i with lane i of row j, and twice is the identity.
template <class L>
void CheckTranspose(const char *name) {
    SCOPED_TRACE(name);
    constexpr int K = L::kLanes;
    int32_t in[K][K], out[K][K];
    // Each entry is distinct, so a misplaced lane shows: in[1][2] is 102 and in[2][1] is 201. The
    // diagonal, which a transpose leaves in place, is moved far below zero, so in[1][1] is 101 -
    // 2147483647.
    for (int i = 0; i < K; ++i)
        for (int j = 0; j < K; ++j) in[i][j] = 100 * i + j - (i == j ? INT32_MAX : 0);
    typename L::V rows[K];
    for (int i = 0; i < K; ++i) rows[i] = L::Load(in[i]);
    L::Transpose(rows);
    for (int i = 0; i < K; ++i) L::Store(out[i], rows[i]);
    for (int i = 0; i < K; ++i)
        for (int j = 0; j < K; ++j) ASSERT_EQ(out[i][j], in[j][i]) << i << " " << j;
    // Works in place on the registers of the first pass, so the round trip does not go through
    // memory.
    L::Transpose(rows);
    for (int i = 0; i < K; ++i) L::Store(out[i], rows[i]);
    for (int i = 0; i < K; ++i)
        for (int j = 0; j < K; ++j) ASSERT_EQ(out[i][j], in[i][j]);
}

TEST(Q24Lanes, TransposeTurnsRowsIntoColumns) {
    CheckTranspose<q24::lanes::Scalar>("scalar");
#if DQX_LANES_NEON
    CheckTranspose<q24::lanes::Neon>("neon");
    CheckTranspose<q24::lanes::NeonHalf>("neon half");
#endif
#if DQX_X86
    CheckTranspose<q24::lanes::Sse2>("sse2");
#endif
}

// The product by a gain inside (-1, 1) equals the Q24 product, ends included.
template <class L>
void CheckGainProduct(const char *name) {
    SCOPED_TRACE(name);
    const Operands o = MakeOperands();
    for (size_t i = 0; i + L::kLanes <= o.a.size(); i += L::kLanes) {
        int32_t got[L::kLanes];
        // Gain prepares the register of factors once and MulGain uses the prepared form; a
        // register straight from Load is not what MulGain expects as its second operand.
        L::Store(got, L::MulGain(L::Load(o.a.data() + i), L::Gain(L::Load(o.gains.data() + i))));
        for (int l = 0; l < L::kLanes; ++l) {
            // Confirms that the operand met the condition under which the gain product is
            // compared, the ends kOne - 1 and 1 - kOne included.
            ASSERT_TRUE(q24::lanes::IsGain(o.gains[i + l]));
            ASSERT_EQ(got[l], q24::Mul(o.a[i + l], o.gains[i + l])) << o.a[i + l] << " * gain " << o.gains[i + l];
        }
    }
}

#if DQX_LANES_NEON
// NEON's product by one lane of a register of gains: every lane of a by gain i.
template <int i>
void CheckGainLane(const Operands &o, size_t at) {
    using N = q24::lanes::Neon;
    // The lane number is a template argument, as NEON's by-lane instructions need it as a
    // constant. For at = 8 and i = 2, a[8] to a[11] are each multiplied by gains[10].
    int32_t got[4];
    N::Store(got, N::MulGainLane<i>(N::Load(o.a.data() + at), N::Gain(N::Load(o.gains.data() + at))));
    for (int l = 0; l < 4; ++l)
        ASSERT_EQ(got[l], q24::Mul(o.a[at + l], o.gains[at + i])) << o.a[at + l] << " * gain " << o.gains[at + i];
}
#endif

TEST(Q24Lanes, GainProductIsTheQ24Product) {
    CheckGainProduct<q24::lanes::Scalar>("scalar");
#if DQX_LANES_NEON
    CheckGainProduct<q24::lanes::Neon>("neon");
    const Operands o = MakeOperands();
    for (size_t at = 0; at + 4 <= o.a.size(); at += 4) {
        // Written out four times because a loop variable cannot be a template argument.
        CheckGainLane<0>(o, at);
        CheckGainLane<1>(o, at);
        CheckGainLane<2>(o, at);
        CheckGainLane<3>(o, at);
    }
#endif
#if DQX_X86
    CheckGainProduct<q24::lanes::Sse2>("sse2");
#endif
}

namespace {

// Interleaved pairs apart and back with their lanes swapped; the unsigned
// comparison of a against b lane by lane, and whether a register of a or b
// has a lane that is not 0; running sums of the products of four registers.
#define DQX_LANE_SUMS_KERNEL                                                                 \
    template <class L>                                                                        \
    void RunSums(const int32_t *a, const int32_t *b, size_t n, int32_t *swapped, int32_t *above, \
                  bool *any, int32_t *sums) {                                                 \
        for (size_t i = 0; i + 2 * L::kLanes <= n; i += 2 * L::kLanes) {                      \
            typename L::V even, odd;                                                          \
            L::LoadPairs(a + i, even, odd);                                             \
            L::StorePairs(swapped + i, odd, even);                                      \
        }                                                                                     \
        for (size_t i = 0; i + L::kLanes <= n; i += L::kLanes) {                              \
            const typename L::V x = L::Load(a + i), y = L::Load(b + i);                       \
            L::Store(above + i, L::AboveUnsigned(x, y));                                      \
            any[i / L::kLanes] = L::Any(L::Or(x, y));                                         \
        }                                                                                     \
        for (size_t i = 0; i + 4 * L::kLanes <= n; i += L::kLanes) {                          \
            typename L::Sum s = L::SumZero();                                                 \
            for (size_t t = 0; t < 4; ++t)                                                    \
                s = L::AddMul(s, L::Load(a + i + t * L::kLanes), L::Load(b + i + t * L::kLanes)); \
            L::Store(sums + i, L::SumLanes(s));                                               \
        }                                                                                     \
    }

DQX_LANE_SUMS_KERNEL

#if DQX_X86
DQX_BEGIN_AVX2
namespace avx2 {
DQX_LANE_SUMS_KERNEL
}
DQX_END_AVX2
#endif

using SumsRunner = void (*)(const int32_t *, const int32_t *, size_t, int32_t *, int32_t *, bool *, int32_t *);

// Checks the interleaving, the unsigned comparison, Any and the running sums for one type. The
// lane count must match the type behind run, as it sets the register borders for any and the
// distance between summed products.
void CheckSums(const char *name, int lanes, SumsRunner run) {
    SCOPED_TRACE(name);
    Operands o = MakeOperands();
    // Registers of zeros but one lane, then of zeros alone.
    for (int r = 0; r <= lanes + 1; ++r)
        for (int i = 0; i < lanes; ++i) {
            // With four lanes, r = 0 sets lane 0 of a only, r = 1 to 3 set lane r of a and lane r
            // - 1 of b, r = 4 sets lane 3 of b only, and r = 5 leaves both at zero. INT32_MIN has
            // just its sign bit set and 1 just its lowest, so Any has to look at whole lanes.
            o.a.push_back(i == r ? INT32_MIN : 0);
            o.b.push_back(i == r - 1 ? 1 : 0);
        }
    // Cut to whole pairs of registers, as LoadPairs reads two at a time. Four lanes add 24 values
    // and keep all 4440; one lane adds 3 and keeps 4418 of 4419.
    const size_t n = o.a.size() / (2 * lanes) * (2 * lanes);
    std::vector<int32_t> swapped(n), above(n), sums(n);
    // A std::vector<bool> packs its values into bits and has no bool array to pass on, so bytes
    // are used and handed over as bool.
    std::vector<char> any(n / lanes);
    run(o.a.data(), o.b.data(), n, swapped.data(), above.data(), reinterpret_cast<bool *>(any.data()), sums.data());
    for (size_t i = 0; i < n; ++i) {
        // Flipping the lowest bit of the index names the other value of the pair: 6 becomes 7 and
        // 7 becomes 6.
        ASSERT_EQ(swapped[i], o.a[i ^ 1]) << i;
        // A true lane is a mask with all bits set, hence -1. For a = -1 and b = 1 it has to be
        // true, since -1 read as unsigned is 4294967295.
        ASSERT_EQ(above[i], static_cast<uint32_t>(o.a[i]) > static_cast<uint32_t>(o.b[i]) ? -1 : 0) << i;
    }
    for (size_t r = 0; r < n / lanes; ++r) {
        bool want = false;
        for (int i = 0; i < lanes; ++i) want |= (o.a[r * lanes + i] | o.b[r * lanes + i]) != 0;
        ASSERT_EQ(static_cast<bool>(any[r]), want) << r;
    }
    // The products summed in one lane lie one register apart: with four lanes, sums[5] takes the
    // products at 5, 9, 13 and 17. Each passes through q24::Mul before it is added, so rounding
    // once at the end would not match.
    for (size_t i = 0; i + 4 * lanes <= n; ++i) {
        int32_t want = 0;
        for (size_t t = 0; t < 4; ++t) want = q24::Add(want, q24::Mul(o.a[i + t * lanes], o.b[i + t * lanes]));
        ASSERT_EQ(sums[i], want) << i;
    }
}

}  // namespace

TEST(Q24Lanes, InterleavedPairsComparisonsAndSums) {
    CheckSums("scalar", 1, RunSums<q24::lanes::Scalar>);
#if DQX_LANES_NEON
    CheckSums("neon", 4, RunSums<q24::lanes::Neon>);
#endif
#if DQX_X86
    CheckSums("sse2", 4, RunSums<q24::lanes::Sse2>);
    if (dqx::cpu::Detected() >= dqx::cpu::Level::Avx2) CheckSums("avx2", 8, avx2::RunSums<q24::lanes::Avx2>);
#endif
}

namespace {

// Rows of kLanes values each (row c at rows + c * stride) turned into one
// register per column and back with x added: the registers, the rows' sums,
// and the rows and x's pointer after the store.
#define DQX_LANE_ROWS_KERNEL                                                                   \
    template <class L>                                                                          \
    void RunRows(int32_t *rows, int stride, const int32_t *x, int32_t *columns, int32_t *sums,  \
                 ptrdiff_t *steps) {                                                            \
        constexpr int K = L::kLanes;                                                            \
        int32_t *at[K];                                                                         \
        for (int c = 0; c < K; ++c) at[c] = rows + c * stride;                                  \
        typename L::V v[K];                                                                     \
        L::Store(sums, L::LoadTransposed(at, v));                                               \
        int f = 0;                                                                              \
        L::StepColumns(v, [&](typename L::V column) {                                           \
            L::Store(columns + f++ * K, column);                                                \
            return column;                                                                      \
        });                                                                                     \
        const int32_t *from = x;                                                                \
        L::StoreTransposed(at, v, from);                                                        \
        steps[0] = from - x;                                                                    \
        for (int c = 0; c < K; ++c) steps[c + 1] = at[c] - (rows + c * stride);                 \
    }

DQX_LANE_ROWS_KERNEL

#if DQX_X86
DQX_BEGIN_AVX2
namespace avx2 {
DQX_LANE_ROWS_KERNEL
}
DQX_END_AVX2
// GCC 12 takes the undefined source operand inside the 512-bit intrinsics
// for an uninitialised value.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
DQX_BEGIN_AVX512
namespace avx512 {
// The third expansion, for the sixteen-lane type, again in its own namespace so that RunRows can
// be named for each instruction set.
DQX_LANE_ROWS_KERNEL
}
DQX_END_AVX512
#pragma GCC diagnostic pop
#endif

using RowsRunner = void (*)(int32_t *, int, const int32_t *, int32_t *, int32_t *, ptrdiff_t *);

// Sums and additions that wrap; the value after each row stays as it was.
void CheckRows(const char *name, int lanes, RowsRunner run) {
    SCOPED_TRACE(name);
    // One value more than a row needs, so that each row is followed by a marker that the store
    // must not touch.
    const int stride = lanes + 1;
    std::vector<int32_t> rows(lanes * stride), x(lanes), columns(lanes * lanes), sums(lanes);
    // One entry for the distance x's pointer moved, then one for each row's pointer.
    std::vector<ptrdiff_t> steps(lanes + 1);
    for (int c = 0; c < lanes; ++c)
        for (int f = 0; f <= lanes; ++f)
            rows[c * stride + f] = f == lanes ? -77 : q24::Add(INT32_MAX - 5 * c, 1000 * f);
    // Odd places start near INT32_MIN and even ones are small, so the addition to the rows wraps
    // in some places and not in others.
    for (int f = 0; f < lanes; ++f) x[f] = f % 2 ? INT32_MIN + f : 3 * f + 1;
    // The kernel writes the rows in place, so the originals are needed for all three comparisons.
    const std::vector<int32_t> before = rows;
    run(rows.data(), stride, x.data(), columns.data(), sums.data(), steps.data());
    for (int f = 0; f < lanes; ++f) {
        int32_t want = 0;
        for (int c = 0; c < lanes; ++c) {
            // Register f holds value f of each row, with row c in lane c: the transposed layout.
            ASSERT_EQ(columns[f * lanes + c], before[c * stride + f]) << f << " " << c;
            want = q24::Add(want, before[c * stride + f]);
            // The kernel's callback returns each column unchanged, so the only difference after
            // the store is x[f], the same amount for each row.
            ASSERT_EQ(rows[c * stride + f], q24::Add(before[c * stride + f], x[f])) << f << " " << c;
        }
        ASSERT_EQ(sums[f], want) << f;
    }
    for (int c = 0; c < lanes; ++c) ASSERT_EQ(rows[c * stride + lanes], -77) << c;
    // The pointers move by the number of values handled, not by the stride, so going on to another
    // block of the same rows needs no correction.
    for (int i = 0; i <= lanes; ++i) ASSERT_EQ(steps[i], lanes) << i;
}

}  // namespace

TEST(Q24Lanes, RowsTurnedIntoColumnsAndBack) {
    CheckRows("scalar", 1, RunRows<q24::lanes::Scalar>);
#if DQX_LANES_NEON
    CheckRows("neon", 4, RunRows<q24::lanes::Neon>);
#endif
#if DQX_X86
    CheckRows("sse2", 4, RunRows<q24::lanes::Sse2>);
    if (dqx::cpu::Detected() >= dqx::cpu::Level::Avx2) CheckRows("avx2", 8, avx2::RunRows<q24::lanes::Avx2>);
    if (dqx::cpu::Detected() >= dqx::cpu::Level::Avx512)
        CheckRows("avx512", 16, avx512::RunRows<q24::lanes::Avx512>);
#endif
}

#if DQX_X86
namespace {

#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
DQX_BEGIN_AVX512
namespace avx512 {

// The sixteen-lane type's operations, register by register: the products,
// sums and differences, the sum of two products, and its rows' sums split
// into the first eight and the last eight rows (added to what is there).
void RunWide(const int32_t *a, const int32_t *b, size_t n, int32_t *mul, int32_t *add, int32_t *sub,
             int32_t *sumOfProducts) {
    using L = q24::lanes::Avx512;
    // Stops one register early because z is loaded from the register after x; the last sixteen
    // results are never written.
    for (size_t i = 0; i + 2 * L::kLanes <= n; i += L::kLanes) {
        const L::V x = L::Load(a + i), y = L::Load(b + i), z = L::Load(a + i + L::kLanes);
        L::Store(mul + i, L::Mul(x, y));
        L::Store(add + i, L::Add(x, y));
        L::Store(sub + i, L::Sub(L::Sub(L::Zero(), x), L::Splat(b[0])));
        // The fourth operand is itself a product, so the line checks x * y + z * (y * x). The gain
        // is a whole register of a, not limited to (-1, 1), and the test still expects the full
        // Q24 product.
        L::Store(sumOfProducts + i, L::MulSum(x, y, z, L::MulGain(y, L::Gain(x))));
    }
}

// Uses the LoadTransposed form with two sum pointers, which adds to what first and second hold.
// The transposed registers are not looked at; only the two sums are checked.
void RunSides(int32_t *rows, int32_t *first, int32_t *second) {
    using L = q24::lanes::Avx512;
    int32_t *at[L::kLanes];
    for (int c = 0; c < L::kLanes; ++c) at[c] = rows + c * L::kLanes;
    L::V v[L::kLanes];
    L::LoadTransposed(at, v, first, second);
}

}  // namespace avx512
DQX_END_AVX512
#pragma GCC diagnostic pop

}  // namespace

TEST(Q24Lanes, SixteenLanesInWordsFollowTheFixedPointRules) {
    // Returns before any AVX-512 kernel is called, and reports the test as skipped and not as
    // passed.
    if (dqx::cpu::Detected() < dqx::cpu::Level::Avx512) GTEST_SKIP() << "no AVX-512";
    const Operands o = MakeOperands();
    const size_t n = o.a.size();
    std::vector<int32_t> mul(n), add(n), sub(n), sums(n);
    avx512::RunWide(o.a.data(), o.b.data(), n, mul.data(), add.data(), sub.data(), sums.data());
    // The bound matches the kernel's, 2 * 16 values: beyond it the result vectors still hold their
    // initial zeros.
    for (size_t i = 0; i + 32 <= n; ++i) {
        ASSERT_EQ(mul[i], q24::Mul(o.a[i], o.b[i])) << o.a[i] << " * " << o.b[i];
        ASSERT_EQ(add[i], q24::Add(o.a[i], o.b[i]));
        ASSERT_EQ(sub[i], q24::Sub(q24::Neg(o.a[i]), o.b[0]));
        const int32_t z = o.a[i + 16], w = q24::Mul(o.b[i], o.a[i]);
        ASSERT_EQ(sums[i], q24::Add(q24::Mul(o.a[i], o.b[i]), q24::Mul(z, w))) << i;
    }
    // Rows summed apart by halves, wrapping, onto the values there.
    std::vector<int32_t> rows(16 * 16), first(16), second(16);
    // The entries sit near INT32_MAX, so eight of them already wrap when added, even in column 0
    // where no single entry has wrapped.
    for (int c = 0; c < 16; ++c)
        for (int f = 0; f < 16; ++f) rows[16 * c + f] = q24::Add(INT32_MAX - 7 * c, 1000 * f * (c + 1));
    for (int f = 0; f < 16; ++f) {
        first[f] = f % 3 ? INT32_MIN + f : f;
        second[f] = -f;
    }
    // The kernel adds onto these arrays, so their starting values have to be part of the expected
    // sums.
    const std::vector<int32_t> firstBefore = first, secondBefore = second;
    avx512::RunSides(rows.data(), first.data(), second.data());
    for (int f = 0; f < 16; ++f) {
        int32_t a = firstBefore[f], b = secondBefore[f];
        // Rows 0 to 7 go to first and rows 8 to 15 to second, each summed down column f.
        for (int c = 0; c < 8; ++c) {
            a = q24::Add(a, rows[16 * c + f]);
            b = q24::Add(b, rows[16 * (c + 8) + f]);
        }
        ASSERT_EQ(first[f], a) << f;
        ASSERT_EQ(second[f], b) << f;
    }
}
#endif
