#include "platform/ThreadCache.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/Thread.h"

namespace platform {

struct ThreadCache::Shared {
    Shared(std::size_t maxIdleThreads, std::chrono::milliseconds idleTime)
        : maxIdle(maxIdleThreads), idleLimit(idleTime) {}

    const std::size_t maxIdle;
    const std::chrono::milliseconds idleLimit;

    std::mutex lock;
    std::condition_variable workReady;    // idle threads wait on it
    std::condition_variable threadEnded;  // the destructor waits on it
    // Work handed to idle threads: never more items than idle threads, so
    // every item has a thread that takes it at once.
    std::deque<std::function<void()>> work;
    std::size_t threads = 0;
    std::size_t idle = 0;
    // Raised when idle threads are let go: those idle since before the raise end.
    std::uint64_t releases = 0;
    bool keep = true;
    bool closing = false;
};

ThreadCache::ThreadCache(std::size_t maxIdle, std::chrono::milliseconds idleLimit)
    : m_shared(std::make_shared<Shared>(maxIdle, idleLimit)) {}

ThreadCache::~ThreadCache() {
    Shared& shared = *m_shared;
    std::unique_lock lock(shared.lock);
    shared.closing = true;
    shared.workReady.notify_all();
    shared.threadEnded.wait(lock, [&] { return shared.threads == 0; });
}

bool ThreadCache::Run(std::function<void()> body) {
    Shared& shared = *m_shared;
    {
        std::lock_guard lock(shared.lock);
        if (shared.idle > shared.work.size()) {
            shared.work.push_back(std::move(body));
            // Notified under the lock: an idle thread that times out at the
            // same moment must find the item (it checks under the lock too).
            shared.workReady.notify_one();
            return true;
        }
        ++shared.threads;
    }
    const bool started = Thread::StartDetached(
        [cache = m_shared, first = std::move(body)]() mutable { Serve(cache, std::move(first)); });
    if (!started) {
        std::lock_guard lock(shared.lock);
        --shared.threads;
        shared.threadEnded.notify_all();
    }
    return started;
}

void ThreadCache::Serve(const std::shared_ptr<Shared>& cache, std::function<void()> body) {
    Shared& shared = *cache;
    for (;;) {
        body();
        // What the work captured is released before the thread idles.
        body = nullptr;

        std::unique_lock lock(shared.lock);
        if (shared.closing || !shared.keep || shared.idle >= shared.maxIdle) {
            break;
        }
        ++shared.idle;
        const std::uint64_t releases = shared.releases;
        shared.workReady.wait_for(lock, shared.idleLimit, [&] {
            return !shared.work.empty() || shared.closing || shared.releases != releases;
        });
        --shared.idle;
        // Work queued while this thread was counted idle may be meant for it:
        // it is taken even when the thread was asked to end.
        if (shared.work.empty()) {
            break;
        }
        body = std::move(shared.work.front());
        shared.work.pop_front();
    }
    std::lock_guard lock(shared.lock);
    --shared.threads;
    shared.threadEnded.notify_all();
}

void ThreadCache::KeepIdle(bool keep) {
    Shared& shared = *m_shared;
    std::lock_guard lock(shared.lock);
    shared.keep = keep;
    if (!keep) {
        ++shared.releases;
        shared.workReady.notify_all();
    }
}

std::size_t ThreadCache::ThreadCount() const {
    std::lock_guard lock(m_shared->lock);
    return m_shared->threads;
}

std::size_t ThreadCache::IdleCount() const {
    std::lock_guard lock(m_shared->lock);
    return m_shared->idle;
}

}  // namespace platform
