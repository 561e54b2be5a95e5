#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <spawn.h>

namespace platform {

// posix_spawn's attributes for every program this back-end starts: the
// child begins with no blocked signals and with the default action for the
// signals this process may catch or ignore.
class SpawnAttributes {
public:
    SpawnAttributes();
    ~SpawnAttributes();
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    [[nodiscard]] bool Ready() const { return m_ready; }
    [[nodiscard]] const posix_spawnattr_t* Get() const { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
    bool m_ready = false;
};

}  // namespace platform
