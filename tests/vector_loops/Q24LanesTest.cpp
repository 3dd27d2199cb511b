// Every lane type of the vector layer against the fixed-point rules, on the
// values where a wrong sign correction or rounding shows: the int32 limits,
// exact halves of the rounding and random operands.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "buffers/FixedPoint.h"
#include "buffers/Q24Lanes.h"
#include "support/TestRandom.h"

namespace {

// One pass of each operation over whole registers: out[k][i] for op k.
#define DQX_LANE_OPS_KERNEL                                                                  \
    template <class L>                                                                       \
    void RunOps(const int32_t *a, const int32_t *b, size_t n, int32_t *mul, int32_t *add,    \
                int32_t *sub, int32_t *shift) {                                              \
        for (size_t i = 0; i + L::kLanes <= n; i += L::kLanes) {                             \
            const typename L::V x = L::Load(a + i), y = L::Load(b + i);                      \
            L::Store(mul + i, L::Mul(x, y));                                                 \
            L::Store(add + i, L::Add(x, y));                                                 \
            L::Store(sub + i, L::Sub(L::Sub(L::Zero(), x), L::Splat(b[0])));                 \
            L::Store(shift + i, L::template ShiftRight<7>(x));                               \
        }                                                                                    \
    }

// The kernel is a macro so that the same text can be compiled again in the AVX2 section below. It
// steps by whole registers and leaves a remainder shorter than one register unwritten, so the
// operand count must be a multiple of the lane count.
DQX_LANE_OPS_KERNEL

#if DQX_X86
DQX_BEGIN_AVX2
namespace avx2 {
// The namespace keeps this copy of RunOps apart from the one above, and the caller picks it by its
// qualified name.
DQX_LANE_OPS_KERNEL
}
DQX_END_AVX2
#endif

struct Operands {
    // a[i] and b[i] form one operand pair. Both vectors must stay equally long, because the checks
    // take the count from a alone.
    std::vector<int32_t> a, b;
};

Operands MakeOperands() {
    // These 16 values make 256 pairs, which with the 4096 random ones gives 4352, a multiple of 8.
    // Adding a seventeenth would make 4385 and leave a tail that the vector kernels don't write
    // but Check compares. With 24 fractional bits, 0x7FFFFF * 1 stays just below half a unit and
    // -0x800000 * 1 is exactly minus a half.
    const int32_t edges[] = {0, 1, -1, INT32_MAX, INT32_MIN, INT32_MIN + 1, q24::kOne, -q24::kOne, q24::kHalf,
                             -q24::kHalf, 3, -3, 0x7FFFFF, -0x800000, 0x1000001, 123456789};
    Operands o;
    for (int32_t x : edges)
        for (int32_t y : edges) {
            // Each pair occurs in both orders, so a lane operation that treats its two operands
            // differently is noticed.
            o.a.push_back(x);
            o.b.push_back(y);
        }
    // 256 pairs of edges and 4096 of random values: whole registers of every type.
    dqx::test::Lcg rng{42};
    // The generator is local and starts from a fixed seed, so each lane type gets the same
    // operands and a failure can be repeated.
    for (int i = 0; i < 4096; ++i) {
        o.a.push_back(dqx::test::EdgeValue(rng));
        o.b.push_back(rng.Next());
    }
    return o;
}

using Runner = void (*)(const int32_t *, const int32_t *, size_t, int32_t *, int32_t *, int32_t *, int32_t *);

// The scalar q24 functions are the reference, and a lane type has to match them bit for bit. A
// failed ASSERT leaves just this function, so the calling test goes on to its next lane type.
void Check(const char *name, Runner run) {
    // The assertions sit on the same lines for each lane type; the trace tells which one failed.
    SCOPED_TRACE(name);
    const Operands o = MakeOperands();
    const size_t n = o.a.size();
    std::vector<int32_t> mul(n), add(n), sub(n), shift(n);
    // The four outputs have the same pointer type, so the compiler can't catch a wrong order: it
    // must be that of the kernel's parameters.
    run(o.a.data(), o.b.data(), n, mul.data(), add.data(), sub.data(), shift.data());
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(mul[i], q24::Mul(o.a[i], o.b[i])) << o.a[i] << " * " << o.b[i];
        ASSERT_EQ(add[i], q24::Add(o.a[i], o.b[i]));
        // The kernel spreads b[0] over a whole register, so the second operand here is b[0] at
        // each index and not b[i].
        ASSERT_EQ(sub[i], q24::Sub(q24::Neg(o.a[i]), o.b[0]));
        // The shift must carry the sign along: -3 >> 7 is -1, where a shift that fills with zeros
        // would give a large positive number.
        ASSERT_EQ(shift[i], o.a[i] >> 7);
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
    // DQX_X86 decides at build time whether this code exists, but the processor may still lack
    // AVX2, and running it there would stop the test with an illegal instruction. On such a
    // machine this lane type is left out.
    if (dqx::cpu::Detected() >= dqx::cpu::Level::Avx2) Check("avx2", avx2::RunOps<q24::lanes::Avx2>);
#endif
}

namespace {

// Interleaved pairs apart and back with their lanes swapped; the unsigned
// comparison of a against b lane by lane, and whether a register of a or b
// has a lane that is not 0; running sums of the products of four registers.
#define DQX_LANE_PAIRS_KERNEL                                                                 \
    template <class L>                                                                        \
    void RunPairs(const int32_t *a, const int32_t *b, size_t n, int32_t *swapped, int32_t *above, \
                  bool *any, int32_t *sums) {                                                 \
        for (size_t i = 0; i + 2 * L::kLanes <= n; i += 2 * L::kLanes) {                      \
            typename L::V even, odd;                                                          \
            L::LoadInterleaved(a + i, even, odd);                                             \
            L::StoreInterleaved(swapped + i, odd, even);                                      \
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

// The sums loop advances one register at a time but reads four, so its windows overlap: with 4
// lanes, sums[0] adds the products at 0, 4, 8 and 12. The last three registers of sums are
// therefore not written.
DQX_LANE_PAIRS_KERNEL

#if DQX_X86
DQX_BEGIN_AVX2
namespace avx2 {
DQX_LANE_PAIRS_KERNEL
}
DQX_END_AVX2
#endif

using PairsRunner = void (*)(const int32_t *, const int32_t *, size_t, int32_t *, int32_t *, bool *, int32_t *);

// The lanes argument must equal the kLanes of the kernel passed in. It sizes the array of flags,
// so passing 8 for a kernel of 4 lanes would make the kernel write past its end.
void CheckPairs(const char *name, int lanes, PairsRunner run) {
    SCOPED_TRACE(name);
    Operands o = MakeOperands();
    // Registers of zeros but one lane, then of zeros alone.
    for (int r = 0; r <= lanes + 1; ++r)
        for (int i = 0; i < lanes; ++i) {
            // With 4 lanes, r = 0 sets a lane of a alone, r = 1 to 3 set lane r of a and lane r -
            // 1 of b, r = 4 sets the last lane of b alone and r = 5 sets none. INT32_MIN has just
            // its top bit set and 1 just its lowest, so a test for zero that drops either end of a
            // lane fails.
            o.a.push_back(i == r ? INT32_MIN : 0);
            o.b.push_back(i == r - 1 ? 1 : 0);
        }
    // The interleaved load takes two registers at once, so the count is cut to a multiple of that.
    // For 4 and 8 lanes nothing is lost, with 4376 and 4432 operands; for one lane 4355 becomes
    // 4354.
    const size_t n = o.a.size() / (2 * lanes) * (2 * lanes);
    std::vector<int32_t> swapped(n), above(n), sums(n);
    // A std::vector<bool> packs its bits and has no array of bool to pass on, so the flags are
    // kept in chars, one for each register.
    std::vector<char> any(n / lanes);
    run(o.a.data(), o.b.data(), n, swapped.data(), above.data(), reinterpret_cast<bool *>(any.data()), sums.data());
    for (size_t i = 0; i < n; ++i) {
        // i ^ 1 is the other member of the pair: 0 and 1 change places, then 2 and 3. It stays in
        // range because n is even.
        ASSERT_EQ(swapped[i], o.a[i ^ 1]) << i;
        // The result is a mask, -1 for all bits set. The casts matter for negative values: -1
        // against 1 counts as above, since it is 0xFFFFFFFF without a sign.
        ASSERT_EQ(above[i], static_cast<uint32_t>(o.a[i]) > static_cast<uint32_t>(o.b[i]) ? -1 : 0) << i;
    }
    for (size_t r = 0; r < n / lanes; ++r) {
        bool want = false;
        for (int i = 0; i < lanes; ++i) want |= (o.a[r * lanes + i] | o.b[r * lanes + i]) != 0;
        ASSERT_EQ(static_cast<bool>(any[r]), want) << r;
    }
    // The loop ends where four registers no longer fit, as the kernel's does, so the unwritten end
    // of sums is not compared.
    for (size_t i = 0; i + 4 * lanes <= n; ++i) {
        int32_t want = 0;
        // Each product is rounded before it is added. Four products of 0.4 units give 0 this way,
        // while rounding their exact total of 1.6 would give 2, so a lane type that rounds once at
        // the end fails.
        for (size_t t = 0; t < 4; ++t) want = q24::Add(want, q24::Mul(o.a[i + t * lanes], o.b[i + t * lanes]));
        ASSERT_EQ(sums[i], want) << i;
    }
}

}  // namespace

TEST(Q24Lanes, InterleavedPairsComparisonsAndSums) {
    // The number is the lane count of the type beside it, and the two have to be changed together.
    CheckPairs("scalar", 1, RunPairs<q24::lanes::Scalar>);
#if DQX_LANES_NEON
    CheckPairs("neon", 4, RunPairs<q24::lanes::Neon>);
#endif
#if DQX_X86
    CheckPairs("sse2", 4, RunPairs<q24::lanes::Sse2>);
    if (dqx::cpu::Detected() >= dqx::cpu::Level::Avx2) CheckPairs("avx2", 8, avx2::RunPairs<q24::lanes::Avx2>);
#endif
}
