/*
 * A waitable flag built on a mutex and a condition variable, with manual- or auto-reset behaviour.
 * Set raises the flag and wakes the waiters. Wait returns once the flag is up; with auto reset it
 * lowers the flag again, so each Set lets only one waiter through.
 */
#include "platform/Event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

// The state and its condition; a name means nothing beyond the process,
// where Event::Create keeps one event per name.
struct Event::Native {
    explicit Native(bool signaled) : isSignaled(signaled) {}

    bool isSignaled;
    std::mutex mutex;
    std::condition_variable cond;
};

Event::Event(bool manualReset, bool initiallySignaled, const std::string&)
    : m_manualReset(manualReset), m_native(std::make_unique<Native>(initiallySignaled)) {}

Event::~Event() = default;

void Event::Set() {
    {
        std::lock_guard lock(m_native->mutex);
        m_native->isSignaled = true;
    }
    // Manual reset wakes every waiter, because the flag stays up for all of them; auto reset wakes
    // one, because only one can consume it.
    if (m_manualReset) {
        m_native->cond.notify_all();
    } else {
        m_native->cond.notify_one();
    }
}

void Event::Reset() {
    std::lock_guard lock(m_native->mutex);
    m_native->isSignaled = false;
}

WaitResult Event::Wait(uint32_t timeoutMs) {
    std::unique_lock lock(m_native->mutex);
    const auto signaled = [this] { return m_native->isSignaled; };
    // kInfinite waits with no deadline; wait_for with a predicate returns false only if the flag
    // is still down when the time runs out.
    if (timeoutMs == kInfinite) {
        m_native->cond.wait(lock, signaled);
    } else if (!m_native->cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), signaled)) {
        return WaitResult::Timeout;
    }
    // Cleared while the lock is still held, so a second waiter that also wakes sees false again
    // and keeps waiting.
    if (!m_manualReset) {
        m_native->isSignaled = false;
    }
    return WaitResult::Signaled;
}

bool Event::IsSignaled() const {
    std::lock_guard lock(m_native->mutex);
    return m_native->isSignaled;
}

}  // namespace platform
