#include "platform/Event.h"

#include <chrono>
#include <map>

namespace platform {
namespace {

// Live named events of this process. Entries are weak, so an event ends with
// its last user and a later Create of the name makes a new one.
struct NamedEvents {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<Event>, std::less<>> byName;
};

NamedEvents& Registry() {
    static NamedEvents registry;  // function-local: usable from static initialisers
    return registry;
}

}  // namespace

std::shared_ptr<Event> Event::Create(bool manualReset, bool initiallySignaled, std::string_view name) {
    if (name.empty()) {
        return std::make_shared<Event>(manualReset, initiallySignaled);
    }
    NamedEvents& registry = Registry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.byName.find(name);
    if (found != registry.byName.end()) {
        if (auto existing = found->second.lock()) {
            return existing;
        }
    }
    auto event = std::make_shared<Event>(manualReset, initiallySignaled);
    registry.byName.insert_or_assign(std::string(name), event);
    return event;
}

Event::Event(bool manualReset, bool initiallySignaled) : m_manualReset(manualReset), m_signaled(initiallySignaled) {}

void Event::Set() {
    {
        std::lock_guard lock(m_mutex);
        m_signaled = true;
    }
    if (m_manualReset) {
        m_cond.notify_all();
    } else {
        m_cond.notify_one();
    }
}

void Event::Reset() {
    std::lock_guard lock(m_mutex);
    m_signaled = false;
}

WaitResult Event::Wait(uint32_t timeoutMs) {
    std::unique_lock lock(m_mutex);
    const auto signaled = [this] { return m_signaled; };
    if (timeoutMs == kInfinite) {
        m_cond.wait(lock, signaled);
    } else if (!m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), signaled)) {
        return WaitResult::Timeout;
    }
    if (!m_manualReset) {
        m_signaled = false;
    }
    return WaitResult::Signaled;
}

bool Event::IsSignaled() const {
    std::lock_guard lock(m_mutex);
    return m_signaled;
}

}  // namespace platform
