#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/Event.h"

using platform::Event;
using platform::WaitResult;

TEST(EventTest, ManualResetStaysSignaledUntilReset) {
    auto event = Event::Create(true, false);
    EXPECT_EQ(event->Wait(0), WaitResult::Timeout);
    event->Set();
    EXPECT_EQ(event->Wait(0), WaitResult::Signaled);
    EXPECT_EQ(event->Wait(0), WaitResult::Signaled);
    event->Reset();
    EXPECT_EQ(event->Wait(10), WaitResult::Timeout);
}

TEST(EventTest, AutoResetReleasesOneWaitOnly) {
    auto event = Event::Create(false, true);
    EXPECT_EQ(event->Wait(0), WaitResult::Signaled);
    EXPECT_EQ(event->Wait(0), WaitResult::Timeout);
}

TEST(EventTest, SetFromAnotherThreadWakesAnInfiniteWait) {
    auto event = Event::Create(false, false);
    std::thread setter([&] { event->Set(); });
    EXPECT_EQ(event->Wait(platform::kInfinite), WaitResult::Signaled);
    setter.join();
}

TEST(EventTest, TimeoutWaitsAtLeastItsTime) {
    auto event = Event::Create(true, false);
    // The steady clock, not the tick count: that one moves in 16 ms steps on
    // Windows, which could make a whole wait look short.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(event->Wait(50), WaitResult::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(EventTest, NamedEventIsSharedWithinTheProcess) {
    auto first = Event::Create(true, false, "EventTest.shared");
    auto second = Event::Create(false, true, "EventTest.shared");
    EXPECT_EQ(first, second);
    EXPECT_TRUE(second->IsManualReset());  // the existing event keeps its kind and state
    EXPECT_FALSE(second->IsSignaled());
    EXPECT_NE(Event::Create(true, false, "EventTest.other"), first);
    EXPECT_NE(Event::Create(true, false), Event::Create(true, false));
}

TEST(EventTest, NameIsFreeAgainOnceItsEventIsGone) {
    (void)Event::Create(true, true, "EventTest.transient");  // dropped at once
    auto fresh = Event::Create(true, false, "EventTest.transient");
    EXPECT_FALSE(fresh->IsSignaled());
}
