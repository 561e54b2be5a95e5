#include "platform/TerminationHandler.h"

#include "platform/Window.h"

// What every platform shares: the message to post. How requests arrive is
// the back-end's (posix/TerminationHandler.cc, win32/TerminationHandler.cc),
// and so is the constructor, which knows the back-end's part.

namespace platform {

void TerminationHandler::Forward(int signal) {
    m_lastSignal = signal;
    (void)Window::Post(m_window, m_message, m_wParam, m_lParam);
}

}  // namespace platform
