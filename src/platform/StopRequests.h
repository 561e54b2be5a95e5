#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <chrono>
#include <memory>

namespace platform {

class ChildProcess;

// The boot launcher's (tools/kavboot) view of requests to end it: whether
// one came, and a pause that one cuts short. A process without a window to
// post to (TerminationHandler's way) uses this. One object can be installed
// at a time; its end gives back what it found.
//
// Linux: SIGTERM and SIGINT. The handler notes the request, sends the same
// signal on to the child PassOnTo named, and wakes the pause through a pipe.
// Windows: the console's control events (SetConsoleCtrlHandler), which
// count as handled: the launcher goes on until its child, which shares the
// console and so has the event too, has ended. The closing console, logoff
// and shutdown end the launcher all the same once the routine returns.
class StopRequests {
public:
    using Clock = std::chrono::steady_clock;

    // Null when an object is installed already or it cannot be set up.
    [[nodiscard]] static std::unique_ptr<StopRequests> Install();

    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    // A request came since the installation.
    [[nodiscard]] bool Requested() const;

    // Waits until deadline; false when a request came before it (or had come
    // already), true when the deadline was reached.
    [[nodiscard]] bool PauseUntil(Clock::time_point deadline) const;

    // The child that requests are sent on to from now on (null: none). A
    // request that came before is sent on at once. Windows: nothing is sent;
    // the child shares the console (see ChildProcess).
    void PassOnTo(const ChildProcess* child);

private:
    struct Native;
    explicit StopRequests(std::unique_ptr<Native> native);

    std::unique_ptr<Native> m_native;
};

}  // namespace platform
