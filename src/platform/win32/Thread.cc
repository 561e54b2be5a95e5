#include "platform/Thread.h"

#include <process.h>

#include <exception>
#include <memory>

#include "platform/win32/Win32.h"

namespace platform {
namespace {

unsigned __stdcall RunDetached(void* argument) {
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    try {
        (*body)();
    } catch (...) {
        std::terminate();  // as for any thread whose body throws
    }
    return 0;
}

}  // namespace

bool Thread::StartDetached(std::function<void()> body) {
    // Through the run-time library, which sets up its per-thread state; the
    // handle is closed at once, so nothing waits for the thread or keeps it.
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    const uintptr_t handle = _beginthreadex(nullptr, 0, &RunDetached, owned.get(), 0, nullptr);
    if (handle == 0) {
        return false;
    }
    owned.release();  // the thread owns it now
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    return true;
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(GetCurrentThreadId()); }

}  // namespace platform
