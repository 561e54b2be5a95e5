#include "platform/Event.h"

#include "platform/win32/KernelWait.h"
#include "platform/win32/Win32.h"

namespace platform {

// The system's event object. A named one is opened by every process of the
// session that creates the same name.
struct Event::Native {
    explicit Native(HANDLE event) : handle(event) {}
    ~Native() { CloseHandle(handle); }
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

    const HANDLE handle;
};

namespace {

// An existing event of the name is opened as it is; the arguments then change
// nothing.
HANDLE NewEvent(bool manualReset, bool initiallySignaled, const std::string& name) {
    return CreateEventA(nullptr, manualReset ? TRUE : FALSE, initiallySignaled ? TRUE : FALSE,
                        name.empty() ? nullptr : name.c_str());
}

}  // namespace

Event::Event(bool manualReset, bool initiallySignaled, const std::string& name) : m_manualReset(manualReset) {
    if (const HANDLE handle = NewEvent(manualReset, initiallySignaled, name)) {
        m_native = std::make_unique<Native>(handle);
    }
}

Event::~Event() = default;

void Event::Set() { SetEvent(m_native->handle); }

void Event::Reset() { ResetEvent(m_native->handle); }

WaitResult Event::Wait(uint32_t timeoutMs) {
    switch (WaitForKernelObject(m_native->handle, timeoutMs)) {
        case KernelWaitResult::kSignaled:
        case KernelWaitResult::kAbandoned:  // only mutexes are abandoned
            return WaitResult::Signaled;
        case KernelWaitResult::kTimeout:
            return WaitResult::Timeout;
        case KernelWaitResult::kFailed:
            break;
    }
    return WaitResult::Failed;
}

bool Event::IsSignaled() const {
    // The system tells an event's state only through a wait, which resets an
    // auto-reset event: such an event is signalled again at once, as it was.
    if (WaitForSingleObject(m_native->handle, 0) != WAIT_OBJECT_0) {
        return false;
    }
    if (!m_manualReset) {
        SetEvent(m_native->handle);
    }
    return true;
}

}  // namespace platform
