/*
 * Wraps a system critical section behind a pointer, so the section keeps one address from
 * initialisation to deletion, whatever happens to the owning object. Each Enter, and each TryEnter
 * that returns true, is paired with one Leave on the same thread.
 */
#include "platform/CriticalSection.h"

#include "platform/win32/Win32.h"

namespace platform {

struct CriticalSection::Native {
    Native() { InitializeCriticalSection(&section); }
    ~Native() { DeleteCriticalSection(&section); }
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

    CRITICAL_SECTION section;
};

CriticalSection::CriticalSection() : m_native(std::make_unique<Native>()) {}

CriticalSection::~CriticalSection() = default;

void CriticalSection::Enter() { EnterCriticalSection(&m_native->section); }

bool CriticalSection::TryEnter() { return TryEnterCriticalSection(&m_native->section) != FALSE; }

void CriticalSection::Leave() { LeaveCriticalSection(&m_native->section); }

}  // namespace platform
