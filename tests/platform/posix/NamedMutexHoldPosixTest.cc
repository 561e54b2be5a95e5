// A hold on a mutex that a forked child died holding: a Linux matter.
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "platform/NamedMutex.h"
#include "platform/NamedMutexHold.h"
#include "support/ChildProcess.h"

using platform::NamedMutex;
using platform::NamedMutexHold;
using platform::WaitResult;

namespace {

// What a wait from another thread gets, letting go at once what it took.
WaitResult WaitFromAnotherThread(NamedMutex& mutex, uint32_t timeoutMs) {
    WaitResult result = WaitResult::Failed;
    std::thread other([&] {
        result = mutex.Wait(timeoutMs);
        if (result == WaitResult::Signaled || result == WaitResult::Abandoned) {
            (void)mutex.Release();
        }
    });
    other.join();
    return result;
}

}  // namespace

TEST(NamedMutexHoldTest, AMutexADeadHolderLeftIsHeldAndThenLetGo) {
    kvtest::ChildProcess child([] {
        auto mutex = NamedMutex::Open("NamedMutexHoldTest.abandoned");
        if (mutex && mutex->Wait(1000) == WaitResult::Signaled) {
            _exit(0);  // dies holding it
        }
        return 1;
    });
    ASSERT_EQ(child.Wait(), 0);
    auto mutex = NamedMutex::Open("NamedMutexHoldTest.abandoned");
    ASSERT_NE(mutex, nullptr);
    {
        const NamedMutexHold hold(*mutex, 1000);
        EXPECT_EQ(hold.Result(), WaitResult::Abandoned);
        EXPECT_TRUE(hold.Held());
    }
    EXPECT_EQ(WaitFromAnotherThread(*mutex, 1000), WaitResult::Signaled);
}
