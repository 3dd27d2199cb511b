#include "modules/eq_gain/SoftwareLimiter.h"

#include <cstring>

#include "buffers/FixedPoint.h"

SoftwareLimiter::SoftwareLimiter()
    : smoothKeep(15097817),  // 0.8999
      smoothTake(1676044),   // 0.0999
      releaseStep(1678),     // 0.0001
      releaseKeep(16775538), // 0.9999
      gateLevel(q24::kOne - 1),
      idleTarget(q24::kOne),
      appliedGain(q24::kOne),
      smoothedTarget(q24::kOne),
      writePos(0),
      limiting(false) {
    ResetLimiter();
}

void SoftwareLimiter::SetGate(float level) {
    // A negative gate would let the hard limit divide by a zero sample.
    int32_t gate = q24::FromFloat(level);
    gateLevel = gate < 0 ? 0 : gate;
}

void SoftwareLimiter::ResetLimiter() {
    memset(delayLine, 0, sizeof delayLine);
    memset(peakTree, 0, sizeof peakTree);
    limiting = false;
    writePos = 0;
    appliedGain = q24::kOne;
    smoothedTarget = q24::kOne;
}

int SoftwareLimiter::Process(int sample) {
    const int32_t a = q24::Abs(sample);
    // |INT32_MIN| does not fit: compare magnitudes as unsigned.
    const uint32_t mag = static_cast<uint32_t>(a);

    if (mag > static_cast<uint32_t>(gateLevel)) {
        if (!limiting) memset(peakTree, 0, sizeof peakTree);
        limiting = true;
    }

    uint32_t peak = 0;
    if (limiting) {
        // Leaf level 8 starts at 0, level L at 512 - 2^(L+1).
        int c = writePos;
        uint32_t v = mag;
        for (int level = 8; level >= 1; --level) {
            int32_t *row = peakTree + (512 - (2 << level));
            row[c] = static_cast<int32_t>(v);
            uint32_t sibling = static_cast<uint32_t>(row[c ^ 1]);
            c >>= 1;
            if (sibling > v) v = sibling;
        }
        peak = v;
        if (peak <= static_cast<uint32_t>(gateLevel)) limiting = false;
    }

    delayLine[writePos] = sample;
    writePos = (writePos + 1) & 255;
    const int32_t y = delayLine[writePos];

    int32_t target = idleTarget;
    if (limiting) {
        // peak > gate >= 0, so the quotient is below 1.0.
        target = static_cast<int32_t>((static_cast<int64_t>(gateLevel) * q24::kOne) / static_cast<int64_t>(peak));
    }

    smoothedTarget = q24::Add(q24::Mul(smoothedTarget, smoothKeep), q24::Mul(target, smoothTake));
    int32_t release = q24::Add(releaseStep, q24::Mul(appliedGain, releaseKeep));
    appliedGain = smoothedTarget < release ? smoothedTarget : release;

    int32_t out = q24::Mul(appliedGain, y);
    uint32_t absY = static_cast<uint32_t>(q24::Abs(y));
    if (static_cast<uint32_t>(q24::Abs(out)) > static_cast<uint32_t>(gateLevel) && absY != 0) {
        appliedGain = static_cast<int32_t>((static_cast<int64_t>(gateLevel) * q24::kOne) / static_cast<int64_t>(absY));
        out = q24::Mul(appliedGain, y);
    }
    return out;
}
