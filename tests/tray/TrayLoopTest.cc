/*
 * Checks KvTrayLoop's contract. A failed setup gives no loop and skips the teardown. Jobs run on
 * the loop's thread in posting order, a job posted from inside another job runs after it, and the
 * teardown runs last.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "tray/KvTrayLoop.h"

using kv::KvTrayLoop;

TEST(TrayLoopTest, SetUpThatFailsGivesNoLoop) {
    bool tornDown = false;
    EXPECT_EQ(KvTrayLoop::Start([] { return false; }, [&] { tornDown = true; }), nullptr);
    EXPECT_FALSE(tornDown);
}

TEST(TrayLoopTest, JobsRunOnItsThreadInOrderAndTheTearDownLast) {
    std::mutex lock;
    std::string order;
    std::thread::id loopThread;
    const auto note = [&](char step) {
        std::lock_guard guard(lock);
        order += step;
    };
    std::unique_ptr<KvTrayLoop> loop = KvTrayLoop::Start(
        [&] {
            loopThread = std::this_thread::get_id();
            return true;
        },
        [&] { note('T'); });
    ASSERT_NE(loop, nullptr);
    EXPECT_TRUE(loop->Post([&] { note('a'); }));
    EXPECT_TRUE(loop->Post([&] { note('b'); }));
    std::thread::id ranOn;
    EXPECT_TRUE(loop->Run([&] {
        ranOn = std::this_thread::get_id();
        note('c');
        // Posted from the loop itself: queued, not run inside this job.
        EXPECT_TRUE(loop->Post([&] { note('e'); }));
        note('d');
    }));
    EXPECT_EQ(ranOn, loopThread);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(loop->Post([&] { note('f'); }));
    // The expected "abcdefT" means destroying the loop still runs the queued f before the
    // teardown; e follows d because it was only queued.
    loop.reset();
    EXPECT_EQ(order, "abcdefT");
}
