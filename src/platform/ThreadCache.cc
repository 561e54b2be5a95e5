#include "platform/ThreadCache.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <utility>
#include <vector>

#include "platform/Thread.h"

namespace platform {

namespace {

// A thread of the cache while it waits for work: lives on that thread's stack.
// A semaphore, not a condition variable or a bare futex: its wait spins a
// little before it sleeps, and under load the next connection mostly comes
// within that spin; a wait that always sleeps cost about a third more CPU
// per connection in the web server benchmark.
struct Waiter {
    std::function<void()> work;  // empty when the thread is to end
    std::binary_semaphore ready{0};
};

}  // namespace

struct ThreadCache::Shared {
    Shared(std::size_t maxIdleThreads, std::chrono::milliseconds idleTime)
        : maxIdle(maxIdleThreads), idleLimit(idleTime) {}

    const std::size_t maxIdle;
    const std::chrono::milliseconds idleLimit;

    // Held only to take a waiter from the list or put one on it.
    std::mutex lock;
    // The threads waiting for work, the last to finish at the back: it is
    // handed the next work first, its stack still warm.
    std::vector<Waiter*> idle;
    std::size_t threads = 0;
    bool keep = true;
    bool closing = false;
    std::condition_variable threadEnded;  // the destructor waits on it
};

ThreadCache::ThreadCache(std::size_t maxIdle, std::chrono::milliseconds idleLimit)
    : m_shared(std::make_shared<Shared>(maxIdle, idleLimit)) {
    m_shared->idle.reserve(maxIdle);
}

ThreadCache::~ThreadCache() {
    Shared& shared = *m_shared;
    std::unique_lock lock(shared.lock);
    shared.closing = true;
    for (Waiter* waiter : std::exchange(shared.idle, {})) {
        waiter->ready.release();  // no work: the thread ends
    }
    shared.threadEnded.wait(lock, [&] { return shared.threads == 0; });
}

bool ThreadCache::Run(std::function<void()> body) {
    Shared& shared = *m_shared;
    Waiter* waiter = nullptr;
    {
        std::lock_guard lock(shared.lock);
        if (!shared.idle.empty()) {
            waiter = shared.idle.back();
            shared.idle.pop_back();
        } else {
            ++shared.threads;
        }
    }
    if (waiter != nullptr) {
        // Taken off the list, the waiter is this call's alone.
        waiter->work = std::move(body);
        waiter->ready.release();
        return true;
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
    Waiter waiter;
    for (;;) {
        body();
        // What the work captured is released before the thread waits.
        body = nullptr;
        {
            std::lock_guard lock(shared.lock);
            if (shared.closing || !shared.keep || shared.idle.size() >= shared.maxIdle) {
                break;
            }
            shared.idle.push_back(&waiter);
        }
        if (!waiter.ready.try_acquire_for(shared.idleLimit)) {
            std::unique_lock lock(shared.lock);
            const auto at = std::find(shared.idle.begin(), shared.idle.end(), &waiter);
            if (at != shared.idle.end()) {
                shared.idle.erase(at);
                break;  // idle too long: nobody can hand it work any more
            }
            // Taken off the list just now: the work is on its way.
            lock.unlock();
            waiter.ready.acquire();
        }
        if (!waiter.work) {
            break;  // let go
        }
        body = std::move(waiter.work);
        waiter.work = nullptr;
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
        for (Waiter* waiter : std::exchange(shared.idle, {})) {
            waiter->ready.release();
        }
        shared.idle.reserve(shared.maxIdle);
    }
}

std::size_t ThreadCache::ThreadCount() const {
    std::lock_guard lock(m_shared->lock);
    return m_shared->threads;
}

std::size_t ThreadCache::IdleCount() const {
    std::lock_guard lock(m_shared->lock);
    return m_shared->idle.size();
}

}  // namespace platform
