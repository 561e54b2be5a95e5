/*
 * Routes the calling thread's message calls to its own ThreadQueue, and dispatches through
 * LocalWindow::Deliver.
 */
#include "platform/MessageQueue.h"

#include "platform/posix/LocalWindow.h"
#include "platform/posix/ThreadQueue.h"

namespace platform {

bool MessageQueue::Get(Message& message) {
    ThreadQueue::ForCurrentThread()->Take(message, true, true);
    // Returns false once WM_QUIT is taken, so a Get loop ends on a quit request.
    return message.message != WM_QUIT;
}

bool MessageQueue::Peek(Message& message, bool remove) {
    return ThreadQueue::ForCurrentThread()->Take(message, remove, false);
}

// The target window's procedure runs only on that window's owning thread; otherwise the result is
// 0.
LRESULT MessageQueue::Dispatch(const Message& message) { return LocalWindow::Deliver(message); }

void MessageQueue::PostQuit(int exitCode) { ThreadQueue::ForCurrentThread()->RequestQuit(exitCode); }

}  // namespace platform
