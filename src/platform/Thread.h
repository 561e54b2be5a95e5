#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <functional>
#include <thread>

namespace platform {

// A thread that is joined when its owner is destroyed, unless detached.
class Thread {
public:
    Thread() = default;
    explicit Thread(std::function<void()> body);
    ~Thread();
    Thread(Thread&&) noexcept = default;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts a thread that nobody joins, detached from its creation. Returns
    // false when it could not be started.
    [[nodiscard]] static bool StartDetached(std::function<void()> body);

    void Join();
    void Detach();
    [[nodiscard]] bool Joinable() const { return m_thread.joinable(); }

private:
    std::thread m_thread;
};

// The kernel's identifier of the calling thread (what gettid() gives on
// Linux, GetCurrentThreadId on Windows).
[[nodiscard]] uint32_t CurrentThreadId();

}  // namespace platform
