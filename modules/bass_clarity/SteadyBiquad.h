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
        : b0(s.b0), b1(s.b1), b2(s.b2), negA1(s.negA1), negA2(s.negA2), x1(s.x1), x2(s.x2), y1(s.y1), y2(s.y2) {}

    int32_t Step(int32_t x) {
        const int32_t rest =
            q24::Add(q24::Add(q24::Mul(b0, x), q24::Mul(b1, x1), q24::Mul(b2, x2)), q24::Mul(negA2, y2));
        // The rest placed from bit 24 up of the negA1 product: the product's
        // rounded value then comes out of the shift already added to it, and
        // the low 32 bits are the section's wrapped sum.
        uint64_t above = (static_cast<uint64_t>(static_cast<uint32_t>(rest)) << 24) + q24::kRound;
#if defined(__GNUC__)
        // Keeps the sum below a plain two-operand add: merged into one
        // three-part address computation it would be slower on the path.
        __asm__("" : "+r"(above));
#endif
        const uint64_t sum = static_cast<uint64_t>(static_cast<int64_t>(negA1) * y1) + above;
        const int32_t y = static_cast<int32_t>(static_cast<uint32_t>(sum >> 24));
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }

    void StoreTo(FixedBiquad &s) const {
        s.x1 = x1;
        s.x2 = x2;
        s.y1 = y1;
        s.y2 = y2;
    }

    int32_t b0, b1, b2, negA1, negA2;
    int32_t x1, x2, y1, y2;
};
