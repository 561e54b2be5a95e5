// The named mutex between processes made by fork: a Linux matter.
#include <gtest/gtest.h>

#include <unistd.h>

#include "ReadyPipe.h"
#include "platform/NamedMutex.h"
#include "support/ChildProcess.h"

using platform::NamedMutex;
using platform::WaitResult;

TEST(NamedMutexTest, ExcludesAnotherProcess) {
    kvtest::ReadyPipe held;
    kvtest::ReadyPipe done;
    kvtest::ChildProcess child([&] {
        auto mutex = NamedMutex::Open("NamedMutexTest.process");
        if (!mutex || mutex->Wait(1000) != WaitResult::Signaled) {
            return 1;
        }
        held.Notify();
        if (!done.Wait(60000)) {  // hold it until the parent has tried
            return 2;
        }
        mutex->Release();
        return 0;
    });
    ASSERT_TRUE(held.Wait());
    auto mutex = NamedMutex::Open("NamedMutexTest.process");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(mutex->Wait(30), WaitResult::Timeout);
    done.Notify();
    EXPECT_EQ(mutex->Wait(5000), WaitResult::Signaled);
    EXPECT_TRUE(mutex->Release());
    EXPECT_EQ(child.Wait(), 0);
}

TEST(NamedMutexTest, OwnerThatDiedIsReportedAsAbandonedOnce) {
    kvtest::ChildProcess child([] {
        auto mutex = NamedMutex::Open("NamedMutexTest.abandoned");
        if (mutex && mutex->Wait(1000) == WaitResult::Signaled) {
            _exit(0);  // dies holding it, its mapping still in place, as a crash would
        }
        return 1;
    });
    ASSERT_EQ(child.Wait(), 0);

    auto mutex = NamedMutex::Open("NamedMutexTest.abandoned");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(mutex->Wait(1000), WaitResult::Abandoned);
    EXPECT_TRUE(mutex->Release());  // the waiter owned it
    EXPECT_EQ(mutex->Wait(1000), WaitResult::Signaled);
    EXPECT_TRUE(mutex->Release());
}
