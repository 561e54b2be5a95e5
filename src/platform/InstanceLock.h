#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string>

#include "platform/UniqueFd.h"

namespace platform {

// A lock file that marks one running instance: held while the object lives
// (and released by the system when the process ends, however it ends), with
// the holder's process id written into it, so that a second instance can
// name the first.
class InstanceLock {
public:
    enum class Outcome {
        Acquired,  // this process holds the lock now
        Held,      // another process holds it: see Holder()
        Unusable,  // the file cannot be made or locked: nothing is known
    };

    InstanceLock() = default;
    InstanceLock(InstanceLock&&) = default;
    InstanceLock& operator=(InstanceLock&&) = default;

    // Takes the lock on the file at path (made if missing), without waiting.
    Outcome TryAcquire(const std::string& path);

    // The process id the holder wrote, after Held; 0 when it wrote none.
    [[nodiscard]] int Holder() const { return m_holder; }

private:
    UniqueFd m_file;
    int m_holder = 0;
};

}  // namespace platform
