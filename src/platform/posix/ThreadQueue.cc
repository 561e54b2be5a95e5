#include "platform/posix/ThreadQueue.h"

#include <unistd.h>
#include <vector>

#include "platform/posix/LocalWindow.h"
#include "platform/posix/WindowRegistry.h"

namespace platform {

// A message sent from another thread. done and result are guarded by the
// mutex of replyTo, the sender's queue, on whose condition the sender waits.
struct ThreadQueue::PendingSend {
    Message message;
    std::shared_ptr<ThreadQueue> replyTo;
    LRESULT result = 0;
    bool done = false;
};

// Ties a queue to the life of its thread.
struct ThreadQueueSlot {
    std::shared_ptr<ThreadQueue> queue;
    pid_t pid = 0;

    ThreadQueueSlot() = default;
    ThreadQueueSlot(const ThreadQueueSlot&) = delete;
    ThreadQueueSlot& operator=(const ThreadQueueSlot&) = delete;

    ~ThreadQueueSlot() {
        if (queue && pid == getpid()) {
            // The windows go first, so that nothing posts into a closed queue.
            std::vector<std::shared_ptr<LocalWindow>> windows = WindowRegistry::Instance().TakeWindowsOf(queue.get());
            windows.clear();
            queue->Close();
        }
    }
};

namespace {

thread_local ThreadQueueSlot t_slot;

}  // namespace

std::shared_ptr<ThreadQueue> ThreadQueue::ForCurrentThread() {
    if (t_slot.queue && t_slot.pid != getpid()) {
        // A forked child: the queue was copied from the parent, maybe with its
        // mutex held by a thread the child does not have. It is left untouched.
        (void)new std::shared_ptr<ThreadQueue>(std::move(t_slot.queue));
        t_slot.queue.reset();
    }
    if (!t_slot.queue) {
        t_slot.queue = std::make_shared<ThreadQueue>();
        t_slot.pid = getpid();
    }
    return t_slot.queue;
}

void ThreadQueue::RequestQuit(int exitCode) {
    {
        std::lock_guard lock(m_mutex);
        m_quitPending = true;
        m_quitCode = exitCode;
    }
    m_changed.notify_all();
}

bool ThreadQueue::Post(const Message& message) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            return false;
        }
        m_posted.push_back(message);
    }
    m_changed.notify_all();
    return true;
}

LRESULT ThreadQueue::SendAndWait(const Message& message) {
    std::shared_ptr<ThreadQueue> self = ForCurrentThread();
    auto pending = std::make_shared<PendingSend>();
    pending->message = message;
    pending->replyTo = self;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            return 0;
        }
        m_sent.push_back(pending);
    }
    m_changed.notify_all();

    std::unique_lock lock(self->m_mutex);
    while (!pending->done) {
        if (!self->m_sent.empty()) {
            self->RunSentMessages(lock);
        } else {
            self->m_changed.wait(lock);
        }
    }
    return pending->result;
}

void ThreadQueue::RunSentMessages(std::unique_lock<std::mutex>& lock) {
    while (!m_sent.empty()) {
        std::shared_ptr<PendingSend> pending = std::move(m_sent.front());
        m_sent.pop_front();
        lock.unlock();  // the procedure may post, send or destroy windows
        const LRESULT result = LocalWindow::Deliver(pending->message);
        pending->replyTo->Complete(pending, result);
        lock.lock();
    }
}

bool ThreadQueue::Take(Message& message, bool remove, bool wait) {
    std::unique_lock lock(m_mutex);
    for (;;) {
        RunSentMessages(lock);
        if (!m_posted.empty()) {
            message = m_posted.front();
            if (remove) {
                m_posted.pop_front();
            }
            return true;
        }
        if (m_quitPending) {
            message = Message{nullptr, WM_QUIT, static_cast<WPARAM>(static_cast<LPARAM>(m_quitCode)), 0, false};
            if (remove) {
                m_quitPending = false;
            }
            return true;
        }
        if (!wait) {
            return false;
        }
        m_changed.wait(lock);
    }
}

void ThreadQueue::Complete(const std::shared_ptr<PendingSend>& pending, LRESULT result) {
    {
        std::lock_guard lock(m_mutex);
        pending->result = result;
        pending->done = true;
    }
    m_changed.notify_all();
}

void ThreadQueue::Close() {
    std::deque<std::shared_ptr<PendingSend>> unanswered;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_posted.clear();
        unanswered.swap(m_sent);
    }
    for (const auto& pending : unanswered) {
        pending->replyTo->Complete(pending, 0);
    }
}

}  // namespace platform
