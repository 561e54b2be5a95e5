#include "platform/Thread.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"

namespace {

// Every body runs once, in a thread that is detached from its first
// instruction: nobody detaches it later, while it may already be ending.
TEST(ThreadTest, StartDetachedRunsEachBodyInAThreadDetachedFromTheStart) {
    constexpr int kThreads = 200;
    std::mutex lock;
    std::condition_variable changed;
    int ran = 0;
    int detached = 0;
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(platform::Thread::StartDetached([&] {
            int state = PTHREAD_CREATE_JOINABLE;
            pthread_attr_t attributes;
            if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
                pthread_attr_getdetachstate(&attributes, &state);
                pthread_attr_destroy(&attributes);
            }
            std::lock_guard guard(lock);
            ++ran;
            detached += state == PTHREAD_CREATE_DETACHED ? 1 : 0;
            changed.notify_all();
        }));
    }
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return ran == kThreads; }));
    EXPECT_EQ(detached, kThreads);
}

// Not "threaded": it forks. The identifier is asked for once per thread, and
// again in a forked child, whose one thread the kernel numbers anew.
TEST(ThreadIdTest, IsTheKernelsInEveryThreadAndInAForkedChild) {
    EXPECT_EQ(platform::CurrentThreadId(), static_cast<uint32_t>(gettid()));
    EXPECT_EQ(platform::CurrentThreadId(), static_cast<uint32_t>(gettid()));
    uint32_t other = 0;
    std::thread([&] { other = platform::CurrentThreadId() == static_cast<uint32_t>(gettid()) ? 1 : 2; }).join();
    EXPECT_EQ(other, 1u);
    kvtest::ChildProcess child([] { return platform::CurrentThreadId() == static_cast<uint32_t>(gettid()) ? 0 : 1; });
    EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
