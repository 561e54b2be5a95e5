#include "modules/KvModule.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace kv;

namespace {

TEST(KvModuleTest, NameAndVersionAreKeptAsGiven) {
    // The entry keeps copies: the caller's texts change and go away.
    std::string name = "KvLoginModule.dll";
    auto version = std::make_unique<std::string>("4.2");
    const KvModule entry(name.c_str(), version->c_str());
    name.assign(40, 'x');
    version->assign(40, 'y');
    version.reset();
    EXPECT_EQ(entry.GetName(), "KvLoginModule.dll");
    ASSERT_NE(entry.GetVersion(), nullptr);
    EXPECT_STREQ(entry.GetVersion(), "4.2");
    const KvModule none("KvLoginModule.dll", nullptr);
    EXPECT_EQ(none.GetVersion(), nullptr);
}

TEST(KvModuleTest, UseCountSteps) {
    struct Step {
        bool raise;
        int result;
        int count;
    };
    const Step steps[] = {
        {false, -1, 0},  // lowered below 0: held at 0, reported as -1
        {true, 1, 1},   {true, 2, 2}, {false, 1, 1}, {false, 0, 0}, {false, -1, 0},  // and again
        {true, 1, 1},
    };
    KvModule entry("KvTestModule.dll", "1.0");
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(index++);
        EXPECT_EQ(entry.AdjustUseCount(step.raise), step.result);
        EXPECT_EQ(entry.GetUseCount(), step.count);
    }
}

TEST(KvModuleTest, TryLockWaitsForRunningCallsToEnd) {
    KvModule entry("KvTestModule.dll", "1.0");
    entry.AdjustUseCount(true);
    entry.AdjustUseCount(true);
    EXPECT_FALSE(entry.TryLock());
    EXPECT_FALSE(entry.IsLocked());
    entry.AdjustUseCount(false);
    EXPECT_FALSE(entry.TryLock());
    entry.AdjustUseCount(false);
    EXPECT_TRUE(entry.TryLock());
    EXPECT_TRUE(entry.IsLocked());
    EXPECT_FALSE(entry.TryLock());  // already locked
    EXPECT_TRUE(entry.Unlock());
    EXPECT_FALSE(entry.Unlock());  // not locked any more
    EXPECT_FALSE(entry.IsLocked());
}

TEST(KvModuleTest, WaitIdleSeesTheLastCallEnd) {
    KvModule entry("KvTestModule.dll", "1.0");
    EXPECT_TRUE(entry.WaitIdle(0));
    entry.WaitAndEnter();
    EXPECT_FALSE(entry.WaitIdle(0));
    std::thread caller([&] { entry.Leave(); });
    EXPECT_TRUE(entry.WaitIdle(60000));
    caller.join();
    EXPECT_EQ(entry.GetUseCount(), 0);
}

// Several threads make calls while the upgrade path tries to lock: the lock
// is only taken with no call running, and no call starts while it is held.
TEST(KvModuleTest, ConcurrentCallsAndTryLockExcludeEachOther) {
    KvModule entry("KvTestModule.dll", "1.0");
    constexpr int kThreads = 4;
    constexpr int kCallsPerThread = 2000;
    std::atomic<int> started{0};
    std::atomic<int> startedWhileLocked{0};
    std::atomic<bool> lockHeld{false};

    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                entry.WaitAndEnter();
                if (lockHeld.load() || entry.IsLocked()) {
                    ++startedWhileLocked;
                }
                ++started;
                entry.Leave();
            }
        });
    }

    // Lock once calls are under way; try-lock fails while any runs.
    while (started.load() < kThreads * kCallsPerThread / 4) {
        std::this_thread::yield();
    }
    while (!entry.TryLock()) {
        std::this_thread::yield();
    }
    lockHeld = true;
    EXPECT_EQ(entry.GetUseCount(), 0);
    const int startedAtLock = started.load();
    // The callers that are not done yet queue up behind the lock.
    if (startedAtLock < kThreads * kCallsPerThread) {
        while (entry.GetWaitingCount() == 0) {
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(started.load(), startedAtLock);
    EXPECT_EQ(entry.GetUseCount(), 0);
    lockHeld = false;
    EXPECT_TRUE(entry.Unlock());

    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(startedWhileLocked.load(), 0);
    EXPECT_EQ(started.load(), kThreads * kCallsPerThread);
    EXPECT_EQ(entry.GetUseCount(), 0);
    EXPECT_EQ(entry.GetWaitingCount(), 0);
}

}  // namespace
