#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace platform {

// Detached threads that, when their work is done, wait a while for the next
// piece of work instead of ending: starting a thread costs far more than
// handing it work. Work never waits for a thread: when no idle thread is
// there, a new one is started, so the cache never limits how much runs at
// once. Idle threads beyond maxIdle, or idle longer than idleLimit, end.
class ThreadCache {
public:
    static constexpr std::size_t kDefaultMaxIdle = 64;
    static constexpr std::chrono::milliseconds kDefaultIdleLimit{30000};

    explicit ThreadCache(std::size_t maxIdle = kDefaultMaxIdle,
                         std::chrono::milliseconds idleLimit = kDefaultIdleLimit);
    // Ends the idle threads and waits until every thread of the cache has
    // ended, those still at work included.
    ~ThreadCache();
    ThreadCache(const ThreadCache&) = delete;
    ThreadCache& operator=(const ThreadCache&) = delete;

    // Runs body on an idle thread, or on a new one. False (body not run) when
    // no thread could be started.
    [[nodiscard]] bool Run(std::function<void()> body);

    // keep false: ends the idle threads now, and threads that finish their
    // work end too instead of waiting for more; true (the start): they wait.
    void KeepIdle(bool keep);

    // Threads of the cache, at work or idle; threads waiting for work.
    [[nodiscard]] std::size_t ThreadCount() const;
    [[nodiscard]] std::size_t IdleCount() const;

private:
    struct Shared;
    static void Serve(const std::shared_ptr<Shared>& shared, std::function<void()> body);

    // Shared with the threads, which may still be on their way out when the
    // cache itself has gone.
    std::shared_ptr<Shared> m_shared;
};

}  // namespace platform
