/*
 * Wraps an auto-reset Win32 event created unsignalled: Release sets it, waking one waiter or
 * leaving it set for the next acquire, so repeated releases collapse into one. The constructor
 * throws std::system_error when the event cannot be created.
 */
#include "platform/BinarySemaphore.h"

#include <system_error>

#include "platform/WaitResult.h"
#include "platform/win32/KernelWait.h"
#include "platform/win32/Win32.h"

namespace platform {

struct BinarySemaphore::Native {
    Native() : event(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
        if (event == nullptr) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateEvent");
        }
    }
    ~Native() { CloseHandle(event); }
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

    const HANDLE event;
};

BinarySemaphore::BinarySemaphore() : m_native(std::make_unique<Native>()) {}

BinarySemaphore::~BinarySemaphore() = default;

void BinarySemaphore::Release() { SetEvent(m_native->event); }

void BinarySemaphore::Acquire() { (void)WaitForKernelObject(m_native->event, kInfinite); }

bool BinarySemaphore::TryAcquireFor(std::chrono::milliseconds timeout) {
    // A zero or negative timeout polls once; values of kInfinite or more become kInfinite - 1 so
    // that a long timeout stays bounded.
    const auto ms = timeout.count() <= 0 ? 0 : timeout.count() >= kInfinite ? kInfinite - 1 : timeout.count();
    return WaitForKernelObject(m_native->event, static_cast<uint32_t>(ms)) == KernelWaitResult::kSignaled;
}

}  // namespace platform
