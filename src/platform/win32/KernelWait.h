#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>

namespace platform {

// What a bounded wait on one kernel object gave.
enum class KernelWaitResult { kSignaled, kAbandoned, kTimeout, kFailed };

// Waits on a kernel object (a HANDLE) for timeoutMs (kInfinite: no limit).
// The system's waits run on its timer ticks and may end a little early; this
// one waits again for what is left, so a time-out comes no earlier than
// timeoutMs.
[[nodiscard]] KernelWaitResult WaitForKernelObject(void* handle, uint32_t timeoutMs);

}  // namespace platform
