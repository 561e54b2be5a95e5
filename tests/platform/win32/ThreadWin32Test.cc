#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include <windows.h>

// Every body runs once, each on a thread of its own apart from the caller's,
// and the identifier is the system's in every thread.
TEST(ThreadTest, StartDetachedRunsEachBodyOnAThreadOfItsOwn) {
    constexpr int kThreads = 200;
    std::mutex lock;
    std::condition_variable changed;
    int ran = 0;
    int identified = 0;
    std::set<DWORD> threads;
    const DWORD caller = GetCurrentThreadId();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(platform::Thread::StartDetached([&] {
            const DWORD self = GetCurrentThreadId();
            const bool named = platform::CurrentThreadId() == self;
            std::lock_guard guard(lock);
            ++ran;
            identified += named ? 1 : 0;
            threads.insert(self);
            changed.notify_all();
        }));
    }
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return ran == kThreads; }));
    EXPECT_EQ(identified, kThreads);
    EXPECT_EQ(threads.count(caller), 0u);
    EXPECT_EQ(platform::CurrentThreadId(), caller);
}
