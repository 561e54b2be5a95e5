#include "platform/TerminationHandler.h"

#include <csignal>
#include <mutex>

#include "platform/win32/Win32.h"

namespace platform {

struct TerminationHandler::Native {
    explicit Native(HANDLE event) : ended(event) {}
    ~Native() { CloseHandle(ended); }
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

    // The console routine, run on a thread of the system's.
    static BOOL WINAPI OnConsoleEvent(DWORD event);

    // Signalled when the object ends: the console routine ends its wait for
    // the orderly end of the process.
    const HANDLE ended;
};

namespace {

// The installed handler, read by the console routine on the system's thread.
std::mutex g_lock;
TerminationHandler* g_installed = nullptr;

// The signal a console event stands for; 0 for events that end nothing.
int SignalFor(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            return SIGINT;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            return SIGTERM;
        default:
            return 0;
    }
}

}  // namespace

BOOL WINAPI TerminationHandler::Native::OnConsoleEvent(DWORD event) {
    const int signal = SignalFor(event);
    HANDLE ended = nullptr;
    {
        std::lock_guard lock(g_lock);
        if (g_installed == nullptr || signal == 0) {
            return FALSE;  // the next routine, in the end the system's: the process ends
        }
        g_installed->Forward(signal);
        if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
            return TRUE;  // the process goes on: its own exit follows the message
        }
        // The system ends the process when this returns: it waits for the
        // object's end, on a handle of its own.
        if (!DuplicateHandle(GetCurrentProcess(), g_installed->m_native->ended, GetCurrentProcess(), &ended, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
            return TRUE;
        }
    }
    WaitForSingleObject(ended, INFINITE);
    CloseHandle(ended);
    return TRUE;
}

TerminationHandler::TerminationHandler(WindowHandle window, uint32_t message, WPARAM wParam, LPARAM lParam)
    : m_window(window), m_message(message), m_wParam(wParam), m_lParam(lParam) {}

std::unique_ptr<TerminationHandler> TerminationHandler::Install(WindowHandle window, uint32_t message, WPARAM wParam,
                                                                LPARAM lParam) {
    const HANDLE ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ended == nullptr) {
        return nullptr;
    }
    std::unique_ptr<TerminationHandler> handler(new TerminationHandler(window, message, wParam, lParam));
    handler->m_native = std::make_unique<Native>(ended);
    {
        std::lock_guard lock(g_lock);
        if (g_installed == nullptr && SetConsoleCtrlHandler(&Native::OnConsoleEvent, TRUE)) {
            g_installed = handler.get();
            return handler;
        }
    }
    return nullptr;  // ends outside the lock, never installed
}

TerminationHandler::~TerminationHandler() {
    {
        std::lock_guard lock(g_lock);
        if (g_installed != this) {
            return;  // never installed
        }
        g_installed = nullptr;
    }
    SetConsoleCtrlHandler(&Native::OnConsoleEvent, FALSE);
    SetEvent(m_native->ended);
}

const char* TerminationHandler::LastSignalText() const {
    // The console's events arrive as the signals they stand for.
    switch (LastSignal()) {
        case SIGINT:
            return "SIGINT: interrupted";
        case SIGTERM:
            return "SIGTERM";
        default:
            return nullptr;
    }
}

}  // namespace platform
