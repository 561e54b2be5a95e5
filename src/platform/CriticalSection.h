#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <memory>

namespace platform {

// A recursive in-process lock: a recursive mutex on Linux, a critical
// section on Windows. Meets the Lockable requirements, so std::lock_guard and
// std::unique_lock work with it.
class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter();
    [[nodiscard]] bool TryEnter();
    void Leave();

    void lock() { Enter(); }
    bool try_lock() { return TryEnter(); }
    void unlock() { Leave(); }

private:
    struct Native;
    const std::unique_ptr<Native> m_native;
};

}  // namespace platform
