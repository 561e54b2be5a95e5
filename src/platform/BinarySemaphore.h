#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <chrono>
#include <memory>

namespace platform {

// A binary semaphore, released by one thread and waited for by another; a
// release while it is released already changes nothing. On Linux the C++
// library's std::binary_semaphore, whose wait spins a little before it
// sleeps. On Windows the system's auto-reset event: there the library's
// semaphore rests on atomic waits that GCC 12 implements without a platform
// wait, and a release can be missed (GCC bug 106183).
class BinarySemaphore {
public:
    BinarySemaphore();
    ~BinarySemaphore();
    BinarySemaphore(const BinarySemaphore&) = delete;
    BinarySemaphore& operator=(const BinarySemaphore&) = delete;

    void Release();
    void Acquire();
    // False when timeout passed first.
    [[nodiscard]] bool TryAcquireFor(std::chrono::milliseconds timeout);

private:
    struct Native;
    const std::unique_ptr<Native> m_native;
};

}  // namespace platform
