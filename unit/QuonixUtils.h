#pragma once

#include <cstdint>

namespace QuonixUtils {
// Wall-clock milliseconds, formed in signed 32-bit arithmetic (it wraps) and
// sign-extended; only differences of two readings are meaningful.
int64_t GetCurrentTimeInMS();
}  // namespace QuonixUtils
