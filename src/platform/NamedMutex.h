#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <memory>
#include <string>

#include "platform/WaitResult.h"

namespace platform {

// A mutex shared by every process that opens the same name: on Linux in the
// same runtime directory (see RuntimeDir.h), where it lives on in a file; on
// Windows the system's named mutex of the session, which lives while a process
// has it open. It is recursive for the thread that holds it, and a wait that
// finds it left behind by an owner that ended while holding it reports
// Abandoned and hands ownership to the waiter.
class NamedMutex {
public:
    // Opens the mutex of that name, creating it when it does not exist yet.
    // Returns null when it can be neither created nor opened.
    [[nodiscard]] static std::unique_ptr<NamedMutex> Open(const std::string& name);

    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Takes the mutex within timeoutMs (kInfinite: no limit); a time-out
    // comes no earlier than timeoutMs.
    WaitResult Wait(uint32_t timeoutMs);
    // Gives up one level of ownership; false when the caller does not own it.
    bool Release();

    // Where it lives: its file on Linux, its object name on Windows.
    [[nodiscard]] const std::string& Path() const { return m_path; }

private:
    struct Shared;
    NamedMutex(Shared* shared, std::string path);

    Shared* m_shared;
    std::string m_path;
};

}  // namespace platform
