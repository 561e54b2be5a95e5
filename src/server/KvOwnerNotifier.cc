#include "server/KvOwnerNotifier.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/Window.h"

namespace kv {

void KvOwnerNotifier::SetOwner(platform::WindowHandle owner, uint32_t message) {
    std::lock_guard lock(m_lock);
    m_owner = owner;
    m_message = message;
    m_notifying = owner != nullptr && message != 0;
}

platform::WindowHandle KvOwnerNotifier::Owner() const {
    std::lock_guard lock(m_lock);
    return m_owner;
}

void KvOwnerNotifier::Notify(uint32_t code, const void* data) const {
    if (!Notifying()) {
        return;
    }
    platform::WindowHandle owner;
    uint32_t message;
    {
        std::lock_guard lock(m_lock);
        owner = m_owner;
        message = m_message;
    }
    // Message number 0 means the owner asked for no notifications: sending
    // would only make every client thread wait for the main thread.
    if (owner == nullptr || message == 0) {
        return;
    }
    platform::Window::Send(owner, message, code, reinterpret_cast<platform::LPARAM>(data));
}

void KvOwnerNotifier::NotifyText(const char* text) const {
    if (!Notifying()) {
        return;
    }
    char line[256];
    const std::size_t length = std::min(std::strlen(text), sizeof line - 1);
    std::memcpy(line, text, length);
    line[length] = '\0';
    Notify(kNotifyText, line);
}

void KvOwnerNotifier::NotifySocketError(const char* text, int /*error*/) const {
    if (!Notifying()) {
        return;
    }
    // The agent carries no error-text resources, so the second part is empty.
    NotifyText((std::string(text) + " : ").c_str());
}

}  // namespace kv
