#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/WaitResult.h"

namespace platform {

// A manual- or auto-reset event. Events are shared through std::shared_ptr;
// a named event is one object per process: creating a name that exists
// returns the existing event and leaves its kind and state as they are.
//
// On Linux a name is known within the process only. On Windows a named event
// is the system's named kernel object, which other processes of the session
// open by the same name (the process's own creator decides its kind).
class Event {
public:
    // Creates an event, or opens the live event of that name (name empty:
    // unnamed). Null only when the system refuses (Windows: no resources, or
    // the name belongs to an object of another kind).
    [[nodiscard]] static std::shared_ptr<Event> Create(bool manualReset, bool initiallySignaled,
                                                       std::string_view name = {});

    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();

    // Waits until the event is signalled or timeoutMs have passed (kInfinite:
    // no limit); a time-out comes no earlier than timeoutMs. An auto-reset
    // event is reset by the wait that it releases.
    WaitResult Wait(uint32_t timeoutMs);

    // Whether it is signalled now; leaves an auto-reset event signalled.
    [[nodiscard]] bool IsSignaled() const;
    [[nodiscard]] bool IsManualReset() const { return m_manualReset; }

private:
    struct Native;
    // The back-end's event; m_native stays null when the system refuses it.
    Event(bool manualReset, bool initiallySignaled, const std::string& name);

    const bool m_manualReset;
    std::unique_ptr<Native> m_native;
};

}  // namespace platform
