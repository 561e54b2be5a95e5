/*
 * Polls condition against a steady-clock deadline; it is asked before any sleep, so a condition
 * already true returns at once.
 */
#include "support/WaitUntil.h"

#include <thread>

namespace kvtest {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace kvtest
