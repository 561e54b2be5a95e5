/*
 * Waits on one kernel object in slices until it is signalled, abandoned or failed, or until a
 * deadline on the steady clock has passed.
 */
#include "platform/win32/KernelWait.h"

#include <chrono>

#include "platform/WaitResult.h"
#include "platform/win32/Win32.h"

namespace platform {

KernelWaitResult WaitForKernelObject(void* handle, uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so time spent between slices counts against the limit.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    DWORD slice = timeoutMs;
    for (;;) {
        switch (WaitForSingleObject(handle, slice)) {
            case WAIT_OBJECT_0:
                return KernelWaitResult::kSignaled;
            case WAIT_ABANDONED:
                return KernelWaitResult::kAbandoned;
            case WAIT_TIMEOUT:
                break;
            default:
                return KernelWaitResult::kFailed;
        }
        if (timeoutMs == kInfinite) {
            continue;  // not reached: an infinite wait does not time out
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return KernelWaitResult::kTimeout;
        }
        // What is left, rounded up to whole milliseconds.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        // For example, a 100 ms wait that the system ends after 98.4 ms leaves 1.6 ms, rounded up
        // to a 2 ms slice; while any time remains, the slice is never zero.
        slice = static_cast<DWORD>(left);
    }
}

}  // namespace platform
