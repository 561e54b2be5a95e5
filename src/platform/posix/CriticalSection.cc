/*
 * A lock the owning thread may enter again, kept as a std::recursive_mutex; each Enter or
 * successful TryEnter needs its own Leave.
 */
#include "platform/CriticalSection.h"

#include <mutex>

namespace platform {

struct CriticalSection::Native {
    std::recursive_mutex mutex;
};

CriticalSection::CriticalSection() : m_native(std::make_unique<Native>()) {}

CriticalSection::~CriticalSection() = default;

void CriticalSection::Enter() { m_native->mutex.lock(); }

bool CriticalSection::TryEnter() { return m_native->mutex.try_lock(); }

void CriticalSection::Leave() { m_native->mutex.unlock(); }

}  // namespace platform
