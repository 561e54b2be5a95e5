#pragma once

#include <chrono>
#include <functional>

namespace kvtest {

// Asks condition again every interval until it holds (true) or timeout has
// passed (false). For conditions that nothing announces: a file another
// process writes, a count other threads change, a log line.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(5));

}  // namespace kvtest
