#include "platform/ThreadCache.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Thread.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 30s;

// A gate that bodies wait at until the test opens it, and that counts them.
class Gate {
public:
    void Arrive() {
        std::unique_lock lock(m_lock);
        ++m_arrived;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }
    bool WaitForArrivals(int count) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, kTimeout, [&] { return m_arrived >= count; });
    }
    void Open() {
        std::lock_guard lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_arrived = 0;
    bool m_open = false;
};

// Thread identifiers of the bodies run so far, and how many ran.
class Runs {
public:
    void Record() {
        std::lock_guard lock(m_lock);
        m_threads.insert(platform::CurrentThreadId());
        ++m_count;
        m_changed.notify_all();
    }
    bool WaitForCount(int count) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, kTimeout, [&] { return m_count >= count; });
    }
    std::size_t Threads() {
        std::lock_guard lock(m_lock);
        return m_threads.size();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::set<uint32_t> m_threads;
    int m_count = 0;
};

// In every test the cache comes last, so that it ends first: its end waits
// for its threads, which may still be leaving what their bodies used.

TEST(ThreadCacheTest, WorkAfterWorkRunsOnTheThreadThatFinishedIt) {
    Runs runs;
    platform::ThreadCache cache;
    constexpr int kBodies = 50;
    for (int i = 0; i < kBodies; ++i) {
        ASSERT_TRUE(cache.Run([&] { runs.Record(); }));
        ASSERT_TRUE(runs.WaitForCount(i + 1));
        // Once the thread waits for work, the next body is its.
        ASSERT_TRUE(kvtest::WaitUntil([&] { return cache.IdleCount() == 1; }, kTimeout));
    }
    EXPECT_EQ(runs.Threads(), 1u);
    EXPECT_EQ(cache.ThreadCount(), 1u);
}

TEST(ThreadCacheTest, BodiesNeverWaitForEachOther) {
    constexpr int kBodies = 40;
    Gate gate;
    Gate second;
    Runs runs;
    platform::ThreadCache cache(4);
    // Every body waits until all have started: a cache that held one back
    // until another finished would never get them all to the gate.
    for (int i = 0; i < kBodies; ++i) {
        ASSERT_TRUE(cache.Run([&] {
            gate.Arrive();
            runs.Record();
        }));
    }
    ASSERT_TRUE(gate.WaitForArrivals(kBodies));
    EXPECT_EQ(cache.ThreadCount(), static_cast<std::size_t>(kBodies));
    gate.Open();
    ASSERT_TRUE(runs.WaitForCount(kBodies));
    EXPECT_EQ(runs.Threads(), static_cast<std::size_t>(kBodies));
    // No more than four wait for work; the others end.
    EXPECT_TRUE(kvtest::WaitUntil([&] { return cache.ThreadCount() == 4 && cache.IdleCount() == 4; }, kTimeout));

    // The kept threads take the next bodies, and more start when needed.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(cache.Run([&] { second.Arrive(); }));
    }
    ASSERT_TRUE(second.WaitForArrivals(6));
    EXPECT_EQ(cache.ThreadCount(), 6u);
    EXPECT_EQ(cache.IdleCount(), 0u);
    second.Open();
}

TEST(ThreadCacheTest, IdleThreadsEndAfterTheIdleLimit) {
    Runs runs;
    platform::ThreadCache cache(8, 20ms);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(cache.Run([&] { runs.Record(); }));
    }
    ASSERT_TRUE(runs.WaitForCount(3));
    EXPECT_TRUE(kvtest::WaitUntil([&] { return cache.ThreadCount() == 0; }, kTimeout));
}

TEST(ThreadCacheTest, NotKeepingEndsIdleThreadsAndThoseThatFinishLater) {
    Runs runs;
    Gate gate;
    platform::ThreadCache cache;
    ASSERT_TRUE(cache.Run([&] { runs.Record(); }));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return cache.IdleCount() == 1; }, kTimeout));
    ASSERT_TRUE(cache.Run([&] { gate.Arrive(); }));
    ASSERT_TRUE(gate.WaitForArrivals(1));

    cache.KeepIdle(false);
    // The busy thread goes on; it ends when its body does.
    EXPECT_EQ(cache.ThreadCount(), 1u);
    gate.Open();
    EXPECT_TRUE(kvtest::WaitUntil([&] { return cache.ThreadCount() == 0; }, kTimeout));

    // Work still runs while nothing is kept, and keeping again keeps.
    ASSERT_TRUE(cache.Run([&] { runs.Record(); }));
    ASSERT_TRUE(runs.WaitForCount(2));
    EXPECT_TRUE(kvtest::WaitUntil([&] { return cache.ThreadCount() == 0; }, kTimeout));
    cache.KeepIdle(true);
    ASSERT_TRUE(cache.Run([&] { runs.Record(); }));
    EXPECT_TRUE(kvtest::WaitUntil([&] { return cache.IdleCount() == 1; }, kTimeout));
}

TEST(ThreadCacheTest, DestructionWaitsForBodiesAtWorkAndEndsIdleThreads) {
    Runs runs;
    Gate gate;
    std::atomic<bool> finished{false};
    auto cache = std::make_unique<platform::ThreadCache>();
    ASSERT_TRUE(cache->Run([&] { runs.Record(); }));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return cache->IdleCount() == 1; }, kTimeout));
    ASSERT_TRUE(cache->Run([&] {
        gate.Arrive();
        finished = true;
    }));
    ASSERT_TRUE(gate.WaitForArrivals(1));

    std::atomic<bool> finishedFirst{false};
    std::thread destroyer([&] {
        cache.reset();
        finishedFirst = finished.load();
    });
    gate.Open();
    destroyer.join();
    EXPECT_TRUE(finishedFirst.load());
}

}  // namespace
