/*
 * Tests NamedMutex's ownership rules: waits nest for the owning thread and need matching releases,
 * two opens of the same name act as one mutex, and four threads share a counter guarded only by
 * the mutex. Timeouts are short where a wait is expected to fail and long where it is expected to
 * succeed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/NamedMutex.h"

using platform::NamedMutex;
using platform::WaitResult;

// Two Waits need two Releases. After the first Release the mutex is still owned, so another
// thread's wait times out, and once both levels are released a further Release returns false.
TEST(NamedMutexTest, RecursiveForTheOwningThread) {
    auto mutex = NamedMutex::Open("NamedMutexTest.recursive");
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(mutex->Wait(0), WaitResult::Signaled);
    ASSERT_EQ(mutex->Wait(0), WaitResult::Signaled);
    EXPECT_TRUE(mutex->Release());
    std::thread other([&] { EXPECT_EQ(mutex->Wait(20), WaitResult::Timeout); });
    other.join();
    EXPECT_TRUE(mutex->Release());
    EXPECT_FALSE(mutex->Release());  // no longer owned
}

// Ownership taken through one handle blocks a wait through the other handle. Once released, the
// second handle can take it.
TEST(NamedMutexTest, SameNameIsOneMutexAcrossOpens) {
    auto first = NamedMutex::Open("NamedMutexTest.same");
    auto second = NamedMutex::Open("NamedMutexTest.same");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(first->Wait(0), WaitResult::Signaled);
    std::thread other([&] { EXPECT_EQ(second->Wait(20), WaitResult::Timeout); });
    other.join();
    EXPECT_TRUE(first->Release());
    std::thread after([&] {
        EXPECT_EQ(second->Wait(1000), WaitResult::Signaled);
        EXPECT_TRUE(second->Release());
    });
    after.join();
}

// Four threads each add 1000, so 4000 is reached only if every increment happened under the mutex.
// A failed or timed-out wait skips its increment and is counted in failures.
TEST(NamedMutexTest, SerialisesThreads) {
    auto mutex = NamedMutex::Open("NamedMutexTest.threads");
    ASSERT_NE(mutex, nullptr);
    int counter = 0;  // deliberately unsynchronised but for the mutex
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                if (mutex->Wait(5000) != WaitResult::Signaled) {
                    ++failures;
                    continue;
                }
                ++counter;
                mutex->Release();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(counter, 4000);
}
