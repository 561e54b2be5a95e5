#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>

#include "platform/NamedMutex.h"
#include "platform/WaitResult.h"

namespace platform {

// One bounded wait on a named mutex, and the release that goes with it. The
// wait is made on construction; when it gave ownership (Signaled, or
// Abandoned: a holder died with it) the hold lets the mutex go at the end of
// its life unless Release came first. What to do with each outcome is the
// caller's: a writer may give up on an abandoned mutex, a reader go on.
class NamedMutexHold {
public:
    NamedMutexHold(NamedMutex& mutex, uint32_t timeoutMs);
    ~NamedMutexHold();
    NamedMutexHold(const NamedMutexHold&) = delete;
    NamedMutexHold& operator=(const NamedMutexHold&) = delete;

    [[nodiscard]] WaitResult Result() const { return m_result; }
    // Whether this hold owns the mutex now.
    [[nodiscard]] bool Held() const { return m_held; }
    // Lets the mutex go now. False when the hold did not own it, or the mutex
    // said the caller did not own it.
    bool Release();

private:
    NamedMutex& m_mutex;
    WaitResult m_result;
    bool m_held;
};

}  // namespace platform
