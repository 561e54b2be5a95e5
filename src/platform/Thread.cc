#include "platform/Thread.h"

// The parts of Thread that std::thread carries on every platform; starting a
// detached thread and the thread's identifier are the back-end's.

namespace platform {

Thread::Thread(std::function<void()> body) : m_thread(std::move(body)) {}

Thread::~Thread() { Join(); }

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        Join();
        m_thread = std::move(other.m_thread);
    }
    return *this;
}

void Thread::Join() {
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

void Thread::Detach() {
    if (m_thread.joinable()) {
        m_thread.detach();
    }
}

}  // namespace platform
