#include "platform/CriticalSection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using platform::CriticalSection;

TEST(CriticalSectionTest, RecursiveForItsHolderAndClosedToOtherThreads) {
    CriticalSection section;
    section.Enter();
    ASSERT_TRUE(section.TryEnter());  // the holder enters again
    section.Leave();
    bool otherEntered = true;
    std::thread([&] { otherEntered = section.TryEnter(); }).join();
    EXPECT_FALSE(otherEntered);
    section.Leave();
    std::thread([&] {
        otherEntered = section.TryEnter();
        if (otherEntered) {
            section.Leave();
        }
    }).join();
    EXPECT_TRUE(otherEntered);
}

TEST(CriticalSectionTest, SerialisesThreadsThroughLockGuard) {
    CriticalSection section;
    int counter = 0;  // deliberately unsynchronised but for the section
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                const std::lock_guard lock(section);
                ++counter;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 20000);
}
