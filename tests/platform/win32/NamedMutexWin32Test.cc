// The named mutex between processes on Windows: the system's named mutex,
// held and abandoned by a helper process.
#include <gtest/gtest.h>

#include <thread>

#include "TestHelper.h"
#include "platform/Event.h"
#include "platform/NamedMutex.h"
#include "platform/NamedMutexHold.h"

using platform::Event;
using platform::NamedMutex;
using platform::NamedMutexHold;
using platform::WaitResult;

TEST(NamedMutexTest, ExcludesAnotherProcess) {
    const std::string name = kvtest::UniqueName("NamedMutexTest.process");
    const auto held = Event::Create(true, false, name + ".held");
    const auto release = Event::Create(true, false, name + ".release");
    ASSERT_TRUE(held && release);
    auto child = kvtest::StartHelper({"hold-mutex", name, name + ".held", name + ".release"});
    ASSERT_EQ(held->Wait(30000), WaitResult::Signaled);
    auto mutex = NamedMutex::Open(name);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(mutex->Wait(30), WaitResult::Timeout);
    release->Set();
    EXPECT_EQ(mutex->Wait(5000), WaitResult::Signaled);
    EXPECT_TRUE(mutex->Release());
    EXPECT_EQ(child.Wait(), 0);
}

// The system keeps a mutex while a process has it open: this one opens it
// before the owner dies, and sees it left behind.
TEST(NamedMutexTest, OwnerThatDiedIsReportedAsAbandonedOnce) {
    const std::string name = kvtest::UniqueName("NamedMutexTest.abandoned");
    auto mutex = NamedMutex::Open(name);
    ASSERT_NE(mutex, nullptr);
    auto child = kvtest::StartHelper({"abandon-mutex", name});
    ASSERT_EQ(child.Wait(), 0);
    EXPECT_EQ(mutex->Wait(1000), WaitResult::Abandoned);
    EXPECT_TRUE(mutex->Release());  // the waiter owned it
    EXPECT_EQ(mutex->Wait(1000), WaitResult::Signaled);
    EXPECT_TRUE(mutex->Release());
}

// Once nobody has it open, the name makes a new mutex, neither owned nor
// abandoned.
TEST(NamedMutexTest, LivesWhileAProcessHasItOpen) {
    const std::string name = kvtest::UniqueName("NamedMutexTest.transient");
    auto child = kvtest::StartHelper({"abandon-mutex", name});
    ASSERT_EQ(child.Wait(), 0);
    auto mutex = NamedMutex::Open(name);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(mutex->Wait(0), WaitResult::Signaled);
    EXPECT_TRUE(mutex->Release());
    EXPECT_EQ(mutex->Path(), name);
}

TEST(NamedMutexHoldTest, AMutexADeadHolderLeftIsHeldAndThenLetGo) {
    const std::string name = kvtest::UniqueName("NamedMutexHoldTest.abandoned");
    auto mutex = NamedMutex::Open(name);
    ASSERT_NE(mutex, nullptr);
    auto child = kvtest::StartHelper({"abandon-mutex", name});
    ASSERT_EQ(child.Wait(), 0);
    {
        const NamedMutexHold hold(*mutex, 1000);
        EXPECT_EQ(hold.Result(), WaitResult::Abandoned);
        EXPECT_TRUE(hold.Held());
    }
    WaitResult other = WaitResult::Failed;
    std::thread([&] {
        other = mutex->Wait(1000);
        if (other == WaitResult::Signaled) {
            (void)mutex->Release();
        }
    }).join();
    EXPECT_EQ(other, WaitResult::Signaled);
}

TEST(EventTest, NamedEventIsSharedWithOtherProcesses) {
    const std::string name = kvtest::UniqueName("EventTest.process");
    const auto held = Event::Create(true, false, name + ".held");
    const auto release = Event::Create(true, false, name + ".release");
    ASSERT_TRUE(held && release);
    // The helper sets the first event once it holds the mutex, and waits for
    // the second, which this process sets.
    auto child = kvtest::StartHelper({"hold-mutex", name, name + ".held", name + ".release"});
    EXPECT_EQ(held->Wait(30000), WaitResult::Signaled);
    release->Set();
    EXPECT_EQ(child.Wait(), 0);
}
