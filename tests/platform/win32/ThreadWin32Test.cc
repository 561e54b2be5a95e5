#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include <windows.h>

namespace {

// What the bodies report, shared with them: a body may still be leaving it
// when the test has seen the last report.
struct Reports {
    std::mutex lock;
    std::condition_variable changed;
    int ran = 0;
    int identified = 0;
    std::set<DWORD> threads;
};

}  // namespace

// Every body runs once, each on a thread of its own apart from the caller's,
// and the identifier is the system's in every thread.
TEST(ThreadTest, StartDetachedRunsEachBodyOnAThreadOfItsOwn) {
    constexpr int kThreads = 200;
    const auto reports = std::make_shared<Reports>();
    const DWORD caller = GetCurrentThreadId();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(platform::Thread::StartDetached([reports] {
            const DWORD self = GetCurrentThreadId();
            const bool named = platform::CurrentThreadId() == self;
            std::lock_guard guard(reports->lock);
            ++reports->ran;
            reports->identified += named ? 1 : 0;
            reports->threads.insert(self);
            reports->changed.notify_all();
        }));
    }
    std::unique_lock guard(reports->lock);
    ASSERT_TRUE(reports->changed.wait_for(guard, std::chrono::seconds(30), [&] { return reports->ran == kThreads; }));
    EXPECT_EQ(reports->identified, kThreads);
    EXPECT_EQ(reports->threads.count(caller), 0u);
    EXPECT_EQ(platform::CurrentThreadId(), caller);
}
