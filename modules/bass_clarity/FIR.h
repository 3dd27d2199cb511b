// Block FIR filter for one channel of interleaved Q24 samples: plain causal
// convolution carried from block to block.
#pragma once

#include <cstdint>

#include "buffers/FixedPoint.h"

class FIR {
public:
    FIR();
    ~FIR();
    FIR(const FIR &) = delete;
    FIR &operator=(const FIR &) = delete;

    // 1 on success, 0 on bad arguments (nothing changed) or a failed allocation (not ready).
    int LoadCoefficients(const int *values, int taps, int blockLength);
    void Reset();
    // Filters count samples at the given stride in place; count is at most the
    // block length, the rest of the block is taken as zeros.
    void FilterSamplesInterleaved(int *samples, int count, int stride);

    int32_t *history;       // taps - 1 old inputs, then the current block
    dqx::q24 *coefficients;  // coefficient k weights the input k samples back
    int32_t *blockInput;
    // The history as biased doubles and the coefficients as multipliers, for
    // the exact fused multiply-add form (see buffers/ExactQ24.h); it runs for
    // a block whose inputs all fit its range.
    double *operands;
    double *multipliers;
    // The coefficients as lane gains (see buffers/Q24Lanes.h), when all are
    // inside (-1, 1): one rounding multiply per product on NEON.
    int32_t *gains;
    int32_t historySize;    // entries of history and operands (taps + blockLength + 1 at least)
    int64_t offsetSum;      // what the exact form's sums carry besides the products
    bool coefficientsFit;
    bool coefficientsAreGains;
    int32_t taps;
    int32_t blockLength;
    bool ready;
};
