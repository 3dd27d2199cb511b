// A FixedBiquad section whose coefficients are not ramping, copied into locals
// for the bass modules' sample loops. Each step gives the section's output
// bit for bit; the path from one output to the next is one multiply, one add
// and one shift long, the rest of the sum being formed beside it.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"
#include "filters/FixedBiquad.h"

struct SteadyBiquad {
    // For a section with rampLeft == 0 only.
    explicit SteadyBiquad(const FixedBiquad &s)
        : b0(s.b0), b1(s.b1), b2(s.b2), negA2(s.negA2), negA1Scaled(static_cast<uint64_t>(int64_t{s.negA1} * 256)),
          x1(s.x1), x2(s.x2), y1(s.y1), y2(s.y2) {}

    int32_t Step(int32_t x) {
        const int64_t in = x;
        const uint32_t rest = static_cast<uint32_t>(Mul(b0, in)) + static_cast<uint32_t>(Mul(b1, x1)) +
                              static_cast<uint32_t>(Mul(b2, x2)) + static_cast<uint32_t>(Mul(negA2, y2));
        // (negA1 y1 + 2^23 + rest 2^24) times 256, modulo 2^64: its upper 32
        // bits are the negA1 product rounded as q24::Mul rounds it, plus the
        // rest, wrapped; the arithmetic shift leaves them sign-extended for
        // the next step's multiply.
        uint64_t above = (static_cast<uint64_t>(rest) << 32) + (uint64_t{1} << 31);
#if defined(__GNUC__)
        // Keeps the sum below a plain two-operand add: merged into one
        // three-part address computation it would be slower on the path.
        __asm__("" : "+r"(above));
#endif
        const int64_t y = static_cast<int64_t>(negA1Scaled * static_cast<uint64_t>(y1) + above) >> 32;
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = y;
        return static_cast<int32_t>(y);
    }

    // Runs count inputs through the section; out may be in. The feed-forward
    // products, which do not wait on the outputs, are formed a chunk at a
    // time ahead of the recursion (several at once where the CPU allows, and
    // then in the loop of the previous chunk's recursion), so the recursion's
    // loop carries only the two feedback products.
    void Run(const int32_t *in, int32_t *out, int count);
    // Adds the section's output for each pair's sum L + R (wrapped) to both
    // samples of the pair: count interleaved stereo frames, in place.
    void AddToPairs(int32_t *frames, int count);
    // The section's outputs for the pairs' half sums Mul(L + R, kHalf), into out
    // (count samples, apart from the frames).
    void RunHalfSums(const int32_t *frames, int32_t *out, int count);

    void StoreTo(FixedBiquad &s) const {
        s.x1 = static_cast<int32_t>(x1);
        s.x2 = static_cast<int32_t>(x2);
        s.y1 = static_cast<int32_t>(y1);
        s.y2 = static_cast<int32_t>(y2);
    }

    // q24::Mul on values held sign-extended in 64 bits.
    static int32_t Mul(int64_t coefficient, int64_t v) {
        return static_cast<int32_t>((coefficient * v + q24::kRound) >> 24);
    }

    int64_t b0, b1, b2, negA2;
    uint64_t negA1Scaled;  // negA1 * 256
    int64_t x1, x2, y1, y2;  // int32 values
};
