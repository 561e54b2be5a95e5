#include "platform/Thread.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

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

}  // namespace
