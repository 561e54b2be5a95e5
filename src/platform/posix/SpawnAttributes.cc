/*
 * Sets up posix_spawn attributes once in the constructor and frees them in the destructor; Ready
 * is false if any setup call failed.
 */
#include "platform/posix/SpawnAttributes.h"

#include <csignal>
#include <initializer_list>

namespace platform {

SpawnAttributes::SpawnAttributes() {
    m_ready = posix_spawnattr_init(&m_attributes) == 0;
    if (!m_ready) {
        return;
    }
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT}) {
        sigaddset(&defaults, signal);
    }
    // Without these two flags posix_spawn ignores both the empty mask and the default set.
    m_ready = posix_spawnattr_setsigmask(&m_attributes, &none) == 0 &&
              posix_spawnattr_setsigdefault(&m_attributes, &defaults) == 0 &&
              posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&m_attributes); }

}  // namespace platform
