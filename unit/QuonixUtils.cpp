/*
 * Reduces the system's wall-clock time to a millisecond count.
 */
#include "unit/QuonixUtils.h"

#include <sys/time.h>

namespace QuonixUtils {

int64_t GetCurrentTimeInMS() {
    timeval now{};
    gettimeofday(&now, nullptr);
    // Unsigned maths lets the product wrap; signed overflow would be undefined.
    uint32_t ms = static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_usec / 1000);
    return static_cast<int32_t>(ms);
}

}  // namespace QuonixUtils
