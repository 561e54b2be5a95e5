#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary start, from a monotonic clock; wraps every
// 2^32 ms (about 49.7 days). Compare two readings by unsigned subtraction.
[[nodiscard]] uint32_t GetTickCount();

}  // namespace platform
