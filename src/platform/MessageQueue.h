#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include "platform/WindowMessages.h"

namespace platform {

// The message queue of the calling thread. A thread gets its queue when it
// first creates a window or asks for a message; its windows receive what is
// posted to them from any thread, and only the owning thread takes messages
// out and runs the window procedures (on Windows: the system's thread message
// queue, GetMessage, PeekMessage and DispatchMessage).
//
// Messages sent from another thread (Window::Send) are run by the owner inside
// Get and Peek, before any posted message is handed out. The quit request is
// handed out once no posted message is left.
class MessageQueue {
public:
    MessageQueue() = delete;

    // Waits for the next posted message. Returns false, with WM_QUIT and the
    // exit code in wParam, once PostQuit has been called on this thread.
    [[nodiscard]] static bool Get(Message& message);

    // Like Get without waiting: false when nothing is posted. The quit request
    // comes out as a WM_QUIT message. With remove false the message stays queued.
    [[nodiscard]] static bool Peek(Message& message, bool remove = true);

    // Runs the procedure of the message's window (on its owning thread only).
    // Returns the procedure's result, 0 when the window no longer exists.
    static LRESULT Dispatch(const Message& message);

    // Asks the calling thread's loop to end with exitCode.
    static void PostQuit(int exitCode);
};

}  // namespace platform
