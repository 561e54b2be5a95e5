#include "platform/Thread.h"

#include <system_error>
#include <unistd.h>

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

bool Thread::StartDetached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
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

uint32_t CurrentThreadId() { return static_cast<uint32_t>(gettid()); }

}  // namespace platform
