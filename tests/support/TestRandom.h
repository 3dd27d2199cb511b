// Repeatable pseudo-random inputs for the comparison tests.
#pragma once

#include <cstdint>

namespace dqx::test {

// Linear congruential generator (Numerical Recipes constants).
struct Lcg {
    uint32_t state;
    // The next value, arithmetically shifted right by `shift`.
    int32_t Next(int shift = 0) {
        state = state * 1664525u + 1013904223u;
        return static_cast<int32_t>(state) >> shift;
    }
};

// A value that often sits at an edge: the int32 limits, the Q24 range, small
// values, or any 32-bit value.
inline int32_t EdgeValue(Lcg &rng) {
    const int32_t v = rng.Next();
    switch (static_cast<uint32_t>(v) >> 29) {
        case 0: return INT32_MIN;
        case 1: return INT32_MAX;
        case 2: return v >> 7;  // Q24 range
        case 3: return v >> 20;
        default: return v;
    }
}

}  // namespace dqx::test
