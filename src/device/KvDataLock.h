#pragma once

#include <mutex>

#include "platform/KvExport.h"

// The lock that guards the record files. The application makes one for the
// process and every request record carries it to the modules, which take it
// around their own record-file work. Recursive, and Lockable, so
// std::lock_guard works with it.
class KV_SDK_EXPORT KvDataLock {
public:
    KvDataLock();
    ~KvDataLock();
    KvDataLock(const KvDataLock&) = delete;
    KvDataLock& operator=(const KvDataLock&) = delete;

    void Enter();
    [[nodiscard]] bool TryEnter();
    void Leave();

    void lock() { Enter(); }
    bool try_lock() { return TryEnter(); }
    void unlock() { Leave(); }

private:
    std::recursive_mutex m_mutex;
};
