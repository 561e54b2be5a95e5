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

// The message queue of one thread, as MessageQueue.h describes it: its
// windows post into it from any thread, and only the owning thread takes
// messages out. Messages sent from another thread wait here until the owner
// runs them inside Take.
class ThreadQueue {
public:
    ThreadQueue() = default;
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;

    // The calling thread's queue, made on first use. When the thread ends its
    // windows are removed (without WM_DESTROY) and waiting senders get 0.
    [[nodiscard]] static std::shared_ptr<ThreadQueue> ForCurrentThread();

    // Runs the messages sent meanwhile, then hands out the next posted
    // message, or the quit request once nothing is posted. wait: blocks
    // until there is one; otherwise false when there is none. With remove
    // false the message stays queued.
    bool Take(Message& message, bool remove, bool wait);

    // Asks the owner's loop to end with exitCode.
    void RequestQuit(int exitCode);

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
