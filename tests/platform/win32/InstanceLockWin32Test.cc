/*
 * Tests InstanceLock on a lock file. A helper process holds the lock through an event handshake
 * and is named by its pid. The lock passes on once its holder ends, and a second object in the
 * same process also sees it held. A path in a missing folder is unusable. TryAcquire writes the
 * winner's pid and a newline into the file.
 */
#include "platform/InstanceLock.h"

#include <gtest/gtest.h>

#include <string>

#include "TestHelper.h"
#include "platform/Event.h"
#include "support/TempDir.h"

using platform::Event;
using platform::InstanceLock;
using platform::WaitResult;

TEST(InstanceLockTest, AnotherProcessHoldingItIsNamed) {
    kvtest::TempDir dir;
    const std::string path = (dir.Path() / "KvServer.lock").string();
    const std::string name = kvtest::UniqueName("InstanceLockTest");
    const auto held = Event::Create(true, false, name + ".held");
    const auto release = Event::Create(true, false, name + ".release");
    ASSERT_TRUE(held && release);
    auto child = kvtest::StartHelper({"instance-lock", path, name + ".held", name + ".release"});
    // Waiting for the helper's event ensures it holds the lock before this process tries.
    ASSERT_EQ(held->Wait(30000), WaitResult::Signaled);

    InstanceLock second;
    EXPECT_EQ(second.TryAcquire(path), InstanceLock::Outcome::Held);
    EXPECT_EQ(second.Holder(), static_cast<int>(child.Pid()));

    release->Set();
    ASSERT_EQ(child.Wait(), 0);
    // Released with the holder's end: this process takes it and names itself.
    EXPECT_EQ(second.TryAcquire(path), InstanceLock::Outcome::Acquired);
    EXPECT_EQ(kvtest::ReadFile(path), std::to_string(_getpid()) + "\n");
}

TEST(InstanceLockTest, HeldUntilItsOwnerEndsWithinTheProcessToo) {
    kvtest::TempDir dir;
    const std::string path = (dir.Path() / "KvServer.lock").string();
    {
        InstanceLock first;
        ASSERT_EQ(first.TryAcquire(path), InstanceLock::Outcome::Acquired);
        InstanceLock second;
        EXPECT_EQ(second.TryAcquire(path), InstanceLock::Outcome::Held);
        // The holder reported is this process itself, since another object here owns the lock.
        EXPECT_EQ(second.Holder(), static_cast<int>(_getpid()));
    }
    InstanceLock again;
    EXPECT_EQ(again.TryAcquire(path), InstanceLock::Outcome::Acquired);
}

TEST(InstanceLockTest, AFileThatCannotBeMadeIsUnusable) {
    kvtest::TempDir dir;
    InstanceLock lock;
    // The folder "absent" is never created, so the file cannot be made and no holder is known.
    EXPECT_EQ(lock.TryAcquire((dir.Path() / "absent" / "KvServer.lock").string()), InstanceLock::Outcome::Unusable);
    EXPECT_EQ(lock.Holder(), 0);
}
