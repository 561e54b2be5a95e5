/*
 * Makes the wait in the constructor and counts itself owner only after Signaled or Abandoned; the
 * destructor goes through Release.
 */
#include "platform/NamedMutexHold.h"

namespace platform {

NamedMutexHold::NamedMutexHold(NamedMutex& mutex, uint32_t timeoutMs)
    : m_mutex(mutex),
      m_result(mutex.Wait(timeoutMs)),
      m_held(m_result == WaitResult::Signaled || m_result == WaitResult::Abandoned) {}

NamedMutexHold::~NamedMutexHold() { (void)Release(); }

bool NamedMutexHold::Release() {
    if (!m_held) {
        return false;
    }
    // Cleared before releasing, so a refused release is never tried again by the destructor.
    m_held = false;
    return m_mutex.Release();
}

}  // namespace platform
