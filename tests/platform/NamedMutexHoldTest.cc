/*
 * Tests NamedMutexHold, which waits on a NamedMutex when it is built, reports the outcome through
 * Result and Held, and releases at most once, either when Release is called or at the end of its
 * scope. Every check of who owns the mutex runs in a fresh thread through WaitFromAnotherThread,
 * because the mutex is recursive and a wait from the owning thread would always succeed.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/NamedMutex.h"
#include "platform/NamedMutexHold.h"

using platform::NamedMutex;
using platform::NamedMutexHold;
using platform::WaitResult;

namespace {

// What a wait from another thread gets, letting go at once what it took.
WaitResult WaitFromAnotherThread(NamedMutex& mutex, uint32_t timeoutMs) {
    // Failed stays as the result only if the thread never assigns it. join() makes sure the
    // assignment has finished before the value is read.
    WaitResult result = WaitResult::Failed;
    std::thread other([&] {
        result = mutex.Wait(timeoutMs);
        // Abandoned also counts as taken. Releasing what was taken leaves ownership as the probe
        // found it.
        if (result == WaitResult::Signaled || result == WaitResult::Abandoned) {
            (void)mutex.Release();
        }
    });
    other.join();
    return result;
}

}  // namespace

TEST(NamedMutexHoldTest, HoldsAFreeMutexForItsLife) {
    auto mutex = NamedMutex::Open("NamedMutexHoldTest.free");
    ASSERT_NE(mutex, nullptr);
    {
        const NamedMutexHold hold(*mutex, 1000);
        EXPECT_EQ(hold.Result(), WaitResult::Signaled);
        EXPECT_TRUE(hold.Held());
        EXPECT_EQ(WaitFromAnotherThread(*mutex, 20), WaitResult::Timeout);
    }
    EXPECT_EQ(WaitFromAnotherThread(*mutex, 1000), WaitResult::Signaled);
}

// This thread takes the mutex first. A hold that times out in another thread must neither report
// holding it nor release this thread's ownership.
TEST(NamedMutexHoldTest, ATimedOutHoldLeavesTheOwnersMutexAlone) {
    auto mutex = NamedMutex::Open("NamedMutexHoldTest.owned");
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(mutex->Wait(0), WaitResult::Signaled);
    std::thread waiter([&] {
        NamedMutexHold hold(*mutex, 20);
        EXPECT_EQ(hold.Result(), WaitResult::Timeout);
        EXPECT_FALSE(hold.Held());
        EXPECT_FALSE(hold.Release());
    });
    waiter.join();
    // Still this thread's: another thread cannot have it until it is let go.
    EXPECT_EQ(WaitFromAnotherThread(*mutex, 20), WaitResult::Timeout);
    EXPECT_TRUE(mutex->Release());
    EXPECT_EQ(WaitFromAnotherThread(*mutex, 1000), WaitResult::Signaled);
}

// The outer Wait and the hold each add one level. After its early Release the hold must not drop
// the outer level when it is destroyed, so the mutex stays owned until the second release below,
// and a third release fails.
TEST(NamedMutexHoldTest, AnEarlyReleaseIsNotRepeatedAtTheEnd) {
    auto mutex = NamedMutex::Open("NamedMutexHoldTest.early");
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(mutex->Wait(0), WaitResult::Signaled);  // an outer level the hold must not give up
    {
        NamedMutexHold hold(*mutex, 0);
        ASSERT_TRUE(hold.Held());
        EXPECT_TRUE(hold.Release());
        EXPECT_FALSE(hold.Held());
        EXPECT_FALSE(hold.Release());
    }
    EXPECT_EQ(WaitFromAnotherThread(*mutex, 20), WaitResult::Timeout);
    EXPECT_TRUE(mutex->Release());
    EXPECT_FALSE(mutex->Release());
}
