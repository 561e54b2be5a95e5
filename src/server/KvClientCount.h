#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kv {

// The server's clients at work: each connection's client thread, and each
// device-message module call, from its start to its end. The one count the
// log shows and a stop waits on.
class KvClientCount {
public:
    // The count with the new client / without the one that ended.
    uint32_t Enter();
    uint32_t Leave();
    [[nodiscard]] uint32_t Current() const;

    // Waits up to timeout until no client is at work; true when none is.
    bool WaitUntilNone(std::chrono::milliseconds timeout);

private:
    mutable std::mutex m_lock;
    std::condition_variable m_none;
    uint32_t m_count = 0;
};

}  // namespace kv
