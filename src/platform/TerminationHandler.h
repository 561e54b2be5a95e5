#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <atomic>
#include <memory>

#include "platform/WindowMessages.h"

namespace platform {

// Turns the system's requests to end the process into a message posted to a
// window, so that the process ends the way its own exit command ends it. One
// handler can be installed at a time; its end gives back what it found.
//
// Linux: SIGTERM, SIGINT and SIGHUP (the end of the terminal's session). The
// signal handler only writes the signal number into a pipe; a thread of this
// object reads it and posts the message. A child forked while the handler is
// installed does not forward: there the signal gets its default action.
//
// Windows: the console's control events (SetConsoleCtrlHandler): Ctrl+C and
// Ctrl+Break count as SIGINT; the console's closing, the user's logoff and the
// system's shutdown as SIGTERM. The system ends the process once the handler
// of those three returns, so it returns only when this object ends (the
// orderly end it asked for) or the system ends the process first.
class TerminationHandler {
public:
    // Null when a handler is installed already or it cannot be set up.
    [[nodiscard]] static std::unique_ptr<TerminationHandler> Install(WindowHandle window, uint32_t message,
                                                                     WPARAM wParam, LPARAM lParam = 0);

    ~TerminationHandler();
    TerminationHandler(const TerminationHandler&) = delete;
    TerminationHandler& operator=(const TerminationHandler&) = delete;

    // The signal last forwarded (0: none yet); set before its message is
    // posted, so the window that takes the message sees it.
    [[nodiscard]] int LastSignal() const { return m_lastSignal.load(); }
    // What the last forwarded request was, in words ("SIGINT: interrupted",
    // "SIGTERM", ...); null when none was forwarded.
    [[nodiscard]] const char* LastSignalText() const;

private:
    struct Native;
    TerminationHandler(WindowHandle window, uint32_t message, WPARAM wParam, LPARAM lParam);
    // Records the signal, then posts the message.
    void Forward(int signal);

    const WindowHandle m_window;
    const uint32_t m_message;
    const WPARAM m_wParam;
    const LPARAM m_lParam;
    std::atomic<int> m_lastSignal{0};
    std::unique_ptr<Native> m_native;
};

}  // namespace platform
