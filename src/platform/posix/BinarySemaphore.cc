/*
 * Keeps a std::binary_semaphore behind a heap-allocated Native, and forwards Release, Acquire and
 * a timed TryAcquireFor to it.
 */
#include "platform/BinarySemaphore.h"

#include <semaphore>

namespace platform {

struct BinarySemaphore::Native {
    // Starts at zero, so the first Acquire blocks until some thread calls Release.
    std::binary_semaphore semaphore{0};
};

BinarySemaphore::BinarySemaphore() : m_native(std::make_unique<Native>()) {}

BinarySemaphore::~BinarySemaphore() = default;

void BinarySemaphore::Release() { m_native->semaphore.release(); }

void BinarySemaphore::Acquire() { m_native->semaphore.acquire(); }

bool BinarySemaphore::TryAcquireFor(std::chrono::milliseconds timeout) {
    return m_native->semaphore.try_acquire_for(timeout);
}

}  // namespace platform
