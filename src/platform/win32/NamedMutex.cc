#include "platform/NamedMutex.h"

#include "platform/win32/KernelWait.h"
#include "platform/win32/Win32.h"

namespace platform {

struct NamedMutex::Shared {
    HANDLE handle;
};

namespace {

// The system reserves "\" for its namespaces ("Global\", "Local\"): any
// other is replaced, so a name stays in the session's own namespace.
std::string ObjectNameFor(const std::string& name) {
    std::string object = name;
    for (char& c : object) {
        if (c == '\\') {
            c = '_';
        }
    }
    return object;
}

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::Open(const std::string& name) {
    if (name.empty()) {
        return nullptr;
    }
    std::string object = ObjectNameFor(name);
    // Creates it unowned, or opens the one that exists.
    const HANDLE handle = CreateMutexA(nullptr, FALSE, object.c_str());
    if (handle == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<NamedMutex>(new NamedMutex(new Shared{handle}, std::move(object)));
}

NamedMutex::NamedMutex(Shared* shared, std::string path) : m_shared(shared), m_path(std::move(path)) {}

NamedMutex::~NamedMutex() {
    // Other processes may still use the mutex: only this handle ends.
    CloseHandle(m_shared->handle);
    delete m_shared;
}

WaitResult NamedMutex::Wait(uint32_t timeoutMs) {
    switch (WaitForKernelObject(m_shared->handle, timeoutMs)) {
        case KernelWaitResult::kSignaled:
            return WaitResult::Signaled;
        case KernelWaitResult::kAbandoned:
            // The caller owns it now, and the system counts it as released
            // by the dead owner: it is usable from here on.
            return WaitResult::Abandoned;
        case KernelWaitResult::kTimeout:
            return WaitResult::Timeout;
        case KernelWaitResult::kFailed:
            break;
    }
    return WaitResult::Failed;
}

bool NamedMutex::Release() { return ReleaseMutex(m_shared->handle) != FALSE; }

}  // namespace platform
