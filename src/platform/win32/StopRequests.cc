#include "platform/StopRequests.h"

#include <chrono>
#include <mutex>

#include "platform/win32/Win32.h"

namespace platform {

struct StopRequests::Native {
    explicit Native(HANDLE event) : requested(event) {}
    ~Native() { CloseHandle(requested); }
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

    // The console routine, run on a thread of the system's.
    static BOOL WINAPI OnConsoleEvent(DWORD event);

    // Set by the first request; it stays set, and ends every pause.
    const HANDLE requested;
};

namespace {

// The installed object's event, read by the console routine on the
// system's thread.
std::mutex g_lock;
HANDLE g_requested = nullptr;

}  // namespace

BOOL WINAPI StopRequests::Native::OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    std::lock_guard lock(g_lock);
    if (g_requested == nullptr) {
        return FALSE;  // the next routine, in the end the system's: the process ends
    }
    SetEvent(g_requested);
    // Handled: the launcher waits for its child, which has the same event.
    return TRUE;
}

StopRequests::StopRequests(std::unique_ptr<Native> native) : m_native(std::move(native)) {}

std::unique_ptr<StopRequests> StopRequests::Install() {
    const HANDLE requested = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (requested == nullptr) {
        return nullptr;
    }
    std::unique_ptr<StopRequests> requests(new StopRequests(std::make_unique<Native>(requested)));
    {
        std::lock_guard lock(g_lock);
        if (g_requested == nullptr && SetConsoleCtrlHandler(&Native::OnConsoleEvent, TRUE)) {
            g_requested = requested;
            return requests;
        }
    }
    return nullptr;  // ends outside the lock, never installed
}

StopRequests::~StopRequests() {
    {
        std::lock_guard lock(g_lock);
        if (g_requested != m_native->requested) {
            return;  // never installed
        }
        g_requested = nullptr;
    }
    SetConsoleCtrlHandler(&Native::OnConsoleEvent, FALSE);
}

bool StopRequests::Requested() const { return WaitForSingleObject(m_native->requested, 0) == WAIT_OBJECT_0; }

bool StopRequests::PauseUntil(Clock::time_point deadline) const {
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return !Requested();
        }
        // Rounded up, so that the pause never ends before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const DWORD slice = left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
        if (WaitForSingleObject(m_native->requested, slice) != WAIT_TIMEOUT) {
            return false;
        }
    }
}

void StopRequests::PassOnTo(const ChildProcess* /*child*/) {
    // Nothing to send: the child shares the console and has the same event.
}

}  // namespace platform
