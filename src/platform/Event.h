#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/WaitResult.h"

namespace platform {

// A manual- or auto-reset event. Events are shared through std::shared_ptr;
// a named event is one object per process: creating a name that exists
// returns the existing event and leaves its state as it is.
class Event {
public:
    // Creates an event, or opens the live event of that name (name empty: unnamed).
    [[nodiscard]] static std::shared_ptr<Event> Create(bool manualReset, bool initiallySignaled,
                                                       std::string_view name = {});

    Event(bool manualReset, bool initiallySignaled);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();

    // Waits until the event is signalled or timeoutMs have passed (kInfinite: no limit).
    // An auto-reset event is reset by the wait that it releases.
    WaitResult Wait(uint32_t timeoutMs);

    [[nodiscard]] bool IsSignaled() const;
    [[nodiscard]] bool IsManualReset() const { return m_manualReset; }

private:
    const bool m_manualReset;
    bool m_signaled;
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
};

}  // namespace platform
