#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/WindowMessages.h"

namespace platform {

// The message queue of one thread. A thread gets its queue when it first
// creates a window or asks for a message; its windows post into it from any
// thread, and only the owning thread takes messages out and runs the window
// procedures. The static functions act on the calling thread's queue.
//
// Messages sent from another thread (Window::Send) are run by the owner inside
// Get and Peek, before any posted message is handed out. The quit request is
// handed out once no posted message is left.
class MessageQueue {
public:
    MessageQueue() = default;
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // The calling thread's queue, made on first use. When the thread ends its
    // windows are removed (without WM_DESTROY) and waiting senders get 0.
    [[nodiscard]] static std::shared_ptr<MessageQueue> ForCurrentThread();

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

    // Queues a posted message; false once the owning thread has ended.
    bool Post(const Message& message);

    // Has the owning thread run message and waits for its result, running the
    // messages sent to the calling thread meanwhile so that two threads sending
    // to each other do not block. 0 when the owning thread ends first.
    LRESULT SendAndWait(const Message& message);

private:
    struct PendingSend;

    // Runs the messages sent to this queue; called by the owning thread.
    void RunSentMessages(std::unique_lock<std::mutex>& lock);
    bool Take(Message& message, bool remove, bool wait);
    void Complete(const std::shared_ptr<PendingSend>& pending, LRESULT result);
    void Close();

    friend struct ThreadQueueSlot;  // closes the queue when its thread ends

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Message> m_posted;
    std::deque<std::shared_ptr<PendingSend>> m_sent;
    bool m_quitPending = false;
    int m_quitCode = 0;
    bool m_closed = false;
};

}  // namespace platform
