#include "platform/TickCount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// The count follows the steady clock, within its own steps (on Windows the
// system's timer interrupt, about 16 ms).
TEST(TickCountTest, AdvancesWithTheSteadyClock) {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    constexpr uint32_t kStep = 32;  // two of the coarsest steps
    const uint32_t firstTick = platform::GetTickCount();
    const steady_clock::time_point first = steady_clock::now();
    // The span to measure: the count must move, so this waits for it rather
    // than for a time.
    uint32_t lastTick = firstTick;
    while (lastTick - firstTick < 200) {
        std::this_thread::sleep_for(milliseconds(5));
        lastTick = platform::GetTickCount();
    }
    const auto elapsed = std::chrono::duration_cast<milliseconds>(steady_clock::now() - first).count();
    const uint32_t ticks = lastTick - firstTick;
    EXPECT_GE(static_cast<int64_t>(ticks) + kStep, elapsed);
    EXPECT_LE(static_cast<int64_t>(ticks), elapsed + kStep);
}
