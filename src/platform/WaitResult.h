#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>

namespace platform {

// Outcome of a bounded wait on an event or a mutex.
enum class WaitResult {
    Signaled,   // the object was signalled (event) or is now owned (mutex)
    Timeout,    // the time-out ran out first
    Abandoned,  // mutex only: its owner ended while holding it; the caller owns it now
    Failed,     // the wait could not be made at all
};

// Time-out value that never runs out.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

}  // namespace platform
