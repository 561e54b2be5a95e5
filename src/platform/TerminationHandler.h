#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <csignal>
#include <array>
#include <atomic>
#include <memory>
#include <thread>

#include "platform/UniqueFd.h"
#include "platform/WindowMessages.h"

namespace platform {

// Turns SIGTERM, SIGINT and SIGHUP (the end of the terminal's session) into a
// message posted to a window, so that the
// process ends the way its own exit command ends it. The signal handler only
// writes the signal number into a pipe; a thread of this object reads it and
// posts the message. One handler can be installed at a time; its end restores
// the dispositions found at installation.
//
// A child forked while the handler is installed does not forward: there the
// signal gets its default action.
class TerminationHandler {
public:
    // Null when a handler is installed already or the pipe, the thread or the
    // signal dispositions cannot be set up.
    [[nodiscard]] static std::unique_ptr<TerminationHandler> Install(WindowHandle window, uint32_t message,
                                                                     WPARAM wParam, LPARAM lParam = 0);

    ~TerminationHandler();
    TerminationHandler(const TerminationHandler&) = delete;
    TerminationHandler& operator=(const TerminationHandler&) = delete;

    // The signal last forwarded (0: none yet); set before its message is
    // posted, so the window that takes the message sees it.
    [[nodiscard]] int LastSignal() const { return m_lastSignal.load(); }

private:
    TerminationHandler(UniqueFd readEnd, UniqueFd writeEnd);
    void Forward();

    UniqueFd m_readEnd;
    UniqueFd m_writeEnd;
    WindowHandle m_window = nullptr;
    uint32_t m_message = 0;
    WPARAM m_wParam = 0;
    LPARAM m_lParam = 0;
    // The dispositions found at installation, in the order of kSignals.
    std::array<struct sigaction, 3> m_previous{};
    std::atomic<int> m_lastSignal{0};
    std::thread m_thread;
};

}  // namespace platform
